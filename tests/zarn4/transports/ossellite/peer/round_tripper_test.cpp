// The fingerprinting executor against nginx: protocol choice, connection reuse, fronting and
// pins. The TLS client here is the platform's, standing in for any client that offers h2.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "base/thread.hpp"
#include "platform/fs/fs.hpp"
#include "platform/http/http.hpp"
#include "platform/net/tcp.hpp"
#include "testbed/kelvo/checks.hpp"
#include "testbed/kelvo/kelvo.hpp"
#include "testbed/ossel/cdn.hpp"
#include "testbed/ossel/endpoint.hpp"
#include "zarn4/common/log/log.hpp"
#include "zarn4/transports/ossellite/ossellite.hpp"

namespace zarn4::transports::ossellite {
namespace {

using namespace std::chrono_literals;
namespace http = platform::http;
namespace log = common::log;
using testbed::ossel::Cdn;
using testbed::ossel::Endpoint;
using testbed::ossel::TestPki;

// The name is lower case because the pin tests ask for it in mixed case and expect errors and log
// lines to say pinned.test. It also goes into the test certificate, so that ordinary verification
// passes and the pin alone decides.
constexpr const char* kPinnedTestHost = "pinned.test";

// One CA per process: the platform TLS client reads SSL_CERT_FILE once.
struct World {
  std::string dir;
  TestPki pki;
  // The servers are declared from back to front. Members are destroyed in reverse order, so the
  // CDN goes before the endpoint it forwards to, and the endpoint before the OR port it connects
  // to.
  std::unique_ptr<testbed::kelvo::OrPort> orport;
  std::unique_ptr<Endpoint> endpoint;
  std::unique_ptr<Cdn> cdn;
  std::string caPin;
};
// Set as the last step of SetUp, once the servers are running, so a null value means that setup
// stopped early. The tests use it without checking: googletest runs no test after a fatal failure
// in an environment.
World* gWorld = nullptr;

class WorldEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    auto* w = new World();
    char tmpl[] = "/tmp/ossel-peer-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    w->dir = tmpl;
    // These are the names the test certificate is made for. other.test is left out on purpose,
    // because a later test needs a host that fails ordinary verification.
    auto pki = TestPki::make(w->dir + "/pki", {"localhost", "endpoint.test", kBuiltinPinHost, kPinnedTestHost});
    ASSERT_TRUE(pki) << pki.error().text();
    w->pki = *pki;
    ::setenv("SSL_CERT_FILE", w->pki.caCert.c_str(), 1);
    // The chain is built from the far end, since each server is started with the address of the
    // one behind it: echo server, then endpoint, then CDN. Bytes posted by a test travel the other
    // way and come back as the echo.
    auto orport = testbed::kelvo::OrPort::echo();
    ASSERT_TRUE(orport);
    w->orport = std::move(*orport);
    testbed::ossel::EndpointOptions eo;
    eo.orport = w->orport->addr();
    auto ep = Endpoint::start(eo);
    ASSERT_TRUE(ep);
    w->endpoint = std::move(*ep);
    auto cdn = Cdn::start(w->dir + "/cdn", w->endpoint->addr(), w->pki);
    ASSERT_TRUE(cdn) << cdn.error().text();
    w->cdn = std::move(*cdn);
    gWorld = w;
  }
  void TearDown() override {
    if (!gWorld) return;
    // The path is copied first because it lives inside the World that is about to be deleted. The
    // directory goes last, after the servers that work in it have been destroyed.
    std::string dir = gWorld->dir;
    delete gWorld;
    gWorld = nullptr;
    std::filesystem::remove_all(dir);
  }
};
// Registration happens while globals are initialised, before the tests are run. Googletest takes
// ownership of the environment, so nothing here deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new WorldEnv);

// The platform's TLS client with the offer of a browser: h2, then http/1.1.
TlsFactory platformTls() {
  return [](platform::net::ConnPtr tcp, const TlsSettings& s) {
    // verifyChains is handed on from the settings, which is how the executor gets to see the
    // peer's chain and apply its pins with this client too. Dropping it would leave the pin tests
    // of the Platform variant with no refusal.
    return http::tlsClient(tcp, {.serverName = s.serverName, .alpn = {"h2", "http/1.1"},
                                 .verifyChains = s.verifyChains});
  };
}

// Every dial goes to port, whatever the host; counts the dials.
struct Dialer {
  std::uint16_t port;
  // Shared pointers let the function made by fn() and the Dialer kept by the test work on the same
  // data. Plain members would be copied into the lambda and the test would read zero dials.
  std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::vector<std::string>> seen = std::make_shared<std::vector<std::string>>();
  DialFunc fn() const {
    return [port = port, count = count, seen = seen](const std::string& net, const std::string& addr) {
      ++*count;
      // The requested address is used for nothing but this record, as the dial itself goes to
      // loopback. The fronting test reads it to learn which host the executor asked for.
      seen->push_back(addr);
      return platform::net::dial(net, "127.0.0.1:" + std::to_string(port), base::deadlineIn(5s));
    };
  }
};

// The address decides where to connect and which name TLS uses, and the authority is the host the
// endpoint sees; giving different values is what makes a request fronted. The default session is
// used by requests that are expected to be refused, while tests that echo data pass their own so
// that their bytes do not mix.
http::Request poll(const std::string& address, const std::string& authority, std::string body = "",
                   const std::string& session = "0123456789abcdef0123456789abcdef") {
  http::Request r;
  r.method = "POST";
  r.scheme = "https";
  r.address = address;
  r.authority = authority;
  r.target = "/poll";
  r.headers = {{"X-Session-Id", session}};
  r.body = base::toBytes(body);
  return r;
}

// Sends text and collects the echo over as many polls as it takes, within 10 seconds.
std::string echo(RoundTripper& rt, const http::Request& base, const std::string& text) {
  // The first poll carries the text and the later ones are empty, fetching whatever has come back
  // since. The loop ends once enough bytes have arrived, so surplus bytes show up as a mismatch in
  // the caller. Failures are returned as text, which makes the caller's comparison print the
  // reason. An empty text sends no request at all.
  std::string got;
  http::Request r = base;
  r.body = base::toBytes(text);
  auto limit = base::deadlineIn(10s);
  for (int i = 0; i < 100000 && got.size() < text.size() && base::Clock::now() < limit; ++i) {
    auto resp = rt.RoundTrip(r);
    if (!resp) return "error: " + resp.error().text();
    if (resp->status != 200) return "status " + std::to_string(resp->status);
    auto body = http::readAll(*resp->body, 1 << 20);
    if (!body) return "error: " + body.error().text();
    got += base::asText(*body);
    r.body.clear();
  }
  return got;
}

// The log is shared by the whole process, so the constructor points it at a new file and the
// destructor switches it off again. Two captures must not be alive at once, as the second would
// take over the output of the first.
class LogCapture {
 public:
  LogCapture() {
    path_ = gWorld->dir + "/log-" + std::to_string(++n_) + ".log";
    // The level has to be DEBUG because one of the expected lines, the one saying that pinning is
    // enabled, is logged at that level.
    EXPECT_TRUE(log::SetLogLevel("DEBUG"));
    EXPECT_TRUE(log::Init(true, path_, false));
  }
  ~LogCapture() {
    (void)log::Init(false, "", false);
    (void)log::SetLogLevel("ERROR");
  }
  // The file is read afresh on each call, so a count covers what has been written up to that
  // moment. An unreadable file gives an empty text, and so a count of zero.
  std::string text() const { return platform::fs::readFile(path_).value_or(""); }
  int count(const std::string& needle) const {
    std::string t = text();
    int c = 0;
    for (auto p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) ++c;
    return c;
  }

 private:
  static inline int n_ = 0;
  std::string path_;
};

// The executor's TLS client: the mimicking one, or the platform's with the same ALPN offer.
TlsFactory gTls;

class RoundTripperPeer : public ::testing::TestWithParam<bool> {
 protected:
  // makeRt reads gTls, so the factory must be in place before the test body runs. Each test
  // therefore runs twice, once with the mimicking client and once with the platform's.
  void SetUp() override { gTls = GetParam() ? mimicTlsFactory() : platformTls(); }
};
INSTANTIATE_TEST_SUITE_P(Tls, RoundTripperPeer, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Mimic" : "Platform"; });

// With a null pins pointer the built-in pins still apply, as the ajax.googleapis.com tests show;
// passing a database replaces them for that executor. The tests keep the database alive for longer
// than the executor that was given its address.
std::shared_ptr<RoundTripper> makeRt(const Dialer& d, bool disableHPKP = false,
                                     const HpkpDatabase* pins = nullptr) {
  return std::make_shared<RoundTripper>(ClientHelloID{"Chrome", "83", {}}, d.fn(), disableHPKP,
                                        RoundTripperOptions{.tls = gTls, .pins = pins});
}

std::string session(int n) {
  // The id is padded with zeros to 32 characters, the length of the default session in poll():
  // session(7) is "s7" followed by 30 zeros.
  std::string s = "s" + std::to_string(n);
  return s + std::string(32 - s.size(), '0');
}

TEST_P(RoundTripperPeer, H2ServerGetsHttp2OnTheFirstConnection) {
  Dialer d{gWorld->cdn->h2Port()};
  auto rt = makeRt(d);
  auto base = poll("localhost:443", "localhost", "", session(1));
  EXPECT_EQ(echo(*rt, base, "over h2"), "over h2");
  EXPECT_EQ(echo(*rt, base, "again"), "again");
  EXPECT_EQ(rt->negotiated(), "h2");
  EXPECT_EQ(d.count->load(), 1) << "the connection that chose the protocol carries the requests";
  // Tests run one after another, so the newest record belongs to the request just made. The check
  // for an empty list comes first because back() on an empty vector is undefined.
  auto recs = gWorld->endpoint->records();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back().protocol, "HTTP/2.0");
  EXPECT_EQ(recs.back().host, "localhost");
}

TEST_P(RoundTripperPeer, Http1ServerGetsHttp1WithKeepAlive) {
  Dialer d{gWorld->cdn->http1Port()};
  auto rt = makeRt(d);
  // The client makes the same offer as in the h2 test, but this port settles on http/1.1. Two
  // echoes take at least two requests, so a single dial proves that the connection was kept open
  // between them.
  auto base = poll("localhost:443", "localhost", "", session(2));
  EXPECT_EQ(echo(*rt, base, "over 1.1"), "over 1.1");
  EXPECT_EQ(echo(*rt, base, "again"), "again");
  EXPECT_EQ(rt->negotiated(), "http/1.1");
  EXPECT_EQ(d.count->load(), 1);
  EXPECT_EQ(gWorld->endpoint->records().back().protocol, "HTTP/1.1");
}

TEST_P(RoundTripperPeer, FrontingSendsTheNameToTheFrontAndTheHostToTheEndpoint) {
  for (std::uint16_t port : {gWorld->cdn->h2Port(), gWorld->cdn->http1Port()}) {
    Dialer d{port};
    auto rt = makeRt(d);
    // The port is mixed into the session number so that the two rounds of this loop use different
    // sessions on the shared endpoint.
    auto base = poll("localhost:443", "endpoint.test", "", session(3 + port));
    EXPECT_EQ(echo(*rt, base, "fronted"), "fronted");
    auto r = gWorld->endpoint->records().back();
    EXPECT_EQ(r.host, "endpoint.test");
    EXPECT_EQ(r.tlsServerName, "localhost");
    ASSERT_FALSE(d.seen->empty());
    EXPECT_EQ(d.seen->front(), "localhost:443");
  }
}

TEST_P(RoundTripperPeer, BuiltinPinRefusesAChainWithoutItsKeys) {
  LogCapture logs;
  Dialer d{gWorld->cdn->h2Port()};
  auto rt = makeRt(d);
  // The mixed-case address is looked up in lower case and without its port, which is the form that
  // both the error and the log lines must show.
  auto r = rt->RoundTrip(poll("Ajax.GoogleAPIs.com:443", "ajax.googleapis.com"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "ossel_lite: HPKP validation failure for host: ajax.googleapis.com");
  EXPECT_EQ(logs.count("[ERROR]: ossel_lite - HPKP validation failure, potential MITM for host: "
                       "ajax.googleapis.com"),
            1);
  EXPECT_EQ(logs.count("[DEBUG]: ossel_lite - HPKP enabled for host: ajax.googleapis.com"), 1);
}

TEST_P(RoundTripperPeer, DisabledPinningAcceptsTheChainAndWarnsOnce) {
  LogCapture logs;
  Dialer d{gWorld->cdn->http1Port()};
  auto rt = makeRt(d, true);
  // The pin follows the address and not the authority, so this request is subject to pinning
  // although its Host is localhost. Two echoes make at least two requests, yet the warning must
  // appear once.
  auto base = poll("ajax.googleapis.com:443", "localhost", "", session(5));
  EXPECT_EQ(echo(*rt, base, "unpinned"), "unpinned");
  EXPECT_EQ(echo(*rt, base, "twice"), "twice");
  EXPECT_EQ(logs.count("[WARN]: ossel_lite - HPKP disabled for host: ajax.googleapis.com"), 1);
  EXPECT_EQ(logs.count("HPKP validation failure"), 0);
}

TEST_P(RoundTripperPeer, PinsMatchTheNormalisedHostAndExpire) {
  auto caDer = platform::fs::readFile(gWorld->pki.caCert);
  ASSERT_TRUE(caDer);
  // The CA's pin, from its PEM through the same code that checks chains.
  http::CertChains chain;
  {
    auto c = platform::net::dial("tcp", "127.0.0.1:" + std::to_string(gWorld->cdn->h2Port()),
                                 base::deadlineIn(5s));
    ASSERT_TRUE(c);
    // A bare handshake whose callback keeps a copy of the verified chain for use after the
    // connection is gone. Returning an empty Status accepts the chain.
    auto tls = http::tlsClient(*c, {.serverName = "localhost",
                                    .verifyChains = [&](const http::CertChains& ch) {
                                      chain = ch;
                                      return base::Status{};
                                    }});
    ASSERT_TRUE(tls) << tls.error().text();
  }
  ASSERT_EQ(chain.size(), 1u);
  ASSERT_EQ(chain[0].size(), 2u) << "leaf and test CA";
  auto caPin = spkiPin(chain[0][1]);
  ASSERT_TRUE(caPin);

  SystemTime now = std::chrono::system_clock::now();
  // Both clocks capture now by reference, so moving that one variable further down ages both
  // databases without any waiting.
  HpkpDatabase good([&] { return now; }), wrong([&] { return now; });
  // "AAAA" matches no key here. The good database shows that one matching pin in the list is
  // enough, and the wrong one that a list without a match is refused.
  ASSERT_TRUE(good.tryAdd(kPinnedTestHost, {"AAAA", *caPin}, now + 1h));
  ASSERT_TRUE(wrong.tryAdd(kPinnedTestHost, {"AAAA"}, now + 1h));
  {
    LogCapture logs;
    Dialer d{gWorld->cdn->h2Port()};
    auto rt = makeRt(d, false, &good);
    EXPECT_EQ(echo(*rt, poll("PINNED.Test:443", "localhost", "", session(6)), "pinned"), "pinned");
    EXPECT_EQ(logs.count("HPKP enabled for host: pinned.test"), 1);
  }
  {
    Dialer d{gWorld->cdn->h2Port()};
    auto rt = makeRt(d, false, &wrong);
    auto r = rt->RoundTrip(poll("PiNNed.TEST:443", "localhost"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "ossel_lite: HPKP validation failure for host: pinned.test");
  }
  {
    // The entries expire one hour after the first value of now, so this step lands an hour past
    // them. The host is then treated like an unpinned one, which is why no HPKP line is expected
    // either.
    now += 2h;  // past the expiry nothing is enforced
    LogCapture logs;
    Dialer d{gWorld->cdn->h2Port()};
    auto rt = makeRt(d, false, &wrong);
    EXPECT_EQ(echo(*rt, poll("pinned.test:443", "localhost", "", session(7)), "expired"), "expired");
    EXPECT_EQ(logs.count("HPKP"), 0);
  }
}

TEST_P(RoundTripperPeer, UnpinnedHostIsVerifiedNormallyAndNothingIsLogged) {
  LogCapture logs;
  Dialer d{gWorld->cdn->h2Port()};
  auto rt = makeRt(d);
  EXPECT_EQ(echo(*rt, poll("localhost:443", "localhost", "", session(8)), "plain"), "plain");
  EXPECT_EQ(logs.count("HPKP"), 0);
  // A name the certificate does not carry fails ordinary verification.
  auto rt2 = makeRt(d);
  auto r = rt2->RoundTrip(poll("other.test:443", "localhost"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("certificate"), std::string::npos) << r.error().text();
}

TEST_P(RoundTripperPeer, SchemesOtherThanHttpsAndHttpAreRefused) {
  Dialer d{gWorld->cdn->h2Port()};
  auto rt = makeRt(d);
  auto req = poll("localhost:443", "localhost");
  req.scheme = "Ftp";
  auto r = rt->RoundTrip(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "ossel_lite: invalid URL scheme: 'Ftp'");
  // No dial at all proves that the scheme is checked before any connection is attempted. The error
  // keeps the caller's spelling, "Ftp".
  EXPECT_EQ(d.count->load(), 0);
}

TEST(PlainClientPeer, NoneSpeaksHttp1OverThePlatformTls) {
  pt::Args a;
  a.Add("url", "https://localhost:" + std::to_string(gWorld->cdn->h2Port()) + "/plain");
  // The port offers h2, yet this mode must end up with HTTP/1.1, as the record checked at the end
  // confirms.
  a.Add("utls", "none");
  auto args = parseArgs(a);
  ASSERT_TRUE(args);
  auto conn = newClientConn(*args, [](const std::string& n, const std::string& addr) {
    return platform::net::dial(n, addr, base::deadlineIn(5s));
  });
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->write(base::asBytes("plain client")));
  // Twelve is the length of "plain client"; readFull waits for exactly that many bytes, however
  // the echo is split over responses.
  base::Bytes buf(12);
  ASSERT_TRUE(platform::net::readFull(**conn, buf));
  EXPECT_EQ(base::asText(buf), "plain client");
  auto r = gWorld->endpoint->records().back();
  EXPECT_EQ(r.target, "/plain");
  EXPECT_EQ(r.protocol, "HTTP/1.1");
  (void)(*conn)->close();
}

}  // namespace
}  // namespace zarn4::transports::ossellite

namespace zarn4::transports::ossellite {
namespace {

// The whole connection over each protocol nginx offers, in both directions at once.
TEST(OsselConnPeer, BulkOverH2AndHttp1) {
  for (std::uint16_t port : {gWorld->cdn->h2Port(), gWorld->cdn->http1Port()}) {
    pt::Args a;
    a.Add("url", "https://localhost:" + std::to_string(port) + "/bulk");
    a.Add("utls", "hellochrome_83");
    auto args = parseArgs(a);
    ASSERT_TRUE(args);
    ConnOptions o;
    o.tls.tls = platformTls();
    auto conn = newClientConn(*args, [](const std::string& n, const std::string& addr) {
      return platform::net::dial(n, addr, base::deadlineIn(5s));
    }, o);
    ASSERT_TRUE(conn);
    constexpr std::size_t kBulk = 4 << 20;
    std::optional<platform::crypto::Digest32> sent;
    // The sender needs its own thread because the echo comes back while the 4 MiB are still going
    // out; sending everything before reading could fill the buffers on the way and stall both
    // sides.
    base::Thread w = base::spawn([&] {
      if (auto d = testbed::kelvo::sendStream(**conn, 11, kBulk)) sent = *d;
    }).value();
    auto got = testbed::kelvo::recvStream(**conn, kBulk);
    // The join comes before the assertions. It makes the thread's write to sent visible here, and
    // a failing assertion would otherwise leave the function while the thread still uses its
    // locals.
    w.join();
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_TRUE(sent);
    EXPECT_EQ(*got, *sent);
    EXPECT_EQ(gWorld->endpoint->records().back().protocol,
              port == gWorld->cdn->h2Port() ? "HTTP/2.0" : "HTTP/1.1");
    (void)(*conn)->close();
  }
}

}  // namespace
}  // namespace zarn4::transports::ossellite
