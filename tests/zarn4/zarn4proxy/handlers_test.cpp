#include "zarn4/zarn4proxy/handlers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "base/thread.hpp"
#include "platform/net/tcp.hpp"
#include "testbed/kelvo/checks.hpp"
#include "testbed/kelvo/kelvo.hpp"
#include "testbed/passthrough/passthrough.hpp"
#include "zarn4/transports/zarn4/zarn4.hpp"

namespace zarn4::zarn4proxy {
namespace {

using platform::net::ConnPtr;

// Dials like the pass-through transport, but a chosen error replaces the connect.
class FailingDial final : public transports::ClientFactory {
 public:
  explicit FailingDial(base::Error e) : err_(std::move(e)), t_(testbed::passthrough::make("failing")) {}
  base::Result<transports::ParsedArgsPtr> ParseArgs(const pt::Args&) override {
    return transports::parsedArgs(
        [e = err_](const std::string&, const std::string&,
                   const transports::DialFunc&) -> base::Result<ConnPtr> { return base::fail(e); });
  }
  transports::Transport& transport() override { return *t_; }

 private:
  base::Error err_;
  transports::TransportPtr t_;
};

// The pass-through's dial for threads, and on the loops a handshake that fails as chosen.
class FailingHandshake final : public transports::ClientFactory {
 public:
  explicit FailingHandshake(base::Error e) : err_(std::move(e)), t_(testbed::passthrough::make("failing")) {}
  base::Result<transports::ParsedArgsPtr> ParseArgs(const pt::Args&) override {
    return transports::parsedArgs(
        [](const std::string&, const std::string&, const transports::DialFunc&) -> base::Result<ConnPtr> {
          return base::fail("the threaded dial was taken");
        },
        [e = err_](platform::exec::AsyncConnPtr) -> platform::exec::Task<base::Result<platform::exec::AsyncConnPtr>> {
          co_return base::fail(e);
        });
  }
  transports::Transport& transport() override { return *t_; }

 private:
  base::Error err_;
  transports::TransportPtr t_;
};

std::shared_ptr<transports::ClientFactory> zarn4Factory() {
  static zarn4::transports::zarn4::Transport t;
  return *t.ClientFactory("");
}

// A client listener served on the loops, as clientSetup starts one.
class ClientSide {
 public:
  explicit ClientSide(std::shared_ptr<transports::ClientFactory> f, ProxyUrl proxy = nullptr)
      : monitor_(std::make_shared<TermMonitor>()) {
    auto& loop = platform::exec::Executor::get().next();
    ln_ = platform::exec::listen("tcp", "127.0.0.1:0", loop).value();
    if (!proxy) proxy = std::make_shared<const std::optional<pt::Url>>();
    loop.spawn(clientAcceptLoopAsync(f, ln_, proxy, monitor_));
  }
  ~ClientSide() { (void)ln_->close(); }
  std::string addr() const { return ln_->addr().text; }
  // Blocks until every handler started so far has finished.
  void waitIdle() { EXPECT_EQ(monitor_->wait(true), SIGTERM); }

 private:
  platform::exec::AsyncListenerPtr ln_;
  MonitorPtr monitor_;
};

std::shared_ptr<transports::ClientFactory> passthroughFactory() {
  static auto t = testbed::passthrough::make("passthrough");
  return *t->ClientFactory("");
}

TEST(ClientHandler, FailuresMapToReplyCodes) {
  auto closed = platform::net::listen("tcp", "127.0.0.1:0");
  const std::string refusedAddr = (*closed)->addr().text;
  (void)(*closed)->close();
  auto dialErr = [](int e) { return base::Error::netOp("dial", "tcp", "", "192.0.2.1:1", base::Error::os(e, "connect")); };
  // Reads until the client side ends the connection, and counts those ends.
  std::atomic<int> ended{0};
  auto hold = testbed::kelvo::OrPort::start([&](ConnPtr c) {
    (void)c->setReadDeadline(base::deadlineIn(std::chrono::seconds(10)));
    std::uint8_t b[256];
    base::Result<std::size_t> n = 0;
    while ((n = c->read(b))) {
    }
    if (n.error().isEof()) ++ended;
  });
  ASSERT_TRUE(hold);
  const std::string holdAddr = (*hold)->addr().toString();
  auto closer = testbed::kelvo::OrPort::start([](ConnPtr c) { (void)c->close(); });
  ASSERT_TRUE(closer);
  const std::string closerAddr = (*closer)->addr().toString();
  const std::string kZarn4Args = "node-id=" + std::string(40, 'a') + ";public-key=" + std::string(64, 'b') + ";iat-mode=0";
  struct Case {
    const char* name;
    std::shared_ptr<transports::ClientFactory> f;
    std::string target, args;
    std::uint8_t reply;
  } cases[] = {
      {"refused argument", passthroughFactory(), refusedAddr, "reject=1", 0x01},
      {"refused connect", passthroughFactory(), refusedAddr, "", 0x05},
      {"kernel timeout", std::make_shared<FailingDial>(dialErr(ETIMEDOUT)), "192.0.2.1:1", "", 0x06},
      {"handshake failure", std::make_shared<FailingDial>(base::Error::protocol("bad handshake")), "192.0.2.1:1", "", 0x01},
      // On the loops.
      {"refused arguments on the loops", zarn4Factory(), refusedAddr, "iat-mode=0", 0x01},
      {"refused connect on the loops", zarn4Factory(), refusedAddr, kZarn4Args, 0x05},
      {"timeout in a handshake on the loops", std::make_shared<FailingHandshake>(dialErr(ETIMEDOUT)), holdAddr, "", 0x06},
      {"handshake failure on the loops", std::make_shared<FailingHandshake>(base::Error::protocol("bad")), holdAddr, "", 0x01},
      {"a bridge that closes at once", zarn4Factory(), closerAddr, kZarn4Args, 0x01},
  };
  for (const auto& c : cases) {
    ClientSide side(c.f);
    auto r = testbed::kelvo::socks5Connect(side.addr(), c.target, c.args);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->reply, c.reply) << c.name;
    // The handler closes the client connection after the reply.
    std::uint8_t b;
    EXPECT_FALSE(r->conn->read(base::MutByteSpan(&b, 1))) << c.name;
    side.waitIdle();
  }
  // A handshake that failed on the loops closed the connection it was given.
  EXPECT_TRUE(testbed::kelvo::eventually([&] { return ended == 2; }, std::chrono::seconds(5))) << ended;
}

TEST(ClientHandler, RelaysAndClosesWhenTheBridgeEnds) {
  // The "bridge" reads the greeting and one message, answers, then closes cleanly.
  auto bridge = testbed::kelvo::OrPort::start([](ConnPtr c) {
    std::uint8_t buf[testbed::passthrough::kHello.size() + 4];
    if (!platform::net::readFull(*c, buf)) return;
    (void)c->write(base::asBytes("pong"));
    (void)c->close();
  });
  ASSERT_TRUE(bridge);
  ClientSide side(passthroughFactory());
  auto r = testbed::kelvo::socks5Connect(side.addr(), (*bridge)->addr().toString(), "a=b");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->reply, 0x00);
  ASSERT_TRUE(r->conn->write(base::asBytes("ping")));
  std::uint8_t got[4];
  ASSERT_TRUE(platform::net::readFull(*r->conn, got));
  EXPECT_EQ(base::asText(got), "pong");
  std::uint8_t b;
  auto n = r->conn->read(base::MutByteSpan(&b, 1));
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().isEof()) << n.error().text();
  // The end reached the client as a half-close; the handler finishes once the client ends
  // its side too.
  (void)r->conn->closeWrite();
  side.waitIdle();
}

}  // namespace
}  // namespace zarn4::zarn4proxy
