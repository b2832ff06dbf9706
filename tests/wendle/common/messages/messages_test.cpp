/*
 * Checks the messages exchanged with the broker: the encoded poll request byte for byte, and the
 * decoding of poll responses, good and bad. Requests put a version line ahead of the JSON, while
 * responses are bare JSON. Failures come back as error results, and their texts are checked too.
 */
#include "wendle/common/messages/messages.hpp"

#include <gtest/gtest.h>

namespace wendle::common::messages {
namespace {

std::string text(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

// Comparing the whole text fixes the key order, the absence of spaces, and that an empty field is
// written as "" rather than left out.
TEST(EncodePollRequest, ExactBytes) {
  struct Case {
    ClientPollRequest req;
    std::string_view want;
  } cases[] = {
      {{"X", "unknown"}, "1.0\n{\"offer\":\"X\",\"nat\":\"unknown\"}"},
      {{"X", ""}, "1.0\n{\"offer\":\"X\",\"nat\":\"\"}"},
      {{"", ""}, "1.0\n{\"offer\":\"\",\"nat\":\"\"}"},
      // An offer is itself JSON holding SDP: quotes, backslashes and CR LF are escaped.
      {{"{\"type\":\"offer\",\"sdp\":\"v=0\\r\\n\"}", "restricted"},
       "1.0\n{\"offer\":\"{\\\"type\\\":\\\"offer\\\",\\\"sdp\\\":\\\"v=0\\\\r\\\\n\\\"}\","
       "\"nat\":\"restricted\"}"},
  };
  for (const auto& c : cases) {
    auto got = EncodePollRequest(c.req);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(text(*got), c.want);
  }
  auto b = EncodePollRequest({"X", "unknown"}).value();
  EXPECT_EQ(b[0], 0x31);
  EXPECT_EQ(b[1], 0x2E);
  EXPECT_EQ(b[2], 0x30);
  EXPECT_EQ(b[3], 0x0A);
}

TEST(EncodePollRequest, InvalidUtf8IsAnError) {
  // Neither byte can occur in UTF-8, so the offer has no valid JSON string form. This must come
  // back as an error result, not as replaced characters or an exception.
  auto got = EncodePollRequest({"\xff\xfe", "unknown"});
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().text().empty());
}

// A null or missing field decodes as an empty string, and unknown fields are skipped. Answer and
// Error may both be set; a response counts as empty when neither has text, which takes in {} and a
// bare null. A wrong type, such as a number for answer or an array at the top, is a parser error
// instead.
TEST(DecodeClientPollResponse, Cases) {
  struct Case {
    std::string_view body;
    std::string_view answer, error;  // expected fields
    std::string_view fails;          // expected error text, or "*" for any parser error
  } cases[] = {
      {R"({"answer":"A"})", "A", "", ""},
      {R"({"error":"no proxies"})", "", "no proxies", ""},
      {R"({"answer":"A","error":"E","extra":[1,{"x":2}]})", "A", "E", ""},
      {R"({"answer":null,"error":"E"})", "", "E", ""},
      {R"({})", "", "", "received empty broker response"},
      {R"({"answer":"","error":""})", "", "", "received empty broker response"},
      {R"(null)", "", "", "received empty broker response"},
      {"<html><body>Service Unavailable</body></html>", "", "", "*"},
      {"", "", "", "*"},
      {R"({"answer":"A")", "", "", "*"},
      {R"({"answer":5})", "", "", "*"},
      {R"(["answer"])", "", "", "*"},
      {"1.0\n{\"answer\":\"A\"}", "", "", "*"},  // responses carry no version prefix
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = DecodeClientPollResponse(base::asBytes(c.body));
    if (c.fails.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->Answer, c.answer);
      EXPECT_EQ(got->Error, c.error);
    } else {
      ASSERT_FALSE(got);
      if (c.fails != "*") {
        EXPECT_EQ(got.error().text(), c.fails);
      } else {
        // The parser's wording is left open, but it must differ from the empty-response text and
        // must not begin with the JSON library's exception tag.
        EXPECT_NE(got.error().text(), "received empty broker response");
        EXPECT_FALSE(got.error().text().starts_with("[json.exception"));
      }
    }
  }
}

TEST(Messages, BrokerErrorTexts) {
  EXPECT_EQ(ErrBadRequest().text(), "bad request");
  EXPECT_EQ(ErrInternal().text(), "internal error");
}

}  // namespace
}  // namespace wendle::common::messages
