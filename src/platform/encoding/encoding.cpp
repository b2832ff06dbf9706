/*
 * Converts bytes to base64, base32 and hexadecimal text and back. One function turns an alphabet
 * into a 256-entry reverse map, which the base64 and base32 decoders index by character. Base64
 * decoding lives in the stream decoder alone; the one-shot function feeds it the whole text and
 * must then call finish, because a short last group without padding is held back until then.
 * Base64 and base32 errors carry an offset into the raw input, line breaks counted.
 */
#include "platform/encoding/encoding.hpp"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "base/goquote.hpp"

namespace platform::encoding {
namespace {

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kInvalid = 0xff;

using DecodeMap = std::array<std::uint8_t, 256>;

// Marks every entry invalid, then gives the alphabet's characters their index, which is the
// digit's value: "B" maps to 1 and "=" stays invalid.
constexpr DecodeMap makeMap(std::string_view alphabet) {
  DecodeMap m{};
  for (auto& v : m) v = kInvalid;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    m[static_cast<std::uint8_t>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return m;
}
constexpr DecodeMap kStdMap = makeMap(kStdAlphabet);
constexpr DecodeMap kUrlMap = makeMap(kUrlAlphabet);

base::Error corrupt(std::string_view what, std::size_t at) {
  return base::Error(fmt::format("illegal {} data at input byte {}", what, at),
                     base::ErrorKind::protocol);
}

bool isLineBreak(char c) { return c == '\r' || c == '\n'; }

}  // namespace

// Padded output rounds up to groups of 4, unpadded output to single characters: 4 bytes give 6 / 3
// * 4 = 8 with padding and 37 / 6 = 6 without.
std::size_t base64EncodedLen(std::size_t n, Base64Encoding enc) {
  return enc.padded ? (n + 2) / 3 * 4 : (n * 8 + 5) / 6;
}

std::string base64Encode(base::ByteSpan data, Base64Encoding enc) {
  std::string_view a = enc.url ? kUrlAlphabet : kStdAlphabet;
  std::string out;
  out.reserve(base64EncodedLen(data.size(), enc));
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes make a 24-bit number, so the top digit needs no mask. "Man" is 0x4d616e, digits
    // 19, 22, 5 and 46, written "TWFu".
    std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(a[v >> 18]);
    out.push_back(a[(v >> 12) & 63]);
    out.push_back(a[(v >> 6) & 63]);
    out.push_back(a[v & 63]);
  }
  std::size_t rest = data.size() - i;
  // The remaining one or two bytes sit at the high end of the 24 bits with zeros below. A lone "M"
  // gives "TQ", then "==" if padded.
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
    out.push_back(a[v >> 18]);
    out.push_back(a[(v >> 12) & 63]);
    if (rest == 2) out.push_back(a[(v >> 6) & 63]);
    if (enc.padded) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

// quad_ carries an unfinished group from one call to the next, so the pieces may be cut anywhere.
// After an error, out still holds the groups decoded before it.
base::Status Base64StreamDecoder::feed(std::string_view text, base::Bytes& out) {
  const DecodeMap& map = enc_.url ? kUrlMap : kStdMap;
  for (char c : text) {
    std::size_t at = offset_++;
    if (isLineBreak(c)) continue;
    // Only line breaks may follow a padded group, so a second padded text appended to the first
    // fails at its first character.
    if (done_) return base::fail(corrupt("base64", at));
    if (c == '=') {
      // Padding may only fill the last one or two places of a group.
      if (!enc_.padded || have_ < 2) return base::fail(corrupt("base64", at));
      ++pads_;
      if (++have_ < 4) continue;
      std::uint32_t v = (std::uint32_t{quad_[0]} << 18) | (std::uint32_t{quad_[1]} << 12) |
                        (std::uint32_t{quad_[2]} << 6);
      // With two pads quad_[2] may be left over from an earlier group, but it only reaches bits 6
      // to 11, below the one byte taken here.
      out.push_back(static_cast<std::uint8_t>(v >> 16));
      if (pads_ == 1) out.push_back(static_cast<std::uint8_t>(v >> 8));
      have_ = pads_ = 0;
      done_ = true;
      continue;
    }
    std::uint8_t v = map[static_cast<std::uint8_t>(c)];
    if (v == kInvalid || pads_ > 0) return base::fail(corrupt("base64", at));
    quad_[have_++] = v;
    if (have_ == 4) {
      std::uint32_t w = (std::uint32_t{quad_[0]} << 18) | (std::uint32_t{quad_[1]} << 12) |
                        (std::uint32_t{quad_[2]} << 6) | quad_[3];
      out.push_back(static_cast<std::uint8_t>(w >> 16));
      out.push_back(static_cast<std::uint8_t>(w >> 8));
      out.push_back(static_cast<std::uint8_t>(w));
      have_ = 0;
    }
  }
  return {};
}

// Two leftover characters yield one byte and three yield two; a single one has only 6 bits, too
// few for a byte. Resetting have_ makes a second call add nothing.
base::Status Base64StreamDecoder::finish(base::Bytes& out) {
  if (have_ == 0) return {};
  if (enc_.padded || have_ == 1) return base::fail(corrupt("base64", offset_));
  std::uint32_t v = (std::uint32_t{quad_[0]} << 18) | (std::uint32_t{quad_[1]} << 12);
  if (have_ == 3) v |= std::uint32_t{quad_[2]} << 6;
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  if (have_ == 3) out.push_back(static_cast<std::uint8_t>(v >> 8));
  have_ = 0;
  return {};
}

base::Result<base::Bytes> base64Decode(std::string_view text, Base64Encoding enc) {
  base::Bytes out;
  out.reserve(text.size() / 4 * 3 + 3);
  Base64StreamDecoder d(enc);
  TRY(d.feed(text, out));
  TRY(d.finish(out));
  return out;
}

std::string base32Encode(base::ByteSpan data, Base32Encoding enc) {
  std::string out;
  out.reserve((data.size() + 4) / 5 * 8);
  for (std::size_t i = 0; i < data.size(); i += 5) {
    std::size_t n = std::min<std::size_t>(5, data.size() - i);
    std::uint64_t v = 0;
    // Zero bytes fill a short group to 40 bits, so the same shifts serve every group. The byte
    // 0x66 becomes 0x6600000000, whose two characters are digits 12 and 24, "MY".
    for (std::size_t j = 0; j < 5; ++j) v = (v << 8) | (j < n ? data[i + j] : 0);
    // Characters that carry at least one bit of the n input bytes.
    std::size_t chars = (n * 8 + 4) / 5;
    for (std::size_t j = 0; j < chars; ++j) out.push_back(enc.alphabet[(v >> (35 - 5 * j)) & 31]);
    if (enc.padded) out.append(8 - chars, '=');
  }
  return out;
}

base::Result<base::Bytes> base32Decode(std::string_view text, Base32Encoding enc) {
  // Built on each call, since the alphabet comes from the caller.
  DecodeMap map = makeMap(enc.alphabet);
  // Characters of the data with their input offsets, line breaks left out.
  std::vector<std::pair<char, std::size_t>> cs;
  cs.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!isLineBreak(text[i])) cs.emplace_back(text[i], i);
  }
  if (enc.padded && cs.size() % 8 != 0) return base::fail(corrupt("base32", text.size()));
  base::Bytes out;
  out.reserve(cs.size() / 8 * 5 + 5);
  for (std::size_t g = 0; g < cs.size(); g += 8) {
    std::size_t end = std::min(g + 8, cs.size());
    std::size_t data = end - g;
    if (enc.padded) {
      // The first "=" ends the data; everything after it must be "=" and the group the last.
      std::size_t p = g;
      while (p < end && cs[p].first != '=') ++p;
      data = p - g;
      for (; p < end; ++p) {
        if (cs[p].first != '=') return base::fail(corrupt("base32", cs[p].second));
      }
      if (data < 8 && end != cs.size()) return base::fail(corrupt("base32", cs[end].second));
    }
    // A final group holds 2, 4, 5 or 7 characters (1 to 4 bytes) or 8.
    if (data != 8 && data != 2 && data != 4 && data != 5 && data != 7) {
      // Points at the character where the data stopped, or at the end of the text if there is
      // none. A group made only of "=" has no data and fails here too.
      std::size_t at = g + data < cs.size() ? cs[g + data].second : text.size();
      return base::fail(corrupt("base32", at));
    }
    std::uint64_t v = 0;
    for (std::size_t j = 0; j < 8; ++j) {
      std::uint8_t d = 0;
      if (j < data) {
        d = map[static_cast<std::uint8_t>(cs[g + j].first)];
        if (d == kInvalid) return base::fail(corrupt("base32", cs[g + j].second));
      }
      v = (v << 5) | d;
    }
    // Whole bytes only: 7 characters hold 35 bits and give 4 bytes; the low bits left over are
    // dropped.
    std::size_t bytes = data * 5 / 8;
    for (std::size_t j = 0; j < bytes; ++j) out.push_back(static_cast<std::uint8_t>(v >> (32 - 8 * j)));
  }
  return out;
}

std::string hexEncode(base::ByteSpan data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(data.size() * 2, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 15];
  }
  return out;
}

base::Result<base::Bytes> hexDecode(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Characters are checked before the length, so "abz" reports the "z" and not the odd length, and
  // digit cannot return -1 in the last loop.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (digit(text[i]) < 0) {
      return base::fail(base::Error(
          fmt::format("hex: invalid byte {} at input byte {}", base::quote(text.substr(i, 1)), i),
          base::ErrorKind::protocol));
    }
  }
  if (text.size() % 2 != 0) {
    return base::fail(base::Error("hex: odd length hex string", base::ErrorKind::protocol));
  }
  base::Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(digit(text[2 * i]) << 4 | digit(text[2 * i + 1]));
  }
  return out;
}

}  // namespace platform::encoding
