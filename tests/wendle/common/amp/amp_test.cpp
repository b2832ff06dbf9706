/*
 * Checks both directions of carrying messages through an AMP cache, mostly with tables of input
 * and expected output. For requests, domainPrefix makes the subdomain that CacheURL puts in front
 * of the cache host, and EncodePath packs a message into a URL path. For responses, armor() builds
 * the text that tests wrap in pre elements, NewArmorDecoder reads as far as the version character,
 * and readAll drains the decoder to its final error.
 */
#include "wendle/common/amp/amp.hpp"

#include <gtest/gtest.h>

#include "platform/encoding/encoding.hpp"

namespace wendle::common::amp {
namespace {

namespace enc = platform::encoding;

pt::Url url(std::string_view s) {
  auto u = pt::parseUrl(s);
  EXPECT_TRUE(u) << s;
  return u.value_or(pt::Url{});
}

// Hyphens are doubled before dots turn into hyphens, which keeps foo-example.com and
// foo.example.com apart. en-us.example.com becomes en--us-example-com, and as its third and fourth
// characters are now both hyphens it is wrapped in 0- and -0, so that it can't pass for a Punycode
// label. A digest is 52 characters long, within the 63 that a DNS label may have.
TEST(DomainPrefix, Table) {
  struct Case {
    std::string_view host, prefix;
  } cases[] = {
      {"example.com", "example-com"},
      {"foo.example.com", "foo-example-com"},
      {"foo-example.com", "foo--example-com"},
      {"en-us.example.com", "0-en--us-example-com-0"},
      {"xy-.example", "0-xy---example-0"},
      {"x-y.example", "x--y-example"},  // "--" at the second and third: no wrapping
      {"xn--57hw060o.com", "xn---com-p33b41770a"},
      {"xn--bcher-kva.example", "xn--bcher-example-wob"},
      {"XN--bcher-kva.example", "0-XN----bcher--kva-example-0"},  // only "xn--" is Punycode
      // 63 characters exactly stay; one more takes the digest.
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.example",
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa-example"},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.example",
       "g3j3fentibxk3vm4k2rbzft75vr23exenxggemllcyn5p3sfep7a"},
      // A label that is not valid Punycode takes the digest of the host as written.
      {"xn--99999999999999a.example", "s6cqnhubtu2ntff7cgnqj4u5wibf45onvryn5yk4pgh5wlpohnza"},
  };
  for (const auto& c : cases) EXPECT_EQ(domainPrefix(c.host), c.prefix) << c.host;
}

// The result is prefix, cache host, cache path, content type, an extra s for https, then the
// publisher's host and path. In the third row port 443 is dropped as the https default while the
// cache keeps 8443 and /cache/; in the last, the dot segments and the double slash are folded away
// but %2F stays escaped.
TEST(CacheURL, Table) {
  struct Case {
    std::string_view pub, cache, want;
  } cases[] = {
      {"https://example.com/", "https://cdn.ampproject.org/",
       "https://example-com.cdn.ampproject.org/c/s/example.com"},
      {"http://example.com/a/b?q=1#f", "https://cdn.ampproject.org/",
       "https://example-com.cdn.ampproject.org/c/example.com/a/b?q=1#f"},
      {"https://foo-bar.example:443/x", "https://cdn.example:8443/cache/",
       "https://foo--bar-example.cdn.example:8443/cache/c/s/foo-bar.example/x"},
      {"http://en-us.example.com:80/", "https://user@cdn.example",
       "https://user@0-en--us-example-com-0.cdn.example/c/en-us.example.com"},
      {"https://broker.example/amp/client/0AAAAAAAAAAAA/eyJh", "https://cdn.example/",
       "https://broker-example.cdn.example/c/s/broker.example/amp/client/0AAAAAAAAAAAA/eyJh"},
      {"https://h.example/a%2Fb/./c//d/../e", "https://cdn.example/",
       "https://h-example.cdn.example/c/s/h.example/a%2Fb/c/e"},
  };
  for (const auto& c : cases) {
    auto got = CacheURL(url(c.pub), url(c.cache), "c");
    ASSERT_TRUE(got) << c.pub << ": " << got.error().text();
    EXPECT_EQ(got->toString(), c.want) << c.pub;
  }
  auto decoded = CacheURL(url("https://h.example/a%2Fb"), url("https://cdn.example/"), "c").value();
  // path holds the decoded form, where %2F has become a plain slash; toString must use the escaped
  // form, or the publisher path would gain a segment.
  EXPECT_EQ(decoded.path, "/c/s/h.example/a/b");
}

// The first row is wrong in four ways and the second in three, yet each reports only the earliest
// check: content type, scheme, userinfo, then port.
TEST(CacheURL, Errors) {
  struct Case {
    std::string_view pub, cache, contentType, error;
  } cases[] = {
      // The content type is checked first, then the publisher URL step by step.
      {"ftp://u@h.example:1/", "https://cdn.example/", "", "invalid content type \"\""},
      {"ftp://u@h.example:1/", "https://cdn.example/", "c", "invalid scheme \"ftp\" in publisher URL"},
      {"https://u@h.example:1/", "https://cdn.example/", "c", "publisher URL may not contain userinfo"},
      {"https://h.example:8080/", "https://cdn.example/", "c",
       "publisher URL port \"8080\" is not the default for scheme \"https\""},
      {"http://h.example:443/", "https://cdn.example/", "c",
       "publisher URL port \"443\" is not the default for scheme \"http\""},
      {"https:///path", "https://cdn.example/", "c", "invalid host \"\" in publisher URL"},
      {"https://h.example/", "https://cdn.example/?q", "c", "cache URL may not contain a query"},
      {"https://h.example/", "https://cdn.example/#f", "c", "cache URL may not contain a fragment"},
  };
  for (const auto& c : cases) {
    auto got = CacheURL(url(c.pub), url(c.cache), c.contentType);
    ASSERT_FALSE(got) << c.pub;
    EXPECT_EQ(got.error().text(), c.error);
  }
}

TEST(EncodePath, ShapeAndRoundTrip) {
  std::string empty = EncodePath({});
  // The version character, twelve nonce characters and a slash make 14; the data follows, so the
  // three bytes of abc add four base64 characters.
  EXPECT_EQ(empty.size(), 14u);
  EXPECT_EQ(empty[0], '0');
  EXPECT_EQ(empty.back(), '/');
  std::string three = EncodePath(base::asBytes("abc"));
  EXPECT_EQ(three.size(), 18u);
  EXPECT_EQ(three.substr(14), "YWJj");
  EXPECT_NE(EncodePath({}), empty);  // the nonce differs every time
  // 0xfb 0xff encodes to characters 62 and 63 of the alphabet, so this data tells - and _ from +
  // and /; the four bytes give -_8Afg, with no = at the end.
  const base::Bytes data = {0xfb, 0xff, 0x00, 0x7e};
  std::string p = EncodePath(data);
  EXPECT_EQ(p.find_first_not_of(
                "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-_/"),
            std::string::npos);
  EXPECT_EQ(enc::base64Decode(p.substr(14), enc::kRawUrlEncoding).value(), data);
}

// Reads everything the decoder gives; the final error's text, or "EOF".
std::pair<std::string, std::string> readAll(ArmorDecoder& d) {
  std::string out;
  std::uint8_t buf[7];
  // The bound stops a decoder that never reports an error; the largest payload here, 60000 bytes,
  // needs at least 8572 reads of 7.
  for (int i = 0; i < 100000; ++i) {
    auto n = d.read(buf);
    if (!n) return {out, n.error().text()};
    out.append(reinterpret_cast<char*>(buf), *n);
  }
  return {out, "did not end"};
}

std::string armor(std::string_view payload) {
  return "0" + enc::base64Encode(base::asBytes(payload));
}

TEST(ArmorDecoder, Pages) {
  const std::string body = R"({"answer":"{\"type\":\"answer\",\"sdp\":\"v=0\"}"})";
  const std::string a = armor(body);
  // This cut falls between base64 groups, while the third page opens its b tag after ten base64
  // characters, in the middle of one, so a group must survive a tag.
  const std::string half1 = a.substr(0, 21), half2 = a.substr(21);
  struct Case {
    std::string page;
  } cases[] = {
      {"<pre>" + a + "</pre>"},
      {"<!doctype html>\n<html amp><head><script async src=\"x.js\"></script>"
       "<style amp-boilerplate>pre{x}</style></head><body>\n<PRE>\n" +
       half1.substr(0, 5) + " \n\t" + half1.substr(5) + "\r\n</PRE>\n<p>ignored text</p>"
       "<!-- <pre>AAAA</pre> -->\n<pre class=\"x\">" + half2 + "\n</pre></body></html>"},
      // References in the text decode as in any HTML text; other tags inside pre are
      // ignored but their text counts.
      {"<pre>&#x30;" + a.substr(1, 10) + "<b>" + a.substr(11, 10) + "</b>&#32;" + a.substr(21) +
       "</pre>"},
  };
  for (const auto& c : cases) {
    // The second round hands over at most 3 bytes a read, which splits tags, references and base64
    // groups across reads.
    for (bool inPieces : {false, true}) {
      ArmorDecoder::Read read;
      auto src = std::make_shared<std::string>(c.page);
      auto pos = std::make_shared<std::size_t>(0);
      read = [src, pos, inPieces](base::MutByteSpan out) -> base::Result<std::size_t> {
        if (*pos == src->size()) return base::fail(base::Error::eof());
        std::size_t n = std::min({out.size(), inPieces ? std::size_t{3} : SIZE_MAX,
                                  src->size() - *pos});
        std::copy_n(src->data() + *pos, n, out.data());
        *pos += n;
        return n;
      };
      auto d = NewArmorDecoder(read);
      ASSERT_TRUE(d) << c.page << ": " << d.error().text();
      auto [out, err] = readAll(**d);
      EXPECT_EQ(out, body) << c.page;
      EXPECT_EQ(err, "EOF");
    }
  }
  // The plus sign is a reference too (&plus;) and must decode as "+".
  std::string withPlus = armor("\xfb\xef");
  ASSERT_NE(withPlus.find('+'), std::string::npos);
  std::string page = "<pre>" + withPlus;
  page.replace(page.find('+'), 1, "&plus;");
  auto d = NewArmorDecoder(page + "</pre>").value();
  EXPECT_EQ(readAll(*d).first, "\xfb\xef");
}

// A payload over the per-token limit arrives in several elements, as the broker writes it.
TEST(ArmorDecoder, LargePayloadOverManyElements) {
  std::string payload;
  for (int i = 0; i < 60000; ++i) payload.push_back(static_cast<char>(i * 7 + i / 256));
  std::string a = armor(payload), page = "<html><body>";
  // The 80001 characters of armor fill two elements of 30000 and one of 20001. The version
  // character leaves 29999 of base64 in the first, three past a whole group, so the decoder has to
  // carry a partial group from one element into the next.
  for (std::size_t i = 0; i < a.size(); i += 30000) {
    page += "<pre>\n";
    for (std::size_t j = i; j < std::min(a.size(), i + 30000); j += 76) {
      page += a.substr(j, std::min<std::size_t>(76, i + 30000 - j)) + "\n";
    }
    page += "</pre>\n";
  }
  auto d = NewArmorDecoder(page + "</body></html>");
  ASSERT_TRUE(d) << d.error().text();
  auto [out, err] = readAll(**d);
  EXPECT_EQ(err, "EOF");
  EXPECT_TRUE(out == payload);
}

// Errors are expected at opening when no valid version character was reached, and otherwise from
// the reads, after the payload decoded so far. U+00E9 is 0xC3 0xA9 in UTF-8, so 0xC3 is the
// version named. Base64 positions count from after the version: in aGVs!G8= the ! is at 4, and
// aGVsbG8 ends at 7 with its last group incomplete. The long row yields 24573 bytes, which is 8191
// whole groups.
TEST(ArmorDecoder, Errors) {
  const std::string a = armor("hello");
  struct Case {
    std::string page;
    std::string atOpen;   // error of NewArmorDecoder, or empty
    std::string payload;  // what reads give before the error
    std::string atRead;   // error of the reads
  } cases[] = {
      {"<pre>1" + a.substr(1) + "</pre>", "unknown armor version indicator '1'", "", ""},
      {"<pre>&#xe9;AAAA</pre>", "unknown armor version indicator '\\u00c3'", "", ""},
      {"<pre>\\AAAA</pre>", "unknown armor version indicator '\\\\'", "", ""},
      {"<html><body>no armor</body></html>", "EOF", "", ""},
      {"", "EOF", "", ""},
      {"<pre></pre><pre>  </pre>", "EOF", "", ""},
      {"<pre>", "missing </pre> tag", "", ""},
      {"</pre>" + a, "unexpected </pre>", "", ""},
      {"<pre><PRE id=2>" + a, "unexpected <PRE id=2>", "", ""},
      {"<pre>" + a + "<pre>" + a + "</pre>", "", "hello", "unexpected <pre>"},
      {"<pre>" + a, "", "hello", "missing </pre> tag"},
      {"<pre>" + a + "</pre></pre>", "", "hello", "unexpected </pre>"},
      {"<pre>0aGVs!G8=</pre>", "", "hel", "illegal base64 data at input byte 4"},
      {"<pre>0aGVsbG8</pre>", "", "hel", "illegal base64 data at input byte 7"},
      // Text over the per-token limit: what was read up to it still decodes, then the error.
      {"<pre>0" + std::string(40000, 'A') + "</pre>", "", std::string(24573, '\0'),
       "max buffer exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page.substr(0, 80));
    auto d = NewArmorDecoder(c.page);
    if (!c.atOpen.empty()) {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().text(), c.atOpen);
      continue;
    }
    ASSERT_TRUE(d) << d.error().text();
    auto [out, err] = readAll(**d);
    // Compared as a bool so that a mismatch prints a size, not thousands of zero bytes.
    EXPECT_TRUE(out == c.payload) << out.size();
    EXPECT_EQ(err, c.atRead);
  }
}

}  // namespace
}  // namespace wendle::common::amp
