// wendle-bridge with one proxy connection: the session's bytes reach the OR port and come
// back through padding and cuts; a stream that does not open with Token is dropped.

#include "testbed/wendle_bridge/bridge.hpp"

#include <gtest/gtest.h>

#include "base/thread.hpp"
#include "platform/kcp/conn.hpp"
#include "platform/mux/mux.hpp"
#include "platform/net/tcp.hpp"
#include "testbed/kelvo/kelvo.hpp"
#include "wendle/client/lib/encapsulation_conn.hpp"
#include "wendle/common/turbotunnel/clientid.hpp"

namespace wendle::client::lib {
namespace {

using namespace std::chrono_literals;
using base::Bytes;

// Without the i >> 9 term the pattern would repeat every 256 bytes, and a lost or repeated block
// of that size would go unseen. With it, pat(0) is 0x5C and pat(512) is 0x5D.
std::uint8_t pat(std::uint64_t i) { return static_cast<std::uint8_t>((i * 131 + (i >> 9)) ^ 0x5C); }

TEST(WendleBridge, OneProxyCarriesASessionToTheOrPortAndBack) {
  auto orPort = testbed::kelvo::OrPort::echo().value();
  testbed::wendle_bridge::Config cfg;
  cfg.dialOr = [addr = orPort->addr().toString()] { return platform::net::dial("tcp", addr); };
  auto bridge = testbed::wendle_bridge::Bridge::start(cfg).value();
  auto tcp = platform::net::dial("tcp", bridge->addr().text).value();
  // Token and the client id go out raw, before tcp is wrapped: what the packet connection writes
  // is framed as records, and the KCP dial may start sending through it.
  ASSERT_TRUE(tcp->write(common::turbotunnel::Token));
  auto id = common::turbotunnel::NewClientID();
  ASSERT_TRUE(tcp->write(id.bytes));
  auto pc = std::make_shared<encapsulationPacketConn>(tcp);
  auto kcp = platform::kcp::KcpConn::dial(pc, 0x01020304).value();
  auto sess = platform::mux::Session::client(kcp).value();
  auto st = sess->openStream().value();
  constexpr std::size_t kBytes = 8u << 20;
  // The far end echoes, so writing and reading must overlap: 8 MiB written before the first read
  // could fill the buffers on the way and block both directions.
  auto w = base::spawn([&] {
             Bytes chunk(40000);
             // 8388608 bytes make 209 full chunks and a last one of 28608, which n cuts to size.
             for (std::size_t off = 0; off < kBytes; off += chunk.size()) {
               std::size_t n = std::min(chunk.size(), kBytes - off);
               for (std::size_t j = 0; j < n; ++j) chunk[j] = pat(off + j);
               if (!st->write(base::ByteSpan(chunk.data(), n))) return;
             }
           }).value();
  Bytes buf(65536);
  std::size_t got = 0;
  ASSERT_TRUE(st->setReadDeadline(base::deadlineIn(60s)));
  while (got < kBytes) {
    auto n = st->read(buf);
    ASSERT_TRUE(n) << n.error().text() << " after " << got;
    for (std::size_t j = 0; j < *n; ++j) ASSERT_EQ(buf[j], pat(got + j)) << got + j;
    got += *n;
  }
  w.join();
  EXPECT_EQ(bridge->clients(), 1u);
  EXPECT_EQ(bridge->stats().streams.load(), 1u);
  EXPECT_GT(bridge->stats().paddingRecords.load(), 0u);
  (void)sess->close();
  (void)pc->close();
  bridge->close();
}

TEST(WendleBridge, AStreamWithoutTheTokenIsDropped) {
  testbed::wendle_bridge::Config cfg;
  cfg.dialOr = [] { return base::Result<platform::net::ConnPtr>(base::fail("no OR port")); };
  auto bridge = testbed::wendle_bridge::Bridge::start(cfg).value();
  auto tcp = platform::net::dial("tcp", bridge->addr().text).value();
  // These 18 bytes are more than Token is long, so the bridge has enough to compare and need not
  // wait for more.
  ASSERT_TRUE(tcp->write(base::asBytes("GET / HTTP/1.1\r\n\r\n")));
  ASSERT_TRUE(tcp->setReadDeadline(base::deadlineIn(10s)));
  Bytes buf(16);
  auto n = tcp->read(buf);
  ASSERT_FALSE(n);
  // The end must come from the bridge; an expired deadline would also fail the read, but not as
  // EOF.
  EXPECT_TRUE(n.error().isEof()) << n.error().text();
  EXPECT_EQ(bridge->stats().badTokens.load(), 1u);
  EXPECT_EQ(bridge->clients(), 0u);
  bridge->close();
}

}  // namespace
}  // namespace wendle::client::lib
