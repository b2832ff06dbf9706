/*
 * Turns arbitrary bytes into a double-quoted, printable string with backslash escapes. quoteWith()
 * takes the input one UTF-8 sequence at a time: decodeRune() gives the code point, isPrint()
 * decides whether it may appear as it is, and the rest is escaped. Invalid bytes are escaped
 * singly, so no input is refused or shortened.
 */
#include "base/goquote.hpp"

#include <clocale>
#include <cwctype>
#include <locale.h>

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length, or -1 and 1
// for an invalid byte (overlong forms, surrogates and values past U+10FFFF are invalid).
std::pair<long, std::size_t> decodeRune(std::string_view s, std::size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n;
  long cp, min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (i + n > s.size()) return {-1, 1};
  for (std::size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Catches what the lead byte cannot show: E0 80 80 decodes to 0, below the minimum 0x800, and ED
  // A0 80 gives the surrogate 0xD800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, n};
}

// Format characters (category Cf) are invisible, so they are escaped like controls.
bool isFormatChar(long r) {
  static constexpr long kRanges[][2] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
      {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  for (const auto& rg : kRanges) {
    if (r >= rg[0] && r <= rg[1]) return true;
  }
  return false;
}

// Printable: letters, marks, numbers, punctuation, symbols and the ASCII space only.
bool isPrint(long r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r >= 0x80 && r < 0xA0) return false;
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  // Without this locale every non-ASCII character counts as unprintable, so the output grows
  // longer but stays correct.
  if (!utf8) return false;
  auto wc = static_cast<wint_t>(r);
  if (iswspace_l(wc, utf8)) return false;
  // Listed explicitly because the locale need not class no-break spaces such as U+00A0 as white
  // space.
  if (r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 ||
      r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000) {
    return false;
  }
  if (isFormatChar(r)) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xF0000) return false;                // private use planes
  return iswprint_l(wc, utf8) != 0;
}

// Writes a fixed width with leading zeros, high digit first: 7 with two digits gives "07".
void appendHex(std::string& out, unsigned long v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

std::string quoteWith(std::string_view s, bool asciiOnly) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    // Advancing by one byte lets decoding resume at the very next one. The \x form keeps a stray
    // byte FF distinct from the character U+00FF.
    if (r < 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    // Must come before the printable test, which both characters would pass unescaped, ending the
    // string early or starting a false escape.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (r < 0x80 && isPrint(r)) {
      out.push_back(static_cast<char>(r));
    } else if (!asciiOnly && isPrint(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            appendHex(out, static_cast<unsigned long>(r), 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, static_cast<unsigned long>(r), 4);
          } else {
            out += "\\U";
            appendHex(out, static_cast<unsigned long>(r), 8);
          }
      }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string quote(std::string_view s) { return quoteWith(s, false); }
std::string quoteAscii(std::string_view s) { return quoteWith(s, true); }

}  // namespace base
