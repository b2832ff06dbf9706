// The peer as a datagram connection: what goes out per message, what comes in through
// padding and uneven cuts, and the dial that opens each peer with Token and the client id.

#include "wendle/client/lib/encapsulation_conn.hpp"

#include <gtest/gtest.h>

#include "platform/net/pipe.hpp"
#include "tests/wendle/client/lib/session/helpers.hpp"
#include "wendle/common/encapsulation/encapsulation.hpp"

namespace wendle::client::lib {
namespace {

using base::Bytes;
using testing::StreamWendle;

TEST(EncapsulationPacketConn, EachDatagramLeavesAsOneMessageHoldingOneDataRecord) {
  auto [a, b] = platform::net::pipe(1 << 20);
  auto peer = std::make_shared<StreamWendle>(a);
  encapsulationPacketConn pc(peer);
  struct Case {
    std::size_t n;
    Bytes prefix;
  };
  for (const Case& c : {Case{24, {0x80 + 24}}, Case{63, {0xBF}}, Case{64, {0xC0, 0x40}},
                        Case{1400, {0xCA, 0x78}}}) {
    Bytes d(c.n, static_cast<std::uint8_t>(c.n));
    auto n = pc.writeTo(d, dummyAddr);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, c.n);
    auto msgs = peer->messages();
    ASSERT_FALSE(msgs.empty());
    Bytes want = c.prefix;
    want.insert(want.end(), d.begin(), d.end());
    EXPECT_EQ(msgs.back(), want) << c.n;
  }
  EXPECT_EQ(peer->messages().size(), 4u);
  EXPECT_EQ(pc.localAddr().text, "dummy");
  EXPECT_EQ(pc.remoteAddr().network, "dummy");
  EXPECT_EQ(pc.setDeadline({}).error().text(), "not implemented");
  EXPECT_EQ(pc.setReadDeadline({}).error().text(), "not implemented");
  EXPECT_EQ(pc.setWriteDeadline({}).error().text(), "not implemented");
}

TEST(EncapsulationPacketConn, ReadsDataRecordsThroughPaddingAndUnevenCuts) {
  auto [a, b] = platform::net::pipe(1 << 20);
  encapsulationPacketConn pc(a);
  // padding(0), data "abc", padding of 200 (two-byte prefix), data of 9000 (three bytes),
  // written in cuts that ignore the records.
  Bytes stream = {0x00, 0x83, 'a', 'b', 'c', 0x41, 0x48};
  stream.resize(stream.size() + 200, 0xEE);
  Bytes big(9000, 0x5A);
  std::uint8_t prefix[3];
  std::size_t k = common::encapsulation::encodePrefix(big.size(), true, prefix);
  stream.insert(stream.end(), prefix, prefix + k);
  stream.insert(stream.end(), big.begin(), big.end());
  for (std::size_t off = 0; off < stream.size(); off += 7)
    ASSERT_TRUE(b->write(
        base::ByteSpan(stream).subspan(off, std::min<std::size_t>(7, stream.size() - off))));
  Bytes buf(2000);
  platform::net::Addr from;
  auto n = pc.readFrom(buf, &from);
  ASSERT_TRUE(n);
  EXPECT_EQ(base::asText(base::ByteSpan(buf.data(), *n)), "abc");
  EXPECT_EQ(from.text, "dummy");
  n = pc.readFrom(buf, nullptr);  // longer than the buffer: cut
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, buf.size());
  EXPECT_EQ(Bytes(buf.begin(), buf.end()), Bytes(2000, 0x5A));
  // The peer ends inside a record: an unexpected end, not a clean one.
  ASSERT_TRUE(b->write(Bytes{0x85, 'x'}));
  ASSERT_TRUE(b->close());
  auto bad = pc.readFrom(buf, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), base::ErrorKind::unexpected_eof);
}

class OnePeer final : public WendleCollector {
 public:
  WendlePtr next;
  base::Event melt;
  base::Result<WendlePtr> Collect() override { return base::fail("unused"); }
  base::Event& Melted() override { return melt; }
  WendlePtr Pop() override { return std::exchange(next, nullptr); }
};

TEST(DialWendle, OpensThePeerWithTokenAndClientIdAsTwoMessages) {
  auto [a, b] = platform::net::pipe(1 << 20);
  auto peer = std::make_shared<StreamWendle>(a);
  OnePeer pool;
  pool.next = peer;
  common::turbotunnel::ClientID id;
  id.bytes = {1, 2, 3, 4, 5, 6, 7, 8};
  auto pc = dialWendle(pool, id);
  ASSERT_TRUE(pc);
  auto msgs = peer->messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], (Bytes{0x70, 0x39, 0x26, 0x6C, 0x12, 0x59, 0x69, 0xC3}));
  EXPECT_EQ(msgs[1], (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  ASSERT_TRUE((*pc)->close());
  EXPECT_TRUE(peer->Closed());

  // A melted pool has no peer; a peer that cannot be written to fails the dial.
  auto none = dialWendle(pool, id);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "handler: Received invalid Wendle");
  auto [c, d] = platform::net::pipe(1 << 20);
  (void)d->close();
  pool.next = std::make_shared<StreamWendle>(c);
  EXPECT_FALSE(dialWendle(pool, id));
}

}  // namespace
}  // namespace wendle::client::lib
