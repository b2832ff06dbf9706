#pragma once
// Text encodings of binary data: base64 (RFC 4648 sections 4 and 5), base32 (section 6, or
// any 32-letter alphabet) and hexadecimal. Decoders skip CR and LF, as line-wrapped input
// carries them, and accept non-zero trailing bits in the last group.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace platform::encoding {

struct Base64Encoding {
  bool url = false;    // "-" and "_" instead of "+" and "/"
  bool padded = true;  // "=" to a multiple of 4 characters
};
inline constexpr Base64Encoding kStdEncoding{false, true};
inline constexpr Base64Encoding kRawStdEncoding{false, false};
inline constexpr Base64Encoding kUrlEncoding{true, true};
inline constexpr Base64Encoding kRawUrlEncoding{true, false};

std::string base64Encode(base::ByteSpan data, Base64Encoding enc = kStdEncoding);
// "illegal base64 data at input byte %d" (offset of the first bad character, or of the
// end when the input stops inside a group).
base::Result<base::Bytes> base64Decode(std::string_view text, Base64Encoding enc = kStdEncoding);
std::size_t base64EncodedLen(std::size_t n, Base64Encoding enc = kStdEncoding);

// Decodes base64 arriving in pieces; the same rules and error texts as base64Decode, with
// offsets counted over the whole input.
class Base64StreamDecoder {
 public:
  explicit Base64StreamDecoder(Base64Encoding enc = kStdEncoding) : enc_(enc) {}
  // Appends the bytes of every complete group to out.
  base::Status feed(std::string_view text, base::Bytes& out);
  // End of input: decodes a final partial group (unpadded encodings only).
  base::Status finish(base::Bytes& out);

 private:
  Base64Encoding enc_;
  std::uint8_t quad_[4]{};
  std::size_t have_ = 0;     // characters of the current group
  std::size_t pads_ = 0;     // "=" seen in the current group
  std::size_t offset_ = 0;   // characters consumed so far, CR and LF included
  bool done_ = false;        // a padded group ended the data
};

struct Base32Encoding {
  std::string_view alphabet;  // 32 distinct ASCII characters
  bool padded = true;         // "=" to a multiple of 8 characters
};
inline constexpr Base32Encoding kBase32Std{"ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", true};
inline constexpr Base32Encoding kBase32RawLower{"abcdefghijklmnopqrstuvwxyz234567", false};

std::string base32Encode(base::ByteSpan data, Base32Encoding enc = kBase32Std);
// "illegal base32 data at input byte %d"
base::Result<base::Bytes> base32Decode(std::string_view text, Base32Encoding enc = kBase32Std);

// Lower-case digits.
std::string hexEncode(base::ByteSpan data);
// Either case. "hex: odd length hex string", "hex: invalid byte %q at input byte %d".
base::Result<base::Bytes> hexDecode(std::string_view text);

}  // namespace platform::encoding
