// kcp-echo-client against our echo server over UDP on loopback, directly and through the
// lossy relay, and against one that corrupts a byte of the echo; the relay's own effects.

#include <gtest/gtest.h>

#include "base/thread.hpp"
#include "platform/mux/mux.hpp"
#include "platform/net/udp.hpp"
#include "testbed/kcp_echo/echo.hpp"
#include "testbed/kelvo/kelvo.hpp"
#include "testbed/lossy_udp/relay.hpp"

namespace {

using namespace std::chrono_literals;
using testbed::kelvo::Child;

// Programs are started from the build directory's bin folder, so the named program has to be built
// before the test runs.
std::string bin(const char* name) { return std::string(PROJECT_BINARY_DIR) + "/bin/" + name; }

// Straight to the server, and through a relay that loses, reorders and has small buffers.
TEST(KcpEchoClient, EveryByteComesBackFromTheEchoServer) {
  struct Case {
    const char* name;
    bool relayed;
    int mib;
    const char* streams;
  };
  for (Case c : {Case{"direct", false, 16, "1"}, Case{"lossy relay", true, 8, "4"}}) {
    SCOPED_TRACE(c.name);
    auto server = Child::start({.program = bin("kcp-echo-server"), .args = {"127.0.0.1:0"}});
    ASSERT_TRUE(server);
    auto line = (*server)->waitFor("LISTEN");
    ASSERT_TRUE(line && !line->args.empty());
    std::unique_ptr<testbed::lossy_udp::Relay> relay;
    if (c.relayed) {
      auto r = testbed::lossy_udp::Relay::start({.target = line->args[0],
                                                 .lossUp = 0.05,
                                                 .lossDown = 0.03,
                                                 .delayMs = 5,
                                                 .reorder = 0.05,
                                                 .rcvBuf = 64 * 1024});
      ASSERT_TRUE(r) << r.error().text();
      relay = std::move(*r);
    }
    std::string bytes = std::to_string(c.mib << 20);
    auto client = Child::start({.program = bin("kcp-echo-client"),
                                .args = {relay ? relay->addr() : line->args[0], bytes, c.streams}});
    ASSERT_TRUE(client);
    auto st = (*client)->wait(150s);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 0) << (*client)->stderrText();
    EXPECT_NE((*client)->stdoutText().find(bytes + " bytes echoed"), std::string::npos)
        << (*client)->stdoutText();
    if (relay) {
      EXPECT_GT(relay->counts().lost, 0u);
      EXPECT_GT(relay->counts().reordered, 0u);
    }
  }
}

// Datagrams through the relay, one way at a time: the loss of that way, its delay, and a
// held-back share that later datagrams overtake.
TEST(LossyUdpRelay, LossDelayAndReorderingApplyPerDirection) {
  namespace net = platform::net;
  auto target = net::listenPacket("udp", "127.0.0.1:0").value();
  auto cli = net::listenPacket("udp", "127.0.0.1:0").value();
  auto relay = testbed::lossy_udp::Relay::start({.target = target->localAddr().text,
                                                 .lossUp = 0.5,
                                                 .lossDown = 0,
                                                 .delayMs = 30,
                                                 .reorder = 0.2,
                                                 .reorderMs = 20})
                   .value();
  constexpr int kSent = 400;
  auto sendAll = [&](net::PacketConn& from, const std::string& to) {
    for (int i = 0; i < kSent; ++i) {
      std::uint8_t b[2] = {static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
      ASSERT_TRUE(from.writeTo(base::ByteSpan(b, 2), {"udp", to}));
    }
  };
  // Receives until 300 ms pass without a datagram: the numbers in order of arrival.
  auto receive = [](net::PacketConn& at, net::Addr* from) {
    std::vector<int> got;
    std::uint8_t b[16];
    for (;;) {
      (void)at.setReadDeadline(base::deadlineIn(300ms));
      auto n = at.readFrom(b, from);
      if (!n) break;
      if (*n == 2) got.push_back(b[0] << 8 | b[1]);
    }
    return got;
  };
  auto reordered = [](const std::vector<int>& got) {
    int n = 0;
    for (std::size_t i = 1; i < got.size(); ++i) n += got[i] < got[i - 1];
    return n;
  };
  auto start = base::Clock::now();
  sendAll(*cli, relay->addr());
  (void)target->setReadDeadline(base::deadlineIn(5s));
  std::uint8_t first[16];
  net::Addr relayed;
  ASSERT_TRUE(target->readFrom(first, &relayed));
  EXPECT_GE(base::Clock::now() - start, 30ms);
  auto up = receive(*target, nullptr);
  up.insert(up.begin(), first[0] << 8 | first[1]);
  EXPECT_GT(up.size(), kSent * 0.35);
  EXPECT_LT(up.size(), kSent * 0.65);
  EXPECT_GT(reordered(up), 0);

  // Back the other way through the socket that served this client: nothing lost.
  sendAll(*target, relayed.text);
  auto down = receive(*cli, nullptr);
  EXPECT_EQ(down.size(), static_cast<std::size_t>(kSent));
  EXPECT_GT(reordered(down), 0);
}

TEST(KcpEchoClient, ACorruptedEchoFailsTheRun) {
  auto pc = platform::net::listenPacket("udp", "127.0.0.1:0");
  ASSERT_TRUE(pc);
  auto l = platform::kcp::Listener::listen(*pc).value();
  // The echo side runs inside the test so that it can alter data. The thread is never joined, so
  // the lambda holds its own copy of l.
  ASSERT_TRUE(base::spawnDetached([l] {
    auto k = l->accept();
    if (!k) return;
    auto sess = platform::mux::Session::server(*k).value();
    auto s = sess->acceptStream(base::deadlineIn(30s));
    if (!s) return;
    base::Bytes buf(4096);
    std::uint64_t seen = 0;
    for (;;) {
      auto n = (*s)->read(buf);
      if (!n) break;
      // seen is the stream offset of buf[0], so exactly one read can cover offset 100000. With
      // seen = 98304 and 4096 bytes read, buf[1696] is flipped; a read ending right at 100000
      // leaves it to the next one, at index 0.
      if (seen <= 100000 && seen + *n > 100000) buf[100000 - seen] ^= 1;
      seen += *n;
      if (!(*s)->write(base::ByteSpan(buf.data(), *n))) break;
    }
    (void)sess->close();
  }));
  auto client = Child::start(
      {.program = bin("kcp-echo-client"), .args = {(*pc)->localAddr().text, "1000000"}});
  ASSERT_TRUE(client);
  auto st = (*client)->wait(60s);
  ASSERT_TRUE(st);
  // The exact code together with the message separates a detected mismatch from some other
  // failure.
  EXPECT_EQ(st->code, 1);
  EXPECT_NE((*client)->stderrText().find("echo differs"), std::string::npos)
      << (*client)->stderrText();
  (void)l->close();
}

TEST(KcpEchoClient, BadArgumentsAreAUsageError) {
  for (std::vector<std::string> args : {std::vector<std::string>{},
                                        {"127.0.0.1:1"},
                                        {"127.0.0.1:1", "many"},
                                        {"nohostport", "10"},
                                        {"127.0.0.1:1", "10", "0"}}) {
    auto client = Child::start({.program = bin("kcp-echo-client"), .args = args});
    ASSERT_TRUE(client);
    auto st = (*client)->wait(10s);
    ASSERT_TRUE(st);
    EXPECT_NE(st->code, 0);
  }
}

}  // namespace
