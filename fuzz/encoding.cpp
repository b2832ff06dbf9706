// The text encodings: every encoder is undone by its decoder, a decoder fed in pieces
// agrees with the one-shot decoder, and decoding arbitrary text fails cleanly.
#include <string>

#include "fuzz/common/fuzz.hpp"
#include "platform/encoding/encoding.hpp"

namespace enc = platform::encoding;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::uint8_t mode = in.byte();
  std::size_t piece = in.byte() % 9 + 1;
  auto rest = in.rest();
  std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  const enc::Base64Encoding b64[] = {enc::kStdEncoding, enc::kRawStdEncoding, enc::kUrlEncoding,
                                     enc::kRawUrlEncoding};
  const enc::Base64Encoding& e64 = b64[mode % 4];
  const enc::Base32Encoding& e32 = (mode & 4) ? enc::kBase32RawLower : enc::kBase32Std;

  // Round trips of the bytes.
  auto s64 = enc::base64Encode(rest, e64);
  FUZZ_CHECK(s64.size() == enc::base64EncodedLen(rest.size(), e64));
  auto d64 = enc::base64Decode(s64, e64);
  FUZZ_CHECK(d64 && base::ByteSpan(*d64).size() == rest.size() &&
             std::equal(d64->begin(), d64->end(), rest.begin()));
  auto d32 = enc::base32Decode(enc::base32Encode(rest, e32), e32);
  FUZZ_CHECK(d32 && std::equal(d32->begin(), d32->end(), rest.begin(), rest.end()));
  auto dhex = enc::hexDecode(enc::hexEncode(rest));
  FUZZ_CHECK(dhex && std::equal(dhex->begin(), dhex->end(), rest.begin(), rest.end()));

  // Arbitrary text: the stream decoder agrees with the one-shot decoder, error text too.
  auto whole = enc::base64Decode(text, e64);
  enc::Base64StreamDecoder stream(e64);
  base::Bytes out;
  base::Status st;
  for (std::size_t i = 0; i < text.size() && st; i += piece) {
    st = stream.feed(text.substr(i, piece), out);
  }
  if (st) st = stream.finish(out);
  FUZZ_CHECK(whole.has_value() == st.has_value());
  if (whole) {
    FUZZ_CHECK(*whole == out);
    // What decodes re-encodes to something that decodes to the same bytes.
    auto again = enc::base64Decode(enc::base64Encode(*whole, e64), e64);
    FUZZ_CHECK(again && *again == *whole);
  } else {
    FUZZ_CHECK(whole.error().text() == st.error().text());
  }
  if (auto b = enc::base32Decode(text, e32)) {
    auto again = enc::base32Decode(enc::base32Encode(*b, e32), e32);
    FUZZ_CHECK(again && *again == *b);
  }
  if (auto h = enc::hexDecode(text)) FUZZ_CHECK(h->size() * 2 <= text.size());
  return 0;
}
