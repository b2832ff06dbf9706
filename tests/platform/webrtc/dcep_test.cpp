/*
 * Pins the wire format of the data channel open and acknowledge messages by comparing encoded
 * bytes and decoding them again, then feeds the decoder messages that each break one length or
 * type rule.
 */
#include <gtest/gtest.h>

#include "platform/webrtc/dcep.hpp"

namespace {
using namespace platform::webrtc;

TEST(Dcep, OpenAndAckBytes) {
  dcep::Open o;
  o.channelType = dcep::kPartialRexmitUnordered;
  // Two bytes on the wire, high byte first, so 256 becomes 0x01 0x00.
  o.priority = 256;
  o.reliability = 3;
  o.label = "chat";
  o.protocol = "x";
  // RFC 8832 section 5.1: type, channel type, priority, reliability, label and protocol
  // lengths, label, protocol.
  const base::Bytes want = {0x03, 0x81, 0x01, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x04,
                            0x00, 0x01, 'c',  'h',  'a',  't',  'x'};
  EXPECT_EQ(dcep::encode(o), want);
  auto m = dcep::decode(want);
  ASSERT_TRUE(m);
  auto& back = std::get<dcep::Open>(*m);
  EXPECT_EQ(back.label, "chat");
  EXPECT_EQ(back.protocol, "x");
  EXPECT_EQ(back.reliability, 3u);
  // The high bit of channel type 0x81 marks the channel as unordered.
  EXPECT_FALSE(back.ordered());
  EXPECT_EQ(dcep::encodeAck(), base::Bytes{0x02});
  EXPECT_TRUE(std::holds_alternative<dcep::Ack>(*dcep::decode(dcep::encodeAck())));
}

TEST(Dcep, RefusesBadLengthsAndTypes) {
  // An open message has 12 fixed bytes, and label and protocol must fill the rest exactly. The
  // short header has 11; the trailing case needs 12 + 1 = 13 but has 14.
  const struct {
    const char* name;
    base::Bytes b;
  } cases[] = {
      {"empty", {}},
      {"unknown message", {0x04}},
      {"ack with a tail", {0x02, 0x00}},
      {"short header", {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"label past the end", {0x03, 0x00, 0, 0, 0, 0, 0, 0, 0x00, 0x05, 0x00, 0x00, 'a'}},
      {"protocol past the end", {0x03, 0x00, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x02, 'a'}},
      {"trailing bytes", {0x03, 0x00, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 0x00, 0x00, 'a', 'b'}},
      {"unknown channel type", {0x03, 0x03, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x00}},
  };
  for (auto& c : cases) EXPECT_FALSE(dcep::decode(c.b)) << c.name;
}
}  // namespace
