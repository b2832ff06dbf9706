// STUN datagrams: decoding any bytes gives a message or a defined error, and every attribute
// reader on a decoded message stays inside it.
#include "fuzz/common/fuzz.hpp"
#include "platform/stun/stun.hpp"

namespace stun = platform::stun;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = stun::Message::decode(base::ByteSpan(data, size));
  if (!m) {
    FUZZ_CHECK(m.error().text().starts_with("stun: "));
    return 0;
  }
  FUZZ_CHECK(m->bytes().size() == size && size >= stun::kHeaderSize);
  for (std::uint16_t type : {stun::kAttrMappedAddress, stun::kAttrOtherAddress,
                             stun::kAttrResponseOrigin, stun::kAttrXorMappedAddress}) {
    if (auto a = m->attribute(type)) {
      FUZZ_CHECK(a->data() >= m->bytes().data() &&
                 a->data() + a->size() <= m->bytes().data() + m->bytes().size());
    }
    if (auto addr = m->address(type)) FUZZ_CHECK(!addr->toString().empty());
  }
  if (auto x = m->xorMappedAddress()) FUZZ_CHECK(!x->toString().empty());
  return 0;
}
