#include "wendle/client/entry.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include <asio/experimental/as_tuple.hpp>

#include "base/sync.hpp"
#include "base/thread.hpp"
#include "platform/exec/wait.hpp"
#include "platform/net/tcp.hpp"
#include "testbed/kelvo/checks.hpp"
#include "wendle/common/log/log.hpp"

namespace wendle::client {
namespace {

using platform::exec::AsyncConnPtr;
using platform::exec::Executor;
using platform::exec::Loop;
using platform::exec::Task;

TEST(SplitIceList, TrimsTheEndsAndSplitsAtEveryComma) {
  using V = std::vector<std::string>;
  // An empty string gives a list with one empty entry, not an empty list.
  EXPECT_EQ(splitIceList(""), V{""});
  EXPECT_EQ(splitIceList("  stun:a:3478 "), V{"stun:a:3478"});
  // Trimming applies to the whole string before the split, so the spaces around the middle entry
  // stay while the leading space and the final newline go.
  EXPECT_EQ(splitIceList(" stun:a:1, stun:b:2 ,stun:c:3\n"), (V{"stun:a:1", " stun:b:2 ", "stun:c:3"}));
  EXPECT_EQ(splitIceList("a,,b"), (V{"a", "", "b"}));
}

TEST(ApplySocksArgs, EachKeyItsFieldAndMaxMustBeDecimal) {
  ClientConfig base{.BrokerURL = "https://b/", .AmpCacheURL = "", .FrontDomain = "f",
                    .ICEAddresses = {"stun:x:1"}, .Max = 1};
  pt::Args all;
  all.Add("url", "https://other/");
  // A repeated key takes its first value; this second url must have no effect.
  all.Add("url", "https://ignored/");
  all.Add("ampcache", "https://cache/");
  // A key that is present with an empty value still overrides: the front goes from "f" to empty,
  // whereas an absent key leaves its field alone.
  all.Add("front", "");
  all.Add("ice", " stun:a:1,turn:b:2 ");
  all.Add("max", "-3");
  ClientConfig c = base;
  ASSERT_TRUE(applySocksArgs(c, all));
  EXPECT_EQ(c.BrokerURL, "https://other/");
  EXPECT_EQ(c.AmpCacheURL, "https://cache/");
  EXPECT_EQ(c.FrontDomain, "");
  EXPECT_EQ(c.ICEAddresses, (std::vector<std::string>{"stun:a:1", "turn:b:2"}));
  EXPECT_EQ(c.Max, -3);

  ClientConfig untouched = base;
  ASSERT_TRUE(applySocksArgs(untouched, pt::Args{}));
  EXPECT_EQ(untouched.BrokerURL, base.BrokerURL);
  EXPECT_EQ(untouched.ICEAddresses, base.ICEAddresses);

  struct Case {
    const char* max;
    bool ok;
    // Read only when ok is true; the zeros in the failing rows are fillers.
    int want;
  } cases[] = {{"3", true, 3}, {"+2", true, 2}, {"0", true, 0}, {"007", true, 7},
               {"x", false, 0}, {"", false, 0}, {"0x10", false, 0}, {"1.5", false, 0},
               {" 1", false, 0}, {"-", false, 0}, {"1_000", false, 0}, {"+-5", false, 0},
               {"-+5", false, 0}};
  for (const auto& k : cases) {
    pt::Args a;
    a.Add("max", k.max);
    ClientConfig m = base;
    auto st = applySocksArgs(m, a);
    EXPECT_EQ(st.has_value(), k.ok) << k.max;
    if (k.ok) {
      EXPECT_EQ(m.Max, k.want) << k.max;
    } else {
      // The error text has a space after the equals sign and then the raw value, so "x" gives
      // "Invalid SOCKS arg: max= x".
      EXPECT_EQ(st.error().text(), std::string("Invalid SOCKS arg: max= ") + k.max);
    }
  }
}

TEST(LogFilePath, StateDirectoryJoinIsCleaned) {
  EXPECT_EQ(logFilePath("w.log", "/state", false), "w.log");
  EXPECT_EQ(logFilePath("w.log", "/state", true), "/state/w.log");
  // An absolute name is still placed below the state directory instead of replacing it.
  EXPECT_EQ(logFilePath("/abs/w.log", "/state", true), "/state/abs/w.log");
  EXPECT_EQ(logFilePath("./a//b/../w.log", "/state/", true), "/state/a/w.log");
  // A relative path keeps the ".." that climbs above its start: "a" cancels the first one and the
  // second stays. A rooted path drops it, since nothing lies above "/".
  EXPECT_EQ(cleanPath("a/../../b"), "../b");
  EXPECT_EQ(cleanPath("/../x"), "/x");
  EXPECT_EQ(cleanPath(""), ".");
}

// Two connected TCP sockets, both taken onto loop: a relay needs its two ends on one loop.
std::pair<AsyncConnPtr, AsyncConnPtr> tcpPair(Loop& loop) {
  int ln = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  EXPECT_EQ(::bind(ln, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(::listen(ln, 1), 0);
  EXPECT_EQ(::getsockname(ln, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  int a = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::connect(a, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  int b = ::accept4(ln, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(ln);
  return {platform::exec::adoptTcpSocket(a, loop), platform::exec::adoptTcpSocket(b, loop)};
}

// Runs the copy loop on the loop of socks; done fires when it returns.
void startCopyLoop(AsyncConnPtr socks, AsyncConnPtr wendle, base::Duration linger, base::Event& done) {
  auto& loop = socks->loop();
  asio::co_spawn(loop.context(), copyLoop(std::move(socks), std::move(wendle), linger),
                 [&done](std::exception_ptr) { done.set(); });
}

// The far end of the transport: reads everything until the end of stream, then sends it all
// back and closes. Only a copy loop that passes the half-close on and keeps the way back open
// delivers every byte.
TEST(CopyLoop, EndOfStreamTravelsOnAndTheOtherWayKeepsRelaying) {
  log::discard();
  for (std::size_t size : {std::size_t{1000}, std::size_t{1} << 20, std::size_t{8} << 20}) {
    SCOPED_TRACE(size);
    Loop& loop = Executor::get().next();
    auto [appEnd, socks] = tcpPair(loop);
    auto [wendle, farEnd] = tcpPair(loop);
    auto app = platform::exec::blocking(appEnd);
    base::Thread echo = *base::spawn([far = platform::exec::blocking(farEnd)] {
      std::string all;
      std::vector<std::uint8_t> buf(65536);
      for (;;) {
        auto n = far->read(buf);
        if (!n) break;
        all.append(reinterpret_cast<char*>(buf.data()), *n);
      }
      (void)far->write(base::asBytes(all));
      (void)far->close();
    });
    base::Event looped;
    startCopyLoop(socks, wendle, std::chrono::seconds(30), looped);
    std::string sent(size, '\0');
    for (std::size_t i = 0; i < size; ++i) sent[i] = static_cast<char>(i * 7 + i / 251);
    base::Thread writer = *base::spawn([&] {
      ASSERT_TRUE(app->write(base::asBytes(sent)));
      ASSERT_TRUE(app->closeWrite());
    });
    std::string got;
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      auto n = app->read(buf);
      if (!n) {
        EXPECT_TRUE(n.error().isEof()) << n.error().text();
        break;
      }
      got.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    writer.join();
    echo.join();
    EXPECT_TRUE(looped.waitFor(std::chrono::seconds(30)));
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
  }
}

// Passes every call on to the connection beneath.
class Wrapper : public platform::exec::AsyncConn {
 public:
  explicit Wrapper(AsyncConnPtr c) : c_(std::move(c)) {}
  Loop& loop() override { return c_->loop(); }
  Task<base::Result<std::size_t>> read(base::MutByteSpan b) override { return c_->read(b); }
  Task<base::Status> readable() override { return c_->readable(); }
  Task<base::Status> write(base::ByteSpan b) override { return c_->write(b); }
  base::Status closeWrite() override { return c_->closeWrite(); }
  base::Status close() override { return c_->close(); }
  platform::net::Addr localAddr() const override { return c_->localAddr(); }
  platform::net::Addr remoteAddr() const override { return c_->remoteAddr(); }
  base::Status setReadDeadline(base::Deadline d) override { return c_->setReadDeadline(d); }
  base::Status setWriteDeadline(base::Deadline d) override { return c_->setWriteDeadline(d); }

 protected:
  AsyncConnPtr c_;
};

// A transport that cannot stay half-open: its end of stream closes it whole.
class NoHalfClose final : public Wrapper {
 public:
  using Wrapper::Wrapper;
  base::Status closeWrite() override { return c_->close(); }
};

// A transport that takes nothing and gives nothing (a stuck session) until it is closed.
class Stuck final : public Wrapper {
 public:
  explicit Stuck(AsyncConnPtr c) : Wrapper(c), wake_(c->loop().context()) {
    wake_.expires_at(asio::steady_timer::time_point::max());
  }
  Task<base::Result<std::size_t>> read(base::MutByteSpan) override {
    co_await untilClosed();
    co_return base::fail(base::Error::closed());
  }
  Task<base::Status> readable() override {
    co_await untilClosed();
    co_return base::fail(base::Error::closed());
  }
  Task<base::Status> write(base::ByteSpan) override {
    co_await untilClosed();
    co_return base::fail(base::Error::closed());
  }
  base::Status close() override {
    c_->loop().post([this] {
      closed_ = true;
      wake_.cancel();
    });
    return c_->close();
  }

 private:
  Task<void> untilClosed() {
    while (!closed_) (void)co_await wake_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  asio::steady_timer wake_;
  bool closed_ = false;  // on the loop
};

// An error ends the loop at once and is logged with its direction; the ends that follow a
// clean end of one side (the transport closed by the end passed on, the linger after a
// half-close) end it too, and are not logged as errors.
TEST(CopyLoop, ErrorsEndAtOnceAndAreLoggedWhileNormalEndsAreNot) {
  struct Case {
    const char* name;
    bool wholeClose;    // the transport's closeWrite closes it
    bool failUnder;     // the transport fails under the loop, nobody ended cleanly
    const char* logged; // the error line, or empty
  } cases[] = {
      {"failure", false, true, "copying Wendle to SOCKS resulted in error: "},
      {"no half-close", true, false, ""},
      {"linger", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::string log;
    log::setOutput([&](std::string_view l) {
      std::lock_guard lk(mu);
      log += l;
    });
    Loop& loop = Executor::get().next();
    auto [appEnd, socks] = tcpPair(loop);
    auto [inner, farEnd] = tcpPair(loop);
    auto app = platform::exec::blocking(appEnd);
    AsyncConnPtr wendle = inner;
    if (c.wholeClose) wendle = std::make_shared<NoHalfClose>(inner);
    base::Event returned;
    startCopyLoop(socks, wendle, std::chrono::milliseconds(300), returned);
    if (c.failUnder) {
      (void)wendle->close();
    } else {
      ASSERT_TRUE(app->closeWrite());
    }
    EXPECT_TRUE(returned.waitFor(std::chrono::seconds(10)));
    log::discard();
    (void)farEnd->close();
    EXPECT_NE(log.find("copy loop ended"), std::string::npos) << log;
    if (*c.logged != 0) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("resulted in error"), std::string::npos) << log;
    }
  }
  {
    // The relay hangs in its write into the stuck transport and never reads the application's
    // close, which must still end the loop after the linger.
    Loop& loop = Executor::get().next();
    auto [appEnd, socks] = tcpPair(loop);
    auto [inner, farEnd] = tcpPair(loop);
    auto app = platform::exec::blocking(appEnd);
    auto wendle = std::make_shared<Stuck>(inner);
    base::Event returned;
    startCopyLoop(socks, wendle, std::chrono::milliseconds(300), returned);
    // More than the socket buffers need to pass on the end, which then arrives unread.
    ASSERT_TRUE(app->write(std::vector<std::uint8_t>(64 * 1024, 'u')));
    (void)app->close();
    bool ended = returned.waitFor(std::chrono::seconds(10));
    EXPECT_TRUE(ended) << "the application's close went unseen";
    if (!ended) (void)wendle->close();
    (void)farEnd->close();
    EXPECT_FALSE(platform::exec::runAndWait(loop, wendle->write(base::asBytes("x"))))
        << "the transport was left open";
  }
}

}  // namespace
}  // namespace wendle::client
