#include "platform/net/relay.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "base/sync.hpp"
#include "base/thread.hpp"
#include "platform/net/tcp.hpp"

namespace platform::net {
namespace {

using namespace std::chrono_literals;

// A connected loopback TCP pair.
std::pair<ConnPtr, ConnPtr> tcpPair() {
  auto ln = listen("tcp", "127.0.0.1:0");
  EXPECT_TRUE(ln);
  auto a = dial("tcp", (*ln)->addr().text);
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

// Reads until the stream ends; the error that ended it goes to *end.
base::Bytes readAll(Conn& c, std::optional<base::Error>* end = nullptr) {
  base::Bytes out;
  std::uint8_t buf[65536];
  for (;;) {
    auto n = c.read(buf);
    if (!n) {
      if (end) *end = n.error();
      return out;
    }
    out.insert(out.end(), buf, buf + *n);
  }
}

// left <-> relay <-> right, over loopback TCP on both sides.
struct Relayed {
  ConnPtr left, right;
  base::Status result = base::fail("not finished");
  base::Event finished;
  base::Thread thread;

  explicit Relayed(RelayOptions opts = {}) {
    auto [l, a] = tcpPair();
    auto [b, r] = tcpPair();
    left = l;
    right = r;
    thread = base::spawn([this, a = a, b = b, opts] {
      result = relay(a, b, opts);
      finished.set();
    }).value();
  }
};

// A client that writes its request and then ends its sending side must still get the
// whole answer back.
class HalfClose : public ::testing::TestWithParam<std::size_t> {};

TEST_P(HalfClose, EchoedBytesArriveAfterTheClientEndsItsSide) {
  Relayed r;
  // The far end echoes until its input ends, then closes.
  base::Thread echo = base::spawn([right = r.right] {
    std::uint8_t buf[65536];
    for (;;) {
      auto n = right->read(buf);
      if (!n || !right->write(base::ByteSpan(buf, *n))) break;
    }
    (void)right->close();
  }).value();
  const base::Bytes data = randomBytes(GetParam(), 7);
  base::Thread writer = base::spawn([&] {
    ASSERT_TRUE(r.left->write(data));
    ASSERT_TRUE(r.left->closeWrite());
  }).value();
  std::optional<base::Error> end;
  base::Bytes got = readAll(*r.left, &end);
  writer.join();
  echo.join();
  ASSERT_TRUE(r.finished.waitFor(30s));
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->isEof()) << end->text();
  EXPECT_TRUE(r.result) << r.result.error().text();
}

INSTANTIATE_TEST_SUITE_P(Sizes, HalfClose, ::testing::Values(1000, 1 << 20, 8 << 20),
                         [](const auto& info) { return std::to_string(info.param) + "bytes"; });

TEST(Relay, BothWaysAtOnceThenEachSideEndsOnItsOwn) {
  Relayed r;
  const base::Bytes up = randomBytes(8 << 20, 1), down = randomBytes(5 << 20, 2);
  base::Bytes gotUp, gotDown;
  std::optional<base::Error> upEnd;
  base::Thread sink = base::spawn([&] { gotUp = readAll(*r.right, &upEnd); }).value();
  base::Thread source = base::spawn([&] { ASSERT_TRUE(r.right->write(down)); }).value();
  ASSERT_TRUE(r.left->write(up));
  ASSERT_TRUE(r.left->closeWrite());
  sink.join();
  source.join();
  // The end of the left side reached the right as an end of stream, not a close: the right
  // can still answer.
  ASSERT_TRUE(upEnd);
  EXPECT_TRUE(upEnd->isEof()) << upEnd->text();
  EXPECT_FALSE(r.finished.isSet());
  const base::Bytes late = randomBytes(3000, 3);
  ASSERT_TRUE(r.right->write(late));
  ASSERT_TRUE(r.right->closeWrite());
  std::optional<base::Error> downEnd;
  gotDown = readAll(*r.left, &downEnd);
  ASSERT_TRUE(r.finished.waitFor(30s));
  EXPECT_TRUE(r.result) << r.result.error().text();
  EXPECT_TRUE(gotUp == up);
  base::Bytes wantDown = down;
  wantDown.insert(wantDown.end(), late.begin(), late.end());
  EXPECT_TRUE(gotDown == wantDown);
  EXPECT_TRUE(downEnd && downEnd->isEof());
}

TEST(Relay, ASideThatNeverEndsIsCutAfterTheLinger) {
  // Either side may be the one that ends first: each direction watches the other in its own
  // way (the caller's thread by waiting, the other by a timer).
  for (bool leftEnds : {true, false}) {
    SCOPED_TRACE(leftEnds ? "left ends" : "right ends");
    Relayed r({.linger = 200ms});
    ConnPtr ends = leftEnds ? r.left : r.right, silent = leftEnds ? r.right : r.left;
    ASSERT_TRUE(ends->write(randomBytes(100, 4)));
    ASSERT_TRUE(ends->closeWrite());
    std::uint8_t buf[100];
    ASSERT_TRUE(readFull(*silent, buf));
    // Nothing comes back and the other side never ends; the relay gives up by itself.
    ASSERT_TRUE(r.finished.waitFor(30s));
    EXPECT_TRUE(r.result) << r.result.error().text();
    EXPECT_FALSE(r.left->read(buf));
    EXPECT_FALSE(r.right->read(buf));
  }
}

TEST(Relay, TrafficAfterOneSideEndsKeepsTheRelayPastTheLinger) {
  // The right ends first; the left keeps talking, each gap a tenth of the linger, for longer
  // than the linger in all, and its bytes all arrive.
  Relayed r({.linger = 1s});
  ASSERT_TRUE(r.right->closeWrite());
  std::uint8_t buf[1];
  EXPECT_FALSE(r.left->read(buf));  // the end of the right side arrives as an end of stream
  for (int i = 0; i < 15; ++i) {
    base::Event().waitFor(100ms);
    ASSERT_FALSE(r.finished.isSet()) << "cut after " << i << " writes";
    ASSERT_TRUE(r.left->write(base::ByteSpan(reinterpret_cast<const std::uint8_t*>("x"), 1)));
    ASSERT_TRUE(readFull(*r.right, buf));
  }
  ASSERT_TRUE(r.left->closeWrite());
  ASSERT_TRUE(r.finished.waitFor(30s));
  EXPECT_TRUE(r.result) << r.result.error().text();
}

// A connection whose read fails at once with its own error.
class FailingConn final : public Conn {
 public:
  base::Result<std::size_t> read(base::MutByteSpan) override { return base::fail("boom"); }
  base::Status write(base::ByteSpan) override { return {}; }
  base::Status close() override {
    closed = true;
    return {};
  }
  Addr localAddr() const override { return {"tcp", ""}; }
  Addr remoteAddr() const override { return {"tcp", ""}; }
  base::Status setReadDeadline(base::Deadline) override { return {}; }
  base::Status setWriteDeadline(base::Deadline) override { return {}; }
  std::atomic<bool> closed{false};
};

TEST(Relay, AnErrorWinsAndClosesTheOtherDirectionAtOnce) {
  auto [peer, b] = tcpPair();
  auto failing = std::make_shared<FailingConn>();
  // b's reader is blocked on an idle socket until the failing side closes it.
  auto st = relay(failing, b);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "boom");
  EXPECT_TRUE(failing->closed);
  std::uint8_t x;
  EXPECT_FALSE(peer->read(base::MutByteSpan(&x, 1)));
}

TEST(Relay, NoThreadForTheSecondDirectionClosesBothAndSaysWhy) {
  auto [left, a] = tcpPair();
  auto [b, right] = tcpPair();
  base::failThreadStartsForTest(1);
  auto st = relay(a, b);
  base::failThreadStartsForTest(0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "pthread_create: resource temporarily unavailable");
  std::uint8_t x;
  EXPECT_FALSE(left->read(base::MutByteSpan(&x, 1)));
  EXPECT_FALSE(right->read(base::MutByteSpan(&x, 1)));
}

}  // namespace
}  // namespace platform::net
