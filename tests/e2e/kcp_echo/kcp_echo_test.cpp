// kcp-echo-client against our echo server over UDP on loopback, and against one that
// corrupts a byte of the echo.

#include <gtest/gtest.h>

#include "base/thread.hpp"
#include "platform/mux/mux.hpp"
#include "platform/net/udp.hpp"
#include "testbed/kcp_echo/echo.hpp"
#include "testbed/kelvo/kelvo.hpp"

namespace {

using namespace std::chrono_literals;
using testbed::kelvo::Child;

// Programs are started from the build directory's bin folder, so the named program has to be built
// before the test runs.
std::string bin(const char* name) { return std::string(PROJECT_BINARY_DIR) + "/bin/" + name; }

TEST(KcpEchoClient, EveryByteComesBackFromTheEchoServer) {
  auto server = Child::start({.program = bin("kcp-echo-server"), .args = {"127.0.0.1:0"}});
  ASSERT_TRUE(server);
  // Port 0 lets the system pick a free port, so the real address is known only from this line,
  // whose first argument is handed to the client.
  auto line = (*server)->waitFor("LISTEN");
  ASSERT_TRUE(line && !line->args.empty());
  // 16 << 20 is 16777216, the count expected in the client's output below; change the two
  // together.
  auto client = Child::start(
      {.program = bin("kcp-echo-client"), .args = {line->args[0], std::to_string(16 << 20)}});
  ASSERT_TRUE(client);
  auto st = (*client)->wait(90s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0) << (*client)->stderrText();
  EXPECT_NE((*client)->stdoutText().find("16777216 bytes echoed"), std::string::npos)
      << (*client)->stdoutText();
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
  // No arguments, no count, a count that is not a number, an address without a port. The first
  // element spells out its type because the bare braced lists after it give the compiler nothing
  // to deduce.
  for (std::vector<std::string> args : {std::vector<std::string>{},
                                        {"127.0.0.1:1"},
                                        {"127.0.0.1:1", "many"},
                                        {"nohostport", "10"}}) {
    auto client = Child::start({.program = bin("kcp-echo-client"), .args = args});
    ASSERT_TRUE(client);
    auto st = (*client)->wait(10s);
    ASSERT_TRUE(st);
    EXPECT_NE(st->code, 0);
  }
}

}  // namespace
