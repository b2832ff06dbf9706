// Data channel control messages: decoding is strict, so whatever decodes encodes back to
// the very bytes it came from.
#include "fuzz/common/fuzz.hpp"
#include "platform/webrtc/dcep.hpp"

namespace dcep = platform::webrtc::dcep;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::ByteSpan in(data, size);
  auto m = dcep::decode(in);
  if (!m) return 0;
  base::Bytes again = std::holds_alternative<dcep::Ack>(*m)
                          ? dcep::encodeAck()
                          : dcep::encode(std::get<dcep::Open>(*m));
  FUZZ_CHECK(again == base::Bytes(in.begin(), in.end()));
  return 0;
}
