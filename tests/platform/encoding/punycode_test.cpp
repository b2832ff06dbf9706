/*
 * Checks Punycode in both directions, its use on whole domain names, and the strict UTF-8
 * conversion that non-ASCII names depend on. Malformed input must come back as a failure, not as a
 * partial result.
 */
#include "platform/encoding/punycode.hpp"

#include <gtest/gtest.h>

namespace platform::encoding {
namespace {

TEST(Punycode, Vectors) {
  // Basic code points come first, then a hyphen, then the digits that place the others: "bcher",
  // "-", "kva". Without basic code points there is no hyphen ("tda"); with nothing else, the
  // closing hyphen remains.
  struct Case {
    std::u32string_view unicode;
    std::string_view puny;
  } cases[] = {
      // RFC 3492 section 7.1 (B), (L) and (S).
      {U"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587", "ihqwcrb4cv8a8dqg056pqjye"},
      {U"3\u5E74B\u7D44\u91D1\u516B\u5148\u751F", "3B-ww4c5e180e575a65lsy2b"},
      {U"-> $1.00 <-", "-> $1.00 <--"},
      {U"b\u00fccher", "bcher-kva"},
      {U"\u00fc", "tda"},
      {U"a-b-\u00fc", "a-b--3ra"},
      {U"\U0001F600smile", "smile-y224d"},
      {U"\u043f\u0440\u0430\u0432\u0434\u0430", "80aafi6cg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(punycodeEncode(c.unicode).value(), c.puny);
    EXPECT_EQ(punycodeDecode(c.puny).value(), c.unicode) << c.puny;
  }
  // Digits decode in either case; basic code points keep theirs.
  EXPECT_EQ(punycodeDecode("BCHER-KVA").value(), U"B\u00fc" U"CHER");
}

TEST(Punycode, DecodeErrors) {
  // In turn: digits that stop midway, a character that is no digit, non-ASCII bytes before the
  // hyphen, and a number that grows too large.
  for (std::string_view bad : {"bcher-kv", "bcher-k!a", "\xc3\xbc-kva", "99999999999999a"}) {
    EXPECT_FALSE(punycodeDecode(bad)) << bad;
  }
}

TEST(Punycode, Domains) {
  EXPECT_EQ(domainToUnicode("xn--bcher-kva.example").value(), "b\xc3\xbc" "cher.example");
  // The prefix is matched in lower case, so this name passes through unchanged.
  EXPECT_EQ(domainToUnicode("XN--bcher-kva.example").value(), "XN--bcher-kva.example");
  EXPECT_EQ(domainToUnicode("plain.example.").value(), "plain.example.");
  EXPECT_FALSE(domainToUnicode("xn--bcher-k!a.example"));
  EXPECT_EQ(domainToAscii("b\xc3\xbc" "cher.example").value(), "xn--bcher-kva.example");
  EXPECT_EQ(domainToAscii("ascii-only.example").value(), "ascii-only.example");
  EXPECT_FALSE(domainToAscii("bad\xff.example"));
}

TEST(Utf8, StrictDecoding) {
  EXPECT_EQ(utf8Decode("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80").value(), U"a\u00e9\u20ac\U0001F600");
  // In turn: an overlong form, a surrogate, a value above U+10FFFF, a sequence cut short and a
  // lone continuation byte.
  for (std::string_view bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"}) {
    EXPECT_FALSE(utf8Decode(bad));
  }
  EXPECT_EQ(utf8Encode(U"a\u00e9\u20ac\U0001F600"), "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
}

}  // namespace
}  // namespace platform::encoding
