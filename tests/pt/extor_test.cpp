#include <gtest/gtest.h>

#include "base/thread.hpp"
#include "helpers.hpp"
#include "platform/exec/exec.hpp"
#include "platform/fs/fs.hpp"
#include "platform/net/tcp.hpp"
#include "pt/extor_labels.hpp"
#include "testbed/kelvo/kelvo.hpp"

using namespace std::chrono_literals;
using testbed::kelvo::ExtOrBehaviour;
using testbed::kelvo::ExtOrPort;
using testbed::kelvo::OrPort;

namespace {

// Leaves OrAddr empty unless one is given, so by default the Extended OR port is the only way in.
pt::ServerInfo infoFor(const ExtOrPort& ext, std::optional<platform::net::TcpAddr> orAddr = {}) {
  pt::ServerInfo info;
  info.ExtendedOrAddr = ext.addr();
  info.AuthCookiePath = ext.cookiePath();
  info.OrAddr = orAddr;
  return info;
}

}  // namespace

// Each session must carry its metadata first and then pass client bytes over the same connection.
TEST(ExtOr, MetadataThenClientData) {
  pttest::TempDir tmp;
  auto orport = OrPort::start();
  ASSERT_TRUE(orport);
  auto ext = ExtOrPort::start(tmp.path() + "/cookie");
  ASSERT_TRUE(ext) << ext.error().text();
  // 0x0001 carries the user address, 0x0002 the transport name and 0x0000 ends the list. An empty
  // address or name leaves its command out, so {"", "zarn3"} sends just 0x0002 and 0x0000.
  struct Case {
    std::string addr, method;
    std::vector<std::uint16_t> commands;
  } cases[] = {
      {"192.0.2.5:4444", "zarn4", {0x0001, 0x0002, 0x0000}},
      {"[2001:db8::5]:1", "", {0x0001, 0x0000}},
      {"", "zarn3", {0x0002, 0x0000}},
  };
  for (const auto& c : cases) {
    // With both ports known, the Extended OR port is the one used.
    auto conn = pt::DialOr(infoFor(**ext, (*orport)->addr()), c.addr, c.method);
    ASSERT_TRUE(conn) << conn.error().text();
    auto s = (*ext)->accept();
    ASSERT_TRUE(s) << s.error().text();
    ASSERT_TRUE(s->result) << s->result.error().text();
    EXPECT_EQ(s->commands, c.commands);
    EXPECT_EQ(s->userAddr.value_or(""), c.addr);
    EXPECT_EQ(s->transport.value_or(""), c.method);
    ASSERT_TRUE((*conn)->write(base::asBytes("client bytes")));
    // 12 is the length of "client bytes". Reading exactly that many right after the exchange shows
    // that no metadata is left in front of them.
    std::string got(12, '\0');
    ASSERT_TRUE(platform::net::readFull(
        *s->conn, base::MutByteSpan(reinterpret_cast<std::uint8_t*>(got.data()), got.size())));
    EXPECT_EQ(got, "client bytes");
    (void)(*conn)->close();
  }
  // Nobody should have dialled this port, so a short wait that ends without a connection is the
  // expected result.
  EXPECT_FALSE((*orport)->accept(10ms)) << "the plain OR port was used";
}

TEST(ExtOr, FailuresCloseTheConnectionWithTheirText) {
  // The exchange runs on the process's loops, which live as long as the process.
  (void)platform::exec::Executor::get();
  int fds = pttest::openFds(), threads = pttest::threads();
  {
    pttest::TempDir tmp;
    std::string path = tmp.path() + "/cookie";
    auto ext = ExtOrPort::start(path);
    ASSERT_TRUE(ext);
    std::string good = std::string(pt::extor::kCookieHeader) + (*ext)->cookie();
    std::string q = "\"" + path + "\"";
    struct Case {
      const char* name;
      ExtOrBehaviour behaviour;
      std::optional<std::string> cookieFile;  // replaces the file; nullopt: unchanged
      std::string err;
    } cases[] = {
        {"types without cookie auth", {.authTypes = std::string("\x03\x00", 2)}, {},
         "server didn't offer auth type 1"},
        {"endless type list", {.authTypes = std::string(300, '\x02')}, {},
         "read 256 auth types without seeing \\x00"},
        {"type 1 after others", {.authTypes = std::string("\x03\x02\x01\x00", 4)}, {}, ""},
        {"wrong server hash", {.badServerHash = true}, {}, "mismatch in server hash"},
        {"DENY", {.answer = 0x1001}, {}, "server returned DENY after our USERADDR and DONE"},
        {"unknown answer", {.answer = 0x1234}, {},
         "server returned unknown command 0x1234 after our USERADDR and DONE"},
        {"63-byte cookie file", {}, good.substr(0, 63),
         "error reading KELVO_PT_AUTH_COOKIE_FILE " + q + ": unexpected EOF"},
        {"65-byte cookie file", {}, good + "x",
         "error reading KELVO_PT_AUTH_COOKIE_FILE " + q + ": file is longer than 64 bytes"},
        {"empty cookie file", {}, "", "error reading KELVO_PT_AUTH_COOKIE_FILE " + q + ": EOF"},
        {"bad header", {}, "X" + good.substr(1),
         "error reading KELVO_PT_AUTH_COOKIE_FILE " + q + ": missing auth cookie header"},
        // A file the daemon rewrote is read afresh: the right one works again.
        {"cookie file restored", {}, good, ""},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      (*ext)->setBehaviour(c.behaviour);
      if (c.cookieFile) {
        ASSERT_TRUE(platform::fs::writeFileAtomic(path, *c.cookieFile));
      }
      auto conn = pt::DialOr(infoFor(**ext), "192.0.2.1:1", "zarn4");
      auto s = (*ext)->accept();
      ASSERT_TRUE(s) << s.error().text();
      if (c.err.empty()) {
        ASSERT_TRUE(conn) << conn.error().text();
        EXPECT_TRUE(s->result);
        (void)(*conn)->close();
      } else {
        ASSERT_FALSE(conn);
        EXPECT_EQ(conn.error().text(), c.err);
        EXPECT_FALSE(s->result) << "the daemon side finished although the transport gave up";
      }
    }
    auto missing = pt::DialOr(
        pt::ServerInfo{.ExtendedOrAddr = (*ext)->addr(), .AuthCookiePath = tmp.path() + "/none"},
        "", "");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "error reading KELVO_PT_AUTH_COOKIE_FILE \"" + tmp.path() +
                                          "/none\": open " + tmp.path() +
                                          "/none: no such file or directory");
  }
  EXPECT_EQ(pttest::openFds(), fds);
  EXPECT_EQ(pttest::threads(), threads);
}

TEST(ExtOr, OrPortOnlyNeverOpensTheCookieFile) {
  auto orport = OrPort::start();
  ASSERT_TRUE(orport);
  // The cookie path cannot be opened, so a successful dial shows that it was not needed when only
  // the plain OR port is set.
  pt::ServerInfo info{.OrAddr = (*orport)->addr(), .AuthCookiePath = "/nonexistent/cookie"};
  auto conn = pt::DialOr(info, "192.0.2.1:1", "zarn4");
  ASSERT_TRUE(conn) << conn.error().text();
  auto server = (*orport)->accept();
  ASSERT_TRUE(server);
  ASSERT_TRUE((*conn)->write(base::asBytes("x")));
  std::uint8_t b = 0;
  ASSERT_TRUE(platform::net::readFull(**server, base::MutByteSpan(&b, 1)));
  EXPECT_EQ(b, 'x');  // plain link bytes, no Extended OR exchange first
}

TEST(ExtOr, StalledDaemonTimesOut) {
  pttest::TempDir tmp;
  // A valid cookie file lets the dial get past reading it and on to waiting for the daemon.
  ASSERT_TRUE(testbed::kelvo::writeCookieFile(tmp.path() + "/cookie"));
  auto ln = platform::net::listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln);
  // The second stage offers auth type 1 and ends the list, so the client goes on to the next step
  // and stalls there. The length 2 is given because the text contains a zero byte.
  struct Stage {
    const char* name;
    std::string sent;  // what the stalled daemon sends before going quiet
  } stages[] = {{"silent", ""}, {"after the auth types", std::string("\x01\x00", 2)}};
  for (const auto& st : stages) {
    SCOPED_TRACE(st.name);
    platform::net::ConnPtr held;
    base::Thread t = base::spawn([&] {
      auto c = (*ln)->accept();
      if (!c) return;
      // Kept outside the thread so that the connection stays open after the thread ends; a closed
      // one would give the client an end of file and not a timeout.
      held = *c;
      (void)held->write(base::asBytes(st.sent));
    }).value();
    pt::ServerInfo info{.ExtendedOrAddr = platform::net::parseTcpAddr((*ln)->addr().text).value(),
                        .AuthCookiePath = tmp.path() + "/cookie"};
    auto started = base::Clock::now();
    auto conn = pt::DialOr(info, "192.0.2.1:1", "zarn4");
    auto took = base::Clock::now() - started;
    // Joined before held is read again, since the thread writes to it.
    t.join();
    ASSERT_FALSE(conn);
    EXPECT_TRUE(conn.error().isTimeout()) << conn.error().text();
    // The lower bound shows that the dial really waited instead of failing early; the upper one
    // that a silent daemon cannot hold it for long.
    EXPECT_GE(took, 4s);
    EXPECT_LT(took, 15s);
    if (held) (void)held->close();
  }
  (void)(*ln)->close();
}
