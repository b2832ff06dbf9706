/*
 * Pins, byte for byte, how quote and quoteAscii write a string as a double-quoted literal. Both
 * escape quotes, backslashes, control characters, unprintable code points and invalid UTF-8; they
 * differ on printable non-ASCII text, which quote keeps and quoteAscii escapes.
 */
#include <gtest/gtest.h>

#include "base/goquote.hpp"

using base::quote;
using base::quoteAscii;

TEST(Quote, Table) {
  struct Case {
    std::string in;
    const char* q;
    const char* qa;
  } cases[] = {
      {"", R"("")", R"("")"},
      {"plain text", R"("plain text")", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")", R"("\x00\x1b\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\"", R"("caf\u00e9")"},
      {"\xe2\x82\xac", "\"\xe2\x82\xac\"", R"("\u20ac")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\"", R"("\U0001f600")"},
      // Invalid UTF-8: stray continuation, truncated sequence, overlong form, surrogate.
      {"\x80", R"("\x80")", R"("\x80")"},
      {"a\xc3", R"("a\xc3")", R"("a\xc3")"},
      {"\xc0\xaf", R"("\xc0\xaf")", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")", R"("\xed\xa0\x80")"},
      // C1 control, non-ASCII spaces and invisible format characters are not printable.
      {"\xc2\x85", R"("\u0085")", R"("\u0085")"},
      {"\xc2\xa0", R"("\u00a0")", R"("\u00a0")"},
      {"\xe2\x80\x8b", R"("\u200b")", R"("\u200b")"},
      {"\xef\xbb\xbf", R"("\ufeff")", R"("\ufeff")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.in), c.q) << c.in;
    EXPECT_EQ(quoteAscii(c.in), c.qa) << c.in;
  }
}
