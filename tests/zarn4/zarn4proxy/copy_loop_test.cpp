#include "zarn4/zarn4proxy/copy_loop.hpp"

#include <gtest/gtest.h>

#include <random>

#include "base/thread.hpp"
#include "platform/net/tcp.hpp"

namespace zarn4::zarn4proxy {
namespace {

using platform::net::ConnPtr;

// A connected loopback TCP pair.
std::pair<ConnPtr, ConnPtr> tcpPair() {
  auto ln = platform::net::listen("tcp", "127.0.0.1:0");
  EXPECT_TRUE(ln);
  auto a = platform::net::dial("tcp", (*ln)->addr().text);
  auto b = (*ln)->accept();
  EXPECT_TRUE(a && b);
  (void)(*ln)->close();
  return {*a, *b};
}

base::Bytes randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  base::Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

base::Bytes readAll(platform::net::Conn& c) {
  base::Bytes out;
  std::uint8_t buf[65536];
  for (;;) {
    auto n = c.read(buf);
    if (!n) break;
    out.insert(out.end(), buf, buf + *n);
  }
  return out;
}

TEST(CopyLoop, BothDirectionsArriveIntactAndACleanEndIsSuccess) {
  auto [left, a] = tcpPair();
  auto [b, right] = tcpPair();
  base::Status result = base::fail("not run");
  base::Thread relay = base::spawn([&, a = a, b = b] { result = copyLoop(a, b); });

  const base::Bytes up = randomBytes(8 << 20, 1), down = randomBytes(5 << 20, 2);
  base::Bytes gotUp;
  base::Thread sink = base::spawn([&, right = right] { gotUp = readAll(*right); });
  base::Thread source = base::spawn([&, right = right] { ASSERT_TRUE(right->write(down)); });
  ASSERT_TRUE(left->write(up));
  base::Bytes gotDown;
  std::uint8_t buf[65536];
  while (gotDown.size() < down.size()) {
    auto n = left->read(buf);
    ASSERT_TRUE(n) << n.error().text();
    gotDown.insert(gotDown.end(), buf, buf + *n);
  }
  source.join();
  // Ending one side ends the whole relay: the far end sees the close.
  ASSERT_TRUE(left->closeWrite());
  sink.join();
  relay.join();
  EXPECT_TRUE(result) << result.error().text();
  EXPECT_TRUE(gotUp == up);
  EXPECT_TRUE(gotDown == down);
  EXPECT_FALSE(left->read(buf));
}

// A connection whose read fails at once with its own error.
class FailingConn final : public platform::net::Conn {
 public:
  base::Result<std::size_t> read(base::MutByteSpan) override { return base::fail("boom"); }
  base::Status write(base::ByteSpan) override { return {}; }
  base::Status close() override {
    closed = true;
    return {};
  }
  platform::net::Addr localAddr() const override { return {"tcp", ""}; }
  platform::net::Addr remoteAddr() const override { return {"tcp", ""}; }
  base::Status setReadDeadline(base::Deadline) override { return {}; }
  base::Status setWriteDeadline(base::Deadline) override { return {}; }
  std::atomic<bool> closed{false};
};

TEST(CopyLoop, FirstErrorWinsAndTheOtherDirectionIsWokenUp) {
  auto [peer, b] = tcpPair();
  auto failing = std::make_shared<FailingConn>();
  // b's reader is blocked on an idle socket until the failing side closes it.
  auto st = copyLoop(failing, b);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "boom");
  EXPECT_TRUE(failing->closed);
  std::uint8_t x;
  EXPECT_FALSE(peer->read(base::MutByteSpan(&x, 1)));
}

}  // namespace
}  // namespace zarn4::zarn4proxy
