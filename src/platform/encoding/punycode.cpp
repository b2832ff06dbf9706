/*
 * Converts code points to and from Punycode and UTF-8, and applies both to domain names one label
 * at a time. Encoder and decoder walk the same sequence of states, a code point n and an insertion
 * position, and write only the distance between insertions. Both must therefore call adapt and
 * threshold with the same arguments after each insertion, or the digits that follow would be read
 * with the wrong weights. A domain label passes through UTF-8 on its way in or out.
 */
#include "platform/encoding/punycode.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace platform::encoding {
namespace {

// RFC 3492 section 5.
constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
constexpr std::uint32_t kInitialBias = 72, kInitialN = 128;
constexpr std::uint32_t kMaxInt = 0xffffffffu;

base::Error punyError(std::string_view what) {
  return base::Error::protocol("punycode: " + std::string(what));
}

// Picks the bias for the next number from the size of the last one, damped harder the first time.
// For delta 7000, 2 points and first set: 7000 / 700 = 10, plus 10 / 2 gives 15, and 36 * 15 / 53
// = 10.
std::uint32_t adapt(std::uint32_t delta, std::uint32_t numPoints, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / numPoints;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

char encodeDigit(std::uint32_t d) {
  return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26));
}

// Accepts either case, while encodeDigit writes lower case only: letters are 0 to 25 and "0" to
// "9" are 26 to 35.
int decodeDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0' + 26;
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A';
  return -1;
}

// Keeps the result within 1 to 26. With bias 72, k = 36 and 72 give 1 and k = 108 gives 26; with
// bias 100, k = 108 gives 8.
std::uint32_t threshold(std::uint32_t k, std::uint32_t bias) {
  if (k <= bias) return kTMin;
  if (k >= bias + kTMax) return kTMax;
  return k - bias;
}

// Only the lower-case prefix: nothing here maps case, so "XN--" stays an ordinary label.
bool hasAcePrefix(std::string_view label) { return label.starts_with("xn--"); }

// Empty labels go through fn as well, so doubled and trailing dots survive the round.
template <class Fn>
base::Result<std::string> mapLabels(std::string_view domain, Fn fn) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = domain.find('.', start);
    std::string_view label = domain.substr(start, dot == std::string_view::npos ? dot : dot - start);
    out += TRY(fn(label));
    if (dot == std::string_view::npos) return out;
    out.push_back('.');
    start = dot + 1;
  }
}

}  // namespace

base::Result<std::string> punycodeEncode(std::u32string_view input) {
  std::string out;
  for (char32_t c : input) {
    if (c < 0x80) out.push_back(static_cast<char>(c));
  }
  const std::uint32_t basic = static_cast<std::uint32_t>(out.size());
  std::uint32_t handled = basic;
  // Written even when no other code points follow, so "abc" becomes "abc-"; the decoder splits at
  // the last hyphen, which lets the basic part contain hyphens itself.
  if (basic > 0) out.push_back('-');
  std::uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
  const auto total = static_cast<std::uint32_t>(input.size());
  while (handled < total) {
    // The smallest code point not yet written comes next. Skipping from n to m passes handled + 1
    // insertion positions per value, which the division checks for overflow before multiplying.
    std::uint32_t m = kMaxInt;
    for (char32_t c : input) {
      if (c >= n && c < m) m = c;
    }
    if (m - n > (kMaxInt - delta) / (handled + 1)) return base::fail(punyError("overflow"));
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t c : input) {
      if (c < n && ++delta == 0) return base::fail(punyError("overflow"));
      if (c == n) {
        // Writes delta as digits of varying weight, lowest first; a digit below its threshold ends
        // the number. For U+00FC alone, delta is 252 - 128 = 124: digits 1 + 123 % 35 = 19, then
        // 3, then 0, giving "tda".
        std::uint32_t q = delta;
        for (std::uint32_t k = kBase;; k += kBase) {
          std::uint32_t t = threshold(k, bias);
          if (q < t) break;
          out.push_back(encodeDigit(t + (q - t) % (kBase - t)));
          q = (q - t) / (kBase - t);
        }
        out.push_back(encodeDigit(q));
        bias = adapt(delta, handled + 1, handled == basic);
        delta = 0;
        ++handled;
      }
    }
    // Steps to position 0 of the next code point, as the decoder does when its position wraps.
    ++delta;
    ++n;
  }
  return out;
}

// Reads back one distance per inserted code point. For "tda", i = 19 + 3 * 35 + 0 * 1225 = 124 and
// len is 1, so n = 128 + 124 = 252 goes in at position 0.
base::Result<std::u32string> punycodeDecode(std::string_view input) {
  std::u32string out;
  std::size_t b = input.rfind('-');
  std::size_t pos = 0;
  if (b != std::string_view::npos) {
    for (std::size_t i = 0; i < b; ++i) {
      auto c = static_cast<unsigned char>(input[i]);
      if (c >= 0x80) return base::fail(punyError("invalid input"));
      out.push_back(c);
    }
    pos = b + 1;
  }
  std::uint32_t n = kInitialN, i = 0, bias = kInitialBias;
  while (pos < input.size()) {
    const std::uint32_t oldi = i;
    std::uint32_t w = 1;
    for (std::uint32_t k = kBase;; k += kBase) {
      if (pos >= input.size()) return base::fail(punyError("truncated input"));
      int digit = decodeDigit(input[pos++]);
      if (digit < 0) return base::fail(punyError("invalid digit"));
      auto d = static_cast<std::uint32_t>(digit);
      // Tested by division before the multiplication, because unsigned arithmetic would wrap
      // silently.
      if (d > (kMaxInt - i) / w) return base::fail(punyError("overflow"));
      i += d * w;
      std::uint32_t t = threshold(k, bias);
      if (d < t) break;
      if (w > kMaxInt / (kBase - t)) return base::fail(punyError("overflow"));
      w *= kBase - t;
    }
    const auto len = static_cast<std::uint32_t>(out.size() + 1);
    bias = adapt(i - oldi, len, oldi == 0);
    if (i / len > kMaxInt - n) return base::fail(punyError("overflow"));
    n += i / len;
    i %= len;
    if (n > 0x10ffff || (n >= 0xd800 && n <= 0xdfff) || n < 0x80) {
      return base::fail(punyError("invalid code point"));
    }
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    // Moves past the inserted character, so i is 0 only before the first insertion; the adapt call
    // above relies on that to tell the first one.
    ++i;
  }
  return out;
}

base::Result<std::u32string> utf8Decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length; a stray continuation byte gets 0 and is refused.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return base::fail(base::Error::protocol("invalid UTF-8"));
    char32_t cp = len == 1 ? c : c & (0x7f >> len);
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return base::fail(base::Error::protocol("invalid UTF-8"));
      cp = (cp << 6) | (cc & 0x3f);
    }
    // The smallest value for each length, indexed by it. C0 80 decodes to 0, below 0x80, and is
    // refused as overlong.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
      return base::fail(base::Error::protocol("invalid UTF-8"));
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Does no range check of its own; punycodeDecode has already refused surrogates and values past
// U+10FFFF.
std::string utf8Encode(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
  }
  return out;
}

base::Result<std::string> domainToUnicode(std::string_view domain) {
  return mapLabels(domain, [](std::string_view label) -> base::Result<std::string> {
    if (!hasAcePrefix(label)) return std::string(label);
    return utf8Encode(TRY(punycodeDecode(label.substr(4))));
  });
}

base::Result<std::string> domainToAscii(std::string_view domain) {
  return mapLabels(domain, [](std::string_view label) -> base::Result<std::string> {
    // Such labels must bypass the encoder, which would add a trailing hyphen to them.
    if (std::all_of(label.begin(), label.end(), [](char c) { return (c & 0x80) == 0; })) {
      return std::string(label);
    }
    return "xn--" + TRY(punycodeEncode(TRY(utf8Decode(label))));
  });
}

}  // namespace platform::encoding
