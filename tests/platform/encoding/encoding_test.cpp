/*
 * Checks base64, base32, hex and the streaming base64 decoder in both directions: fixed vectors
 * pin the exact text, round trips cover the lengths between them, and malformed input must fail,
 * in several cases with an exact message and byte offset. Calls to value() stand where success is
 * expected, while refusals are tested through the result itself.
 */
#include "platform/encoding/encoding.hpp"

#include <random>

#include <gtest/gtest.h>

namespace platform::encoding {
namespace {

using base::asBytes;
using base::Bytes;
using base::toBytes;

struct Vector {
  std::string_view plain, b64, b32;
};
// RFC 4648 section 10.
constexpr Vector kRfc[] = {
    {"", "", ""},
    {"f", "Zg==", "MY======"},
    {"fo", "Zm8=", "MZXQ===="},
    {"foo", "Zm9v", "MZXW6==="},
    {"foob", "Zm9vYg==", "MZXW6YQ="},
    {"fooba", "Zm9vYmE=", "MZXW6YTB"},
    {"foobar", "Zm9vYmFy", "MZXW6YTBOI======"},
};

TEST(Encoding, RfcVectors) {
  for (const auto& v : kRfc) {
    SCOPED_TRACE(v.plain);
    EXPECT_EQ(base64Encode(asBytes(v.plain)), v.b64);
    EXPECT_EQ(base64Decode(v.b64).value(), toBytes(v.plain));
    // The unpadded form is cut from the padded one: "Zg==" becomes "Zg", and where there is no '='
    // find() returns npos and substr keeps the whole text.
    std::string raw(v.b64.substr(0, v.b64.find('=')));
    EXPECT_EQ(base64Encode(asBytes(v.plain), kRawStdEncoding), raw);
    EXPECT_EQ(base64Decode(raw, kRawStdEncoding).value(), toBytes(v.plain));
    EXPECT_EQ(base32Encode(asBytes(v.plain)), v.b32);
    EXPECT_EQ(base32Decode(v.b32).value(), toBytes(v.plain));
  }
}

TEST(Encoding, RoundTripsEveryLengthAndEncoding) {
  // The fixed seed gives the same bytes on each run. Lengths 0 to 69 meet each possible remainder
  // of the 3-byte base64 group and the 5-byte base32 group.
  std::mt19937 rng(7);
  for (std::size_t n = 0; n < 70; ++n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    for (auto enc : {kStdEncoding, kRawStdEncoding, kUrlEncoding, kRawUrlEncoding}) {
      std::string t = base64Encode(b, enc);
      EXPECT_EQ(t.size(), base64EncodedLen(n, enc));
      ASSERT_EQ(base64Decode(t, enc).value(), b) << n;
    }
    for (auto enc : {kBase32Std, kBase32RawLower}) {
      ASSERT_EQ(base32Decode(base32Encode(b, enc), enc).value(), b) << n;
    }
    std::string h = hexEncode(b);
    EXPECT_EQ(h.size(), 2 * n);
    ASSERT_EQ(hexDecode(h).value(), b);
  }
}

TEST(Encoding, UrlAlphabetAndLineBreaks) {
  // These 24 bits split into the values 62, 63, 62, 63, the two places where the standard and URL
  // alphabets differ.
  const Bytes b{0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64Encode(b), "+/+/");
  EXPECT_EQ(base64Encode(b, kUrlEncoding), "-_-_");
  EXPECT_FALSE(base64Decode("-_-_"));
  EXPECT_FALSE(base64Decode("+/+/", kUrlEncoding));
  EXPECT_EQ(base64Decode("Zm9v\r\nYmFy\n").value(), toBytes("foobar"));
  // A SHA-256 digest in the lower-case unpadded form is 52 characters.
  EXPECT_EQ(base32Encode(Bytes(32, 0), kBase32RawLower), std::string(52, 'a'));
}

TEST(Encoding, MalformedBase64NamesTheOffendingByte) {
  struct Case {
    std::string_view text;
    Base64Encoding enc;
    // Offsets count from zero. When the text simply stops too soon, as in "Zg", the offset equals
    // its length.
    std::size_t at;
  } cases[] = {
      {"Zm9v!mFy", kStdEncoding, 4},   // not in the alphabet
      {"Zg=", kStdEncoding, 3},        // group cut short
      {"Zg", kStdEncoding, 2},         // padding missing
      {"Z===", kStdEncoding, 1},       // padding too early
      {"Zg=a", kStdEncoding, 3},       // data after padding in a group
      {"Zg==Zg==", kStdEncoding, 4},   // data after the final group
      {"Zg==", kRawStdEncoding, 2},    // padding where none belongs
      {"Z", kRawStdEncoding, 1},       // one character carries no byte
  };
  for (const auto& c : cases) {
    auto r = base64Decode(c.text, c.enc);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), "illegal base64 data at input byte " + std::to_string(c.at))
        << c.text;
  }
}

TEST(Encoding, StreamDecoderMatchesOneShot) {
  std::string t = base64Encode(asBytes("the quick brown fox jumps over the lazy dog"));
  // Cuts at both ends make one of the feeds empty; cuts inside a group of four leave characters
  // that the decoder must hold for the next feed.
  for (std::size_t cut = 0; cut <= t.size(); ++cut) {
    Base64StreamDecoder d;
    Bytes out;
    ASSERT_TRUE(d.feed(std::string_view(t).substr(0, cut), out));
    ASSERT_TRUE(d.feed(std::string_view(t).substr(cut), out));
    ASSERT_TRUE(d.finish(out));
    EXPECT_EQ(out, toBytes("the quick brown fox jumps over the lazy dog"));
  }
  Base64StreamDecoder d;
  Bytes out;
  ASSERT_TRUE(d.feed("Zm9v", out));
  auto r = d.feed("Y!", out);
  ASSERT_FALSE(r);
  // The offset runs on across feeds: four characters from the first, then index 1 of the second.
  EXPECT_EQ(r.error().text(), "illegal base64 data at input byte 5");
}

TEST(Encoding, MalformedBase32AndHex) {
  // In turn: a group of seven characters, data after a padded group, one character (5 bits, less
  // than a byte), three characters, which no whole number of bytes produces, and '1', which is
  // outside the alphabet.
  for (std::string_view t : {"MY=====", "MY======MY======", "M=======", "MZX=====", "MY1====="}) {
    EXPECT_FALSE(base32Decode(t)) << t;
  }
  EXPECT_FALSE(base32Decode("MY======", kBase32RawLower));
  EXPECT_FALSE(base32Decode("mzxw6", kBase32Std));
  EXPECT_EQ(base32Decode("mzxw6", kBase32RawLower).value(), toBytes("foo"));

  EXPECT_EQ(hexDecode("00fFaB").value(), (Bytes{0x00, 0xff, 0xab}));
  EXPECT_EQ(hexDecode("abc").error().text(), "hex: odd length hex string");
  EXPECT_EQ(hexDecode("0g").error().text(), "hex: invalid byte \"g\" at input byte 1");
}

}  // namespace
}  // namespace platform::encoding
