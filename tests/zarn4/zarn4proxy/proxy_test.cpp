#include "zarn4/zarn4proxy/proxy.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "base/thread.hpp"
#include "platform/exec/wait.hpp"
#include "platform/net/tcp.hpp"
#include "testbed/kelvo/kelvo.hpp"
#include "tests/zarn4/zarn4proxy/peers.hpp"

namespace zarn4::zarn4proxy {
namespace {

using namespace std::chrono_literals;
using platform::net::ConnPtr;

// Captures the status lines written while it lives.
class StatusCapture {
 public:
  StatusCapture() {
    EXPECT_EQ(::pipe(fds_), 0);
    prev_ = pt::setStatusFd(fds_[1]);
  }
  ~StatusCapture() {
    pt::setStatusFd(prev_);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  std::string take() {
    pt::setStatusFd(prev_);
    ::close(fds_[1]);
    fds_[1] = -1;
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
  int prev_ = -1;
};

TEST(PtGetProxy, ChecksAndReportsOneLine) {
  const std::string user256(256, 'u');
  struct Case {
    std::string value;
    std::string err;  // empty: accepted
  } cases[] = {
      {"socks5://127.0.0.1:1080", ""},
      {"socks5://user:pass@127.0.0.1:1080", ""},
      {"SOCKS5://[::1]:1080", ""},
      {"http://127.0.0.1:3128", ""},
      {"http://u:p@127.0.0.1:3128", ""},
      {"socks4a://ident@127.0.0.1:1080", ""},
      {"socks5://user@127.0.0.1:1080", "proxy URI specified a invalid SOCKS5 password"},
      {"socks5://" + user256 + ":p@127.0.0.1:1080", "proxy URI specified a invalid SOCKS5 username"},
      {"socks4a://u:p@127.0.0.1:1080", "proxy URI specified SOCKS4a and a password"},
      {"http://proxy.example:3128", "proxy URI has invalid host: not an IP string: \"proxy.example\""},
      {"ftp://127.0.0.1:21", "proxy URI has invalid scheme: ftp"},
      {"http://127.0.0.1:3128/path", "proxy URI has a path defined"},
      {"http://127.0.0.1:3128?q=1", "proxy URI has a query defined"},
      {"http://127.0.0.1:3128#frag", "proxy URI has a fragment defined"},
      {"http://127.0.0.1:99999", "proxy URI has invalid host: not a Port string: \"99999\""},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(::setenv("KELVO_PT_PROXY", c.value.c_str(), 1), 0);
    StatusCapture cap;
    auto r = ptGetProxy();
    std::string out = cap.take();
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.value << ": " << r.error().text();
      EXPECT_TRUE(r->has_value()) << c.value;
      EXPECT_EQ(out, "") << c.value;
    } else {
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(r.error().text(), c.err) << c.value;
      EXPECT_EQ(out, "PROXY-ERROR " + c.err + "\n") << c.value;
    }
  }
  ASSERT_EQ(::unsetenv("KELVO_PT_PROXY"), 0);
  auto none = ptGetProxy();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(ResolveAddrStr, RefusesNamesAndBadParts) {
  EXPECT_EQ(resolveAddrStr("[::1]:80")->toString(), "[::1]:80");
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {":80", "address string \":80\" lacks a host part"},
      {"127.0.0.1:", "address string \"127.0.0.1:\" lacks a port part"},
      {"localhost:80", "not an IP string: \"localhost\""},
      {"127.0.0.1:http", "not a Port string: \"http\""},
  };
  for (const auto& c : cases) {
    auto r = resolveAddrStr(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().text(), c.err);
  }
}

TEST(Socks4Dial, RefusesWhatSocks4CannotCarry) {
  struct Case {
    const char* network;
    const char* address;
    const char* err;
  } cases[] = {
      {"tcp6", "127.0.0.1:80", "invalid network type"},
      {"tcp", "bridge.example:80", "failed to parse destination IP"},
      {"tcp", "[2001:db8::1]:443", "destination address is not IPv4"},
  };
  // Nothing listens on the proxy address: the checks come before any connect.
  for (const auto& c : cases) {
    auto r = socks4Dial("127.0.0.1:9", "", c.network, c.address);
    ASSERT_FALSE(r) << c.address;
    EXPECT_EQ(r.error().text(), c.err);
  }
  EXPECT_EQ(socks4ErrorToString(0x5b), "request rejected or failed");
  EXPECT_EQ(socks4ErrorToString(0xff), "unknown failure code ff");
}

std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

// One exchange of a scripted proxy: the bytes it expects from the client, then its answer.
struct Step {
  std::string fromClient, toClient;
};

// A proxy that plays its steps once, then sends "hi" and closes; what the client sent
// arrives on the returned channel when the script ends.
std::pair<std::unique_ptr<testbed::kelvo::OrPort>, std::shared_ptr<base::Chan<std::string>>> scriptedProxy(
    std::vector<Step> steps) {
  auto got = std::make_shared<base::Chan<std::string>>(1);
  auto p = testbed::kelvo::OrPort::start([steps, got](ConnPtr c) {
    (void)c->setDeadline(base::deadlineIn(5s));
    std::string seen;
    for (const auto& s : steps) {
      std::string buf(s.fromClient.size(), '\0');
      if (!platform::net::readFull(*c, base::MutByteSpan(reinterpret_cast<std::uint8_t*>(buf.data()), buf.size()))) {
        break;
      }
      seen += buf;
      if (!c->write(base::asBytes(s.toClient))) break;
    }
    (void)c->write(base::asBytes("hi"));
    (void)got->trySend(seen);
    (void)c->close();
  });
  EXPECT_TRUE(p) << p.error().text();
  return {std::move(*p), got};
}

// The bytes each upstream proxy kind sends, and how the proxy's answers end the dial.
TEST(ProxyDial, WireBytesAndAnswers) {
  const std::string granted4 = bytes({0x00, 0x5a, 0, 0, 0, 0, 0, 0});
  const std::string req4 = bytes({0x04, 0x01, 0x04, 0xd2, 127, 0, 0, 1}) + "ident" + bytes({0x00});
  const std::string bound5 = bytes({0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0});
  const std::string connect5v6 = bytes({0x05, 0x01, 0x00, 0x04, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                        0, 1, 0x01, 0xbb});
  struct Case {
    const char* name;
    std::string scheme, user, target;
    std::vector<Step> steps;
    const char* err;  // nullptr: the dial succeeds and carries the proxy's bytes
  } cases[] = {
      {"socks4 granted, mapped IPv4 target", "socks4a", "ident@", "[::ffff:127.0.0.1]:1234", {{req4, granted4}}, nullptr},
      {"socks4 rejected", "socks4a", "ident@", "127.0.0.1:1234", {{req4, bytes({0, 91, 0, 0, 0, 0, 0, 0})}},
       "proxy error: request rejected or failed"},
      {"socks4 identd", "socks4a", "ident@", "127.0.0.1:1234", {{req4, bytes({0, 92, 0, 0, 0, 0, 0, 0})}},
       "proxy error: request rejected becasue SOCKS server cannot connect to identd on the client"},
      {"socks4 unknown code", "socks4a", "ident@", "127.0.0.1:1234", {{req4, bytes({0, 0x5f, 0, 0, 0, 0, 0, 0})}},
       "proxy error: unknown failure code 5f"},
      {"socks4 bad version", "socks4a", "ident@", "127.0.0.1:1234", {{req4, bytes({4, 90, 0, 0, 0, 0, 0, 0})}},
       "proxy returned invalid SOCKS4 version"},
      {"socks4 short answer", "socks4a", "ident@", "127.0.0.1:1234", {{req4, bytes({0, 90, 0})}}, "unexpected EOF"},
      {"socks5 no auth, IPv6 target", "socks5", "", "[2001:db8::1]:443",
       {{bytes({0x05, 0x01, 0x00}), bytes({0x05, 0x00})}, {connect5v6, bound5}}, nullptr},
      {"socks5 auth, name target",
       "socks5",
       "user:pass@",
       "bridge.test:443",
       {{bytes({0x05, 0x02, 0x00, 0x02}), bytes({0x05, 0x02})},
        {bytes({0x01, 4}) + "user" + bytes({4}) + "pass", bytes({0x01, 0x00})},
        {bytes({0x05, 0x01, 0x00, 0x03, 11}) + "bridge.test" + bytes({0x01, 0xbb}), bound5}},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [proxy, got] = scriptedProxy(c.steps);
    auto u = pt::parseUrl(c.scheme + "://" + c.user + proxy->addr().toString());
    ASSERT_TRUE(u);
    auto conn = (*proxyDialer(*u))("tcp", c.target);
    std::string want;
    for (const auto& s : c.steps) want += s.fromClient;
    std::optional<std::string> seen;
    ASSERT_EQ(got->recvFor(seen, 10s, {}), base::RecvStatus::ok);
    EXPECT_EQ(*seen, want);
    if (c.err) {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(conn) << conn.error().text();
    (void)(*conn)->setReadDeadline(base::deadlineIn(5s));
    std::uint8_t hi[2];
    ASSERT_TRUE(platform::net::readFull(**conn, hi));
    EXPECT_EQ(base::asText(hi), "hi");
    (void)(*conn)->close();
  }
}

// A proxy that takes the connection and never answers: each kind of dial gives up at its
// deadline and closes what it opened.
TEST(ProxyDialAsync, ASilentProxyEndsAtTheDeadline) {
  auto ln = platform::net::listen("tcp", "127.0.0.1:0").value();
  std::vector<ConnPtr> held;
  base::Thread acceptor = base::spawn([&] {
    for (;;) {
      auto c = ln->accept();
      if (!c) return;
      held.push_back(*c);
    }
  }).value();
  const std::string proxy = ln->addr().text;
  for (const char* scheme : {"socks5", "socks4a", "http"}) {
    SCOPED_TRACE(scheme);
    auto u = pt::parseUrl(std::string(scheme) + "://" + proxy);
    ASSERT_TRUE(u);
    auto dial = proxyDialerAsync(*u);
    ASSERT_TRUE(dial);
    const auto start = base::Clock::now();
    auto c = platform::exec::runAndWait(platform::exec::Executor::get().next(),
                                        (*dial)("tcp", "127.0.0.1:443", base::deadlineIn(200ms)));
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().isTimeout()) << c.error().text();
    EXPECT_LT(base::Clock::now() - start, 10s);
  }
  (void)ln->close();
  acceptor.join();
  // The proxy sees each connection closed by the dial that gave up.
  for (auto& c : held) {
    ASSERT_TRUE(c->setReadDeadline(base::deadlineIn(10s)));
    std::uint8_t b[64];
    base::Result<std::size_t> n = 0;
    while ((n = c->read(b))) {
    }
    EXPECT_TRUE(n.error().isEof()) << n.error().text();
  }
  EXPECT_EQ(held.size(), 3u);
}

// Round trip through a dialer built from url to an echo server.
void expectEcho(const std::string& url, const std::string& target) {
  auto u = pt::parseUrl(url);
  ASSERT_TRUE(u) << url;
  auto dial = proxyDialer(*u);
  ASSERT_TRUE(dial);
  auto c = (*dial)("tcp", target);
  ASSERT_TRUE(c) << url << ": " << c.error().text();
  const std::string msg = "through " + url;
  ASSERT_TRUE((*c)->write(base::asBytes(msg)));
  std::string got(msg.size(), '\0');
  ASSERT_TRUE(platform::net::readFull(**c, base::MutByteSpan(reinterpret_cast<std::uint8_t*>(got.data()), got.size())));
  EXPECT_EQ(got, msg);
  (void)(*c)->close();
}

class RealProxies : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = testbed::kelvo::OrPort::echo();
    ASSERT_TRUE(e) << e.error().text();
    echo_ = std::move(*e);
  }
  std::string target() const { return echo_->addr().toString(); }
  std::unique_ptr<testbed::kelvo::OrPort> echo_;
};

TEST_F(RealProxies, DanteWithoutAuth) {
  auto p = tests::peers::startDante(false);
  ASSERT_TRUE(p) << p.error().text();
  expectEcho("socks5://" + p->addr(), target());
  expectEcho("socks5://" + p->addr(), "localhost:" + std::to_string(echo_->addr().port));
  expectEcho("socks4a://" + p->addr(), target());
  expectEcho("socks4a://someone@" + p->addr(), target());
}

TEST_F(RealProxies, DanteWithUsernameAndPassword) {
  auto p = tests::peers::startDante(true);
  ASSERT_TRUE(p) << p.error().text();
  expectEcho(std::string("socks5://") + tests::peers::kSocksUser + ":" + tests::peers::kSocksPass + "@" + p->addr(),
             target());
  auto bad = pt::parseUrl(std::string("socks5://") + tests::peers::kSocksUser + ":wrong@" + p->addr());
  ASSERT_TRUE(bad);
  auto c = (*proxyDialer(*bad))("tcp", target());
  EXPECT_FALSE(c);
  auto noAuth = pt::parseUrl("socks5://" + p->addr());
  EXPECT_FALSE((*proxyDialer(*noAuth))("tcp", target()));
}

TEST_F(RealProxies, TinyproxyConnect) {
  auto p = tests::peers::startTinyproxy(false);
  ASSERT_TRUE(p) << p.error().text();
  expectEcho("http://" + p->addr(), target());
}

TEST_F(RealProxies, TinyproxyBasicAuthAnd407) {
  auto p = tests::peers::startTinyproxy(true);
  ASSERT_TRUE(p) << p.error().text();
  expectEcho(std::string("http://") + tests::peers::kHttpUser + ":" + tests::peers::kHttpPass + "@" + p->addr(),
             target());
  auto u = pt::parseUrl("http://" + p->addr());
  auto c = (*proxyDialer(*u))("tcp", target());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "proxy error: 407 Proxy Authentication Required");
}

// A proxy that sends its answer and the bridge's first bytes in one segment.
TEST(HttpDial, BytesAfterTheResponseAreReadFirst) {
  auto ln = platform::net::listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::string request;
  base::Thread proxy = base::spawn([&] {
    auto c = (*ln)->accept();
    ASSERT_TRUE(c);
    std::string buf;
    std::uint8_t b[1024];
    while (buf.find("\r\n\r\n") == std::string::npos) {
      auto n = (*c)->read(b);
      if (!n) return;
      buf.append(reinterpret_cast<char*>(b), *n);
    }
    request = buf;
    ASSERT_TRUE((*c)->write(base::asBytes("HTTP/1.1 200 Connection established\r\nX-A: b\r\n\r\nFIRST")));
    ASSERT_TRUE((*c)->write(base::asBytes("SECOND")));
    (void)(*c)->close();
  }).value();
  auto c = httpDial((*ln)->addr().text, std::pair<std::string, std::string>{"Aladdin", "open sesame"}, "tcp",
                    "127.0.0.1:443");
  ASSERT_TRUE(c) << c.error().text();
  std::string got(11, '\0');
  ASSERT_TRUE(platform::net::readFull(**c, base::MutByteSpan(reinterpret_cast<std::uint8_t*>(got.data()), 11)));
  EXPECT_EQ(got, "FIRSTSECOND");
  EXPECT_EQ((*c)->remoteAddr().text, "127.0.0.1:443");
  proxy.join();
  EXPECT_EQ(request,
            "CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0.0.1:443\r\n"
            "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
  (void)(*c)->close();
}

}  // namespace
}  // namespace zarn4::zarn4proxy
