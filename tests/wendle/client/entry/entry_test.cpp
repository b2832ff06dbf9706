#include "wendle/client/entry.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "base/sync.hpp"
#include "base/thread.hpp"
#include "platform/net/pipe.hpp"
#include "platform/net/tcp.hpp"
#include "testbed/kelvo/checks.hpp"
#include "wendle/common/log/log.hpp"

namespace wendle::client {
namespace {

TEST(SplitIceList, TrimsTheEndsAndSplitsAtEveryComma) {
  using V = std::vector<std::string>;
  EXPECT_EQ(splitIceList(""), V{""});
  EXPECT_EQ(splitIceList("  stun:a:3478 "), V{"stun:a:3478"});
  EXPECT_EQ(splitIceList(" stun:a:1, stun:b:2 ,stun:c:3\n"), (V{"stun:a:1", " stun:b:2 ", "stun:c:3"}));
  EXPECT_EQ(splitIceList("a,,b"), (V{"a", "", "b"}));
}

TEST(ApplySocksArgs, EachKeyItsFieldAndMaxMustBeDecimal) {
  ClientConfig base{.BrokerURL = "https://b/", .AmpCacheURL = "", .FrontDomain = "f",
                    .ICEAddresses = {"stun:x:1"}, .Max = 1};
  pt::Args all;
  all.Add("url", "https://other/");
  all.Add("url", "https://ignored/");
  all.Add("ampcache", "https://cache/");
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
      EXPECT_EQ(st.error().text(), std::string("Invalid SOCKS arg: max= ") + k.max);
    }
  }
}

TEST(LogFilePath, StateDirectoryJoinIsCleaned) {
  EXPECT_EQ(logFilePath("w.log", "/state", false), "w.log");
  EXPECT_EQ(logFilePath("w.log", "/state", true), "/state/w.log");
  EXPECT_EQ(logFilePath("/abs/w.log", "/state", true), "/state/abs/w.log");
  EXPECT_EQ(logFilePath("./a//b/../w.log", "/state/", true), "/state/a/w.log");
  EXPECT_EQ(cleanPath("a/../../b"), "../b");
  EXPECT_EQ(cleanPath("/../x"), "/x");
  EXPECT_EQ(cleanPath(""), ".");
}

// The far end of the transport: reads everything until the end of stream, then sends it all
// back and closes. Only a copy loop that passes the half-close on and keeps the way back open
// delivers every byte.
TEST(CopyLoop, EndOfStreamTravelsOnAndTheOtherWayKeepsRelaying) {
  log::discard();
  for (std::size_t size : {std::size_t{1000}, std::size_t{1} << 20, std::size_t{8} << 20}) {
    SCOPED_TRACE(size);
    auto [app, socks] = platform::net::pipe();
    auto [wendle, far] = platform::net::pipe();
    base::Thread echo = *base::spawn([far = far] {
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
    base::Thread loop = *base::spawn([socks = socks, wendle = wendle] {
      copyLoop(socks, wendle, std::chrono::seconds(30));
      (void)socks->close();
      (void)wendle->close();
    });
    std::string sent(size, '\0');
    for (std::size_t i = 0; i < size; ++i) sent[i] = static_cast<char>(i * 7 + i / 251);
    base::Thread writer = *base::spawn([&, app = app] {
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
    loop.join();
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
  }
}

// A transport that cannot stay half-open: its end of stream closes it whole, and (as a close
// that takes its time) returns only once the reader has seen it.
class NoHalfClose final : public platform::net::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  base::Result<std::size_t> read(base::MutByteSpan b) override {
    auto n = inner_->read(b);
    if (!n) readEnded_.set();
    return n;
  }
  base::Status closeWrite() override {
    auto st = close();
    (void)readEnded_.waitFor(std::chrono::seconds(10));
    return st;
  }

 private:
  base::Event readEnded_;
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
    auto [app, socks] = platform::net::pipe();
    auto [inner, far] = platform::net::pipe();
    platform::net::ConnPtr wendle = inner;
    if (c.wholeClose) wendle = std::make_shared<NoHalfClose>(inner);
    base::Event returned;
    base::Thread loop = *base::spawn([&, socks = socks, wendle] {
      copyLoop(socks, wendle, std::chrono::milliseconds(300));
      returned.set();
    });
    if (c.failUnder) {
      (void)wendle->close();
    } else {
      ASSERT_TRUE(app->closeWrite());
    }
    EXPECT_TRUE(returned.waitFor(std::chrono::seconds(10)));
    (void)socks->close();
    (void)wendle->close();
    loop.join();
    log::discard();
    EXPECT_NE(log.find("copy loop ended"), std::string::npos) << log;
    if (*c.logged != 0) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("resulted in error"), std::string::npos) << log;
    }
  }
  {
    // A transport that takes nothing (a stuck session): the relay hangs in its write and never
    // reads the application's close, which must still end the loop after the linger.
    auto ln = platform::net::listen("tcp", "127.0.0.1:0").value();
    auto app = platform::net::dial("tcp", ln->addr().text).value();
    platform::net::ConnPtr socks = ln->accept().value();
    auto [wendle, far] = platform::net::pipe(1024);  // nobody reads far
    base::Event returned;
    base::Thread loop = *base::spawn([&, socks = socks, wendle = wendle] {
      copyLoop(socks, wendle, std::chrono::milliseconds(300));
      returned.set();
    });
    // More than the transport takes, less than the socket buffers hold: the end arrives.
    ASSERT_TRUE(app->write(std::vector<std::uint8_t>(64 * 1024, 'u')));
    (void)app->close();
    bool ended = returned.waitFor(std::chrono::seconds(10));
    EXPECT_TRUE(ended) << "the application's close went unseen";
    if (!ended) (void)wendle->close();
    loop.join();
    EXPECT_FALSE(wendle->write(base::asBytes("x"))) << "the transport was left open";
  }
}

}  // namespace
}  // namespace wendle::client
