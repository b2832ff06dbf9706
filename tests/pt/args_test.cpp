/*
 * Checks the text parsers of pt: client parameters, server transport options and proxy URLs, along
 * with the Args container that the first two fill. Each parser has a table of inputs with either
 * the expected result or the exact error. In the two option tables a null err marks an input that
 * must parse.
 */
#include <gtest/gtest.h>

#include "pt/pt.hpp"

using Values = std::map<std::string, std::vector<std::string>>;

// A key may hold several values, and Get returns the first one added.
TEST(Args, Get) {
  pt::Args a;
  EXPECT_FALSE(a.Get("k"));
  a.Add("k", "1");
  a.Add("k", "2");
  EXPECT_EQ(a.Get("k"), "1");
  EXPECT_FALSE(a.Get("K"));  // keys are case-sensitive
}

// Pairs are split at ';' and each at its first '=', and a backslash makes the next character
// literal. So a\=b=c\;d is one pair with key "a=b" and value "c;d", while k=v=w keeps "v=w" as its
// value. A trailing ';' is refused, since the empty piece after it has no equals sign.
TEST(Args, ClientParameters) {
  struct Case {
    std::string in;
    Values want;
    const char* err;
  } cases[] = {
      {"", {}, nullptr},
      {"a=1;b=2;a=3", {{"a", {"1", "3"}}, {"b", {"2"}}}, nullptr},
      {"a\\=b=c\\;d", {{"a=b", {"c;d"}}}, nullptr},
      {"k=", {{"k", {""}}}, nullptr},
      {"k=v=w", {{"k", {"v=w"}}}, nullptr},
      {"a\\\\=\\x", {{"a\\", {"x"}}}, nullptr},
      {"k", {}, "no equals sign in \"k\""},
      {"a=1;b", {}, "no equals sign in \"b\""},
      {"a=1;", {}, "no equals sign in \"\""},
      {"a;b=1", {}, "no equals sign in \"a\""},
      {"=v", {}, "empty key in \"=v\""},
      {"a=1;=v;b=2", {}, "empty key in \"=v\""},
      {"a=1;k=v\\", {}, "nothing following final escape in \"v\\\\\""},
      {"k\\", {}, "nothing following final escape in \"k\\\\\""},
  };
  for (const auto& c : cases) {
    auto r = pt::parseClientParameters(c.in);
    // One bad pair refuses the whole input, even when the pairs before it were good.
    if (c.err) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().text(), c.err) << c.in;
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error().text();
      EXPECT_EQ(r->items(), c.want) << c.in;
    }
  }
}

// Adds a method name before the key, ended by the first unescaped ':'. In m\:x:k\;=v:w the method
// is "m:x", the key "k;" and the value "v:w", as a colon after the '=' is plain text. Options for
// one method are gathered even when another method stands between them.
TEST(Args, ServerTransportOptions) {
  struct Case {
    std::string in;
    std::map<std::string, Values> want;
    const char* err;
  } cases[] = {
      {"", {}, nullptr},
      {"zarn4:iat-mode=1;zarn4:cert=x", {{"zarn4", {{"cert", {"x"}}, {"iat-mode", {"1"}}}}},
       nullptr},
      {"a:k=1;b:k=2;a:k=3", {{"a", {{"k", {"1", "3"}}}}, {"b", {{"k", {"2"}}}}}, nullptr},
      {"m\\:x:k\\;=v:w", {{"m:x", {{"k;", {"v:w"}}}}}, nullptr},
      {"zarn4iat-mode=1;zarn4:cert=x", {}, "no colon in \"zarn4iat-mode\""},
      {"zarn4", {}, "no colon in \"zarn4\""},
      {"a:k=1;b;c:k=2", {}, "no colon in \"b\""},
      {"zarn4:iat-mode", {}, "no equals sign in \"zarn4:iat-mode\""},
      {"zarn4:k;x", {}, "no equals sign in \"zarn4:k\""},
      {":k=v", {}, "empty method name in \":k=v\""},
      {"m:=v;n:k=1", {}, "empty key in \"m:=v\""},
      {"m:k=v\\", {}, "nothing following final escape in \"v\\\\\""},
  };
  for (const auto& c : cases) {
    auto r = pt::parseServerTransportOptions(c.in);
    if (c.err) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().text(), c.err) << c.in;
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error().text();
      std::map<std::string, Values> got;
      // Flattens each Args into a plain map, so that one comparison covers all methods.
      for (const auto& [m, a] : *r) got[m] = a.items();
      EXPECT_EQ(got, c.want) << c.in;
    }
  }
}

// The fields hold decoded text while toString() gives the escapes back: u%40x reads as "u@x" and
// prints as u%40x. The scheme is lowercased, and host drops the IPv6 brackets that hostPort keeps.
TEST(Url, ParseAndPrint) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* user;
    const char* password;
    const char* hostPort;
    const char* host;
    const char* port;
    const char* path;
    const char* out;  // toString()
  } cases[] = {
      {"socks5://127.0.0.1:1080", "socks5", "", "", "127.0.0.1:1080", "127.0.0.1", "1080", "",
       "socks5://127.0.0.1:1080"},
      {"HTTP://u%40x:p%3A@[2001:db8::1]:8080/a%20b?q=1#f", "http", "u@x", "p:",
       "[2001:db8::1]:8080", "2001:db8::1", "8080", "/a b",
       "http://u%40x:p%3A@[2001:db8::1]:8080/a%20b?q=1#f"},
      {"socks4a://id@h.example", "socks4a", "id", "", "h.example", "h.example", "", "",
       "socks4a://id@h.example"},
      {"/relative/path", "", "", "", "", "", "", "/relative/path", "/relative/path"},
      // An escaped colon must not come back as a scheme separator, nor an escaped slash as
      // a separator of path segments: the path prints as it was written.
      {"%3A", "", "", "", "", "", "", ":", "%3A"},
      {"http://h/a%2Fb", "http", "", "", "h", "h", "", "/a/b", "http://h/a%2Fb"},
  };
  for (const auto& c : cases) {
    auto r = pt::parseUrl(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().text();
    EXPECT_EQ(r->scheme, c.scheme);
    EXPECT_EQ(r->user, c.user);
    EXPECT_EQ(r->password, c.password);
    EXPECT_EQ(r->hostPort, c.hostPort);
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
    EXPECT_EQ(r->path, c.path);
    EXPECT_EQ(r->toString(), c.out);
  }
  // Unclosed or misused brackets, a port that is not a number, broken % escapes, blanks and a line
  // break, and an empty scheme.
  for (const char* bad : {"http://[::1", "http://[nope]:80", "http://h:8x", "http://a b:1",
                          "http://h/%zz", "http://h/%4", ":x", "http://h\n:1",
                          "http://us er:pw@h:1"}) {
    auto r = pt::parseUrl(bad);
    EXPECT_FALSE(r) << bad;
    if (!r) {
      // Error text may end up in logs, so it must not repeat the password, which is "pw" in the
      // last input.
      EXPECT_EQ(r.error().text().find("pw"), std::string::npos) << r.error().text();
    }
  }
}
