/*
 * Drives the HTML tokenizer with small pages and compares the tokens it yields, then checks
 * character references on their own through unescapeText and lookupEntity. The tokenizer pulls its
 * input from a callback, so the tests decide how the bytes are split and when reading fails.
 * Tokens are taken one at a time with next() until an error token appears; err() then tells the
 * end of input from a real failure.
 */
#include "platform/html/html.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace platform::html {
namespace {

// Feeds the text in pieces of `step` bytes, so tokens straddle reads.
Tokenizer::Read reader(std::string text, std::size_t step) {
  // The position and the text are shared, so a copy of the returned callback goes on where the
  // other stopped, and both outlive this function. The end of the text is reported as an EOF
  // error, not as a count of zero.
  auto pos = std::make_shared<std::size_t>(0);
  auto src = std::make_shared<std::string>(std::move(text));
  return [src, pos, step](base::MutByteSpan out) -> base::Result<std::size_t> {
    if (*pos == src->size()) return base::fail(base::Error::eof());
    std::size_t n = std::min({out.size(), step, src->size() - *pos});
    std::copy_n(src->data() + *pos, n, out.data());
    *pos += n;
    return n;
  };
}

// Attributes are left out of the description, so "<img src=x />" becomes "SC(img)".
std::string describe(const Token& t) {
  switch (t.type) {
    case TokenType::text: return "T(" + t.data + ")";
    case TokenType::startTag: return "S(" + t.data + ")";
    case TokenType::endTag: return "E(" + t.data + ")";
    case TokenType::selfClosingTag: return "SC(" + t.data + ")";
    case TokenType::comment: return "C(" + t.data + ")";
    case TokenType::doctype: return "D(" + t.data + ")";
    case TokenType::error: return "ERR";
  }
  return "?";
}

std::vector<std::string> tokens(const std::string& html, std::size_t step, std::string* err = nullptr) {
  Tokenizer z(reader(html, step));
  std::vector<std::string> out;
  // The bound ends the test even if the tokenizer never reports an error.
  for (int i = 0; i < 1000; ++i) {
    const Token& t = z.next();
    if (t.type == TokenType::error) {
      if (err) *err = z.err().text();
      break;
    }
    // Turned into text at once, because t is a reference and the next call may change what it
    // refers to.
    out.push_back(describe(t));
  }
  return out;
}

using V = std::vector<std::string>;

TEST(Tokenizer, Documents) {
  // A '<' opens a tag only before a letter, so "1 < 2 <3 " stays text, while "</" before anything
  // else starts a comment that runs to the next '>'. Script and style content is kept as written
  // up to the matching end tag; title content also waits for its end tag but has its references
  // decoded. Carriage returns, alone or before a line feed, become one line feed.
  struct Case {
    std::string html;
    V want;
  } cases[] = {
      {"<!DOCTYPE html><html><body><pre>abc</pre></body></html>",
       {"D(html)", "S(html)", "S(body)", "S(pre)", "T(abc)", "E(pre)", "E(body)", "E(html)"}},
      {"<PRE Class=\"x>y\" data-a='1' b=c>t</Pre >",
       {"S(pre)", "T(t)", "E(pre)"}},
      {"a<!-- c <pre> -->b<!---->c<!-->d<!--->e<!-- x --!>f",
       {"T(a)", "C( c <pre> )", "T(b)", "C()", "T(c)", "C()", "T(d)", "C()", "T(e)", "C( x )",
        "T(f)"}},
      {"<br/><img src=x /><pre/>", {"SC(br)", "SC(img)", "SC(pre)"}},
      {"1 < 2 <3 </ 4 </>5", {"T(1 < 2 <3 )", "C( 4 </)", "T(5)"}},
      {"a</>b", {"T(a)", "C()", "T(b)"}},
      {"<?xml version=\"1.0\"?><!bogus>x", {"C(?xml version=\"1.0\"?)", "C(bogus)", "T(x)"}},
      {"<script>if (a<b) document.write('<pre>x</pre>')</script><pre>y</pre>",
       {"S(script)", "T(if (a<b) document.write('<pre>x</pre>'))", "E(script)", "S(pre)", "T(y)",
        "E(pre)"}},
      {"<style amp-boilerplate>body{x:&amp;}</STYLE>", {"S(style)", "T(body{x:&amp;})", "E(style)"}},
      {"<title>a&amp;b</title>", {"S(title)", "T(a&b)", "E(title)"}},
      {"x\r\ny\rz", {"T(x\ny\nz)"}},
      {"<pre>a&amp;b&lt;c&#x41;&#66;</pre>", {"S(pre)", "T(a&b<cAB)", "E(pre)"}},
      // End of input inside a tag drops the tag; inside a comment keeps the comment.
      {"text<pre class=", {"T(text)"}},
      {"<!-- open", {"C( open)"}},
      {"<script>never closed", {"S(script)", "T(never closed)"}},
  };
  for (const auto& c : cases) {
    // One byte per read puts a break at each possible place, 5 cuts at uneven ones, and 4096
    // delivers these pages in a single read. The tokens must not depend on it.
    for (std::size_t step : {std::size_t{1}, std::size_t{5}, std::size_t{4096}}) {
      std::string err;
      EXPECT_EQ(tokens(c.html, step, &err), c.want) << c.html << " step " << step;
      EXPECT_EQ(err, "EOF") << c.html;
    }
  }
}

TEST(Tokenizer, RawTagTextAndLimit) {
  Tokenizer z(reader("<PRE id=a>", 3));
  const Token& t = z.next();
  EXPECT_EQ(t.type, TokenType::startTag);
  // raw keeps the tag as it was written, with its case and attributes, also when it arrived in
  // four reads.
  EXPECT_EQ(t.raw, "<PRE id=a>");

  // The limit counts what was read for a token: the byte that reaches it, and for text
  // the "<" and the byte after it that end the text. What text was read comes out first.
  struct Case {
    // With 32765 bytes of text, the "</" brings the count to 32767, one below the limit. One more
    // byte makes it 32768, and the "</" then comes out as part of the text.
    std::string page;
    std::size_t text;  // size of the text token
    bool fails;        // the limit was reached
  } cases[] = {
      {"<pre>" + std::string(40000, 'A') + "</pre>", 32768, true},
      {"<pre>" + std::string(30000, 'A') + "</pre>", 30000, false},
      {"<pre>" + std::string(32765, 'A') + "</pre>", 32765, false},
      {"<pre>" + std::string(32766, 'A') + "</pre>", 32768, true},  // the text and "</"
      {"<pre>" + std::string(32767, 'A'), 32767, false},
      {"<pre>" + std::string(32768, 'A'), 32768, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page.size());
    Tokenizer z(reader(c.page, 4096));
    z.setMaxBuf(32768);
    EXPECT_EQ(z.next().type, TokenType::startTag);
    const Token& t = z.next();
    EXPECT_EQ(t.type, TokenType::text);
    EXPECT_EQ(t.data.size(), c.text);
    const Token& after = z.next();
    if (c.fails) {
      EXPECT_EQ(after.type, TokenType::error);
      EXPECT_EQ(z.err().text(), "max buffer exceeded");
      EXPECT_EQ(z.next().type, TokenType::error);  // and it stays failed
    } else {
      // The page without a closing tag ends in EOF here, the others in the end tag.
      EXPECT_TRUE(after.type == TokenType::endTag || z.err().isEof());
    }
  }
}

TEST(Tokenizer, ReadErrorsPassUp) {
  // The first read delivers a lone '<' and the second times out. The error comes from the very
  // first next(), so the pending '<' is not handed out as text.
  int calls = 0;
  Tokenizer z([&](base::MutByteSpan out) -> base::Result<std::size_t> {
    if (calls++ == 0) {
      out[0] = '<';
      return 1;
    }
    return base::fail(base::Error::timeout());
  });
  EXPECT_EQ(z.next().type, TokenType::error);
  EXPECT_TRUE(z.err().isTimeout());
}

// Expected texts from an independent decoder of HTML5 references (Python's html.unescape).
TEST(CharacterReferences, Table) {
  // A name without its semicolon matches by its longest known start: "&notit;" gives the sign for
  // "not" and leaves "it;", while "&notin;" is a name of its own. Zero, surrogates and numbers
  // above 0x10FFFF become U+FFFD, and 128 and 0x9F are read as Windows-1252, giving the euro sign
  // and a capital Y with diaeresis.
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"&amp;&lt;&gt;&quot;&#39;", "&<>\"'"},
      {"&notit;", "\xc2\xac" "it;"},
      {"&notin;", "\xe2\x88\x89"},
      {"&amp", "&"},
      {"&ampx", "&x"},
      {"&AMP;", "&"},
      {"&nGt;", "\xe2\x89\xab\xe2\x83\x92"},
      {"&#x41;&#65;&#0;&#x110000;&#xD800;&#128;&#x9F;&#99999999999;",
       "AA\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xe2\x82\xac\xc5\xb8\xef\xbf\xbd"},
      {"&#;&#x;&#xg;&", "&#;&#x;&#xg;&"},
      {"&Aacute&aacute;&acE;", "\xc3\x81\xc3\xa1\xe2\x88\xbe\xcc\xb3"},
      {"&zwnj;&zwj;", "\xe2\x80\x8c\xe2\x80\x8d"},
      {"&unknown;", "&unknown;"},
      {"&lt3", "<3"},
      {"&copy2026", "\xc2\xa9" "2026"},
      {"&fjlig;", "fj"},
      {"&#65", "A"},
      {"&CounterClockwiseContourIntegral;", "\xe2\x88\xb3"},
      {"no references", "no references"},
  };
  for (const auto& c : cases) EXPECT_EQ(unescapeText(c.in), c.want) << c.in;
}

TEST(CharacterReferences, GeneratedTableSample) {
  struct Case {
    std::string_view name, value;
  } cases[] = {
      {"AElig", "\xc3\x86"},       {"AElig;", "\xc3\x86"},  {"Afr;", "\xf0\x9d\x94\x84"},
      {"ThickSpace;", "\xe2\x81\x9f\xe2\x80\x8a"},          {"yuml", "\xc3\xbf"},
      {"zwnj;", "\xe2\x80\x8c"},  {"nbsp", "\xc2\xa0"},     {"lsim;", "\xe2\x89\xb2"},
  };
  for (const auto& c : cases) EXPECT_EQ(lookupEntity(c.name).value_or("<none>"), c.value) << c.name;
  // The semicolon is part of the name, so "zwnj" is absent though "zwnj;" is found, and case
  // counts, so "Amp;" is absent too.
  for (std::string_view absent : {"", "amp;;", "Amp;", "zwnj", "notin"}) {
    EXPECT_FALSE(lookupEntity(absent)) << absent;
  }
}

}  // namespace
}  // namespace platform::html
