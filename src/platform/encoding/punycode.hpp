#pragma once
// Punycode (RFC 3492) and the plain label-by-label conversion of domain names between their
// ASCII ("xn--") and Unicode forms, without any other mapping or validation.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace platform::encoding {

// Code points to the basic-code-point string (no "xn--" prefix).
base::Result<std::string> punycodeEncode(std::u32string_view input);
// The inverse; fails on characters outside the basic range, bad digits and overflow.
base::Result<std::u32string> punycodeDecode(std::string_view input);

// Strict UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
base::Result<std::u32string> utf8Decode(std::string_view s);
std::string utf8Encode(std::u32string_view s);

// Each label that begins with "xn--" decoded from Punycode; others as they are.
base::Result<std::string> domainToUnicode(std::string_view domain);
// Each label with a character outside ASCII becomes "xn--" and its Punycode; others stay.
base::Result<std::string> domainToAscii(std::string_view domain);

}  // namespace platform::encoding
