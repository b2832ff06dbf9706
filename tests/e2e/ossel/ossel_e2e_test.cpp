// ossel_lite through the built program, with testbed/kelvo as the daemon, the test endpoint
// and, for https, the nginx CDN stand-in with a test CA in front of it.

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/e2e/zarn4/harness.hpp"
#include "platform/http/http.hpp"
#include "testbed/ossel/cdn.hpp"
#include "testbed/ossel/endpoint.hpp"

namespace e2e::ossel {
namespace {

using namespace e2e::zarn4;
using testbed::kelvo::OrPort;
using testbed::kelvo::socks5Connect;
using testbed::ossel::Cdn;
using testbed::ossel::Endpoint;
using testbed::ossel::RequestRecord;
using testbed::ossel::TestPki;

// 16 << 20 is 16,777,216 bytes. Both ends use this one constant, so each reader stops exactly
// where the other side's writer does.
constexpr std::size_t kBulk = 16 << 20;

// Filled by the OR port's connection handler and read by the test, on different threads. The
// handler pushes its digests under mu before it sends on done, so whoever receives from done finds
// them already there.
struct BulkPeer {
  std::mutex mu;
  std::vector<platform::crypto::Digest32> received, sent;
  base::Chan<int> done{16};
};

// Everything on the far side of the client: OR port, endpoint, CDN, test CA.
struct Far {
  // Members are destroyed in reverse order: the CDN goes before the endpoint it forwards to, the
  // endpoint before the OR port it was pointed at, and the directory last, after those that work
  // in it.
  TempDir dir;
  std::shared_ptr<BulkPeer> peer = std::make_shared<BulkPeer>();
  std::unique_ptr<OrPort> orport;
  std::unique_ptr<Endpoint> endpoint;
  TestPki pki;
  std::unique_ptr<Cdn> cdn;
};

// Starts things from the back, because each one needs the address of the one behind it: OR port,
// then endpoint, then CDN. With echo set, the OR port returns what it receives and peer stays
// empty, so bulkThrough, which waits on peer, fits only the other mode.
base::Result<std::unique_ptr<Far>> startFar(bool withCdn, bool echo = false) {
  auto f = std::make_unique<Far>();
  // The handler captures this shared pointer and not the Far, so the record stays alive for as
  // long as the handler does.
  auto peer = f->peer;
  if (echo) {
    f->orport = TRY(OrPort::echo());
  } else {
    f->orport = TRY(OrPort::start([peer](ConnPtr c) {
      std::optional<platform::crypto::Digest32> sent;
      // Sends from a second thread while this one reads. If both sides wrote all 16 MiB before
      // reading, full buffers could stall them against each other.
      base::Thread w = base::spawn([&] {
        auto d = sendStream(*c, 2, kBulk);
        if (d) sent = *d;
      }).value();
      auto r = recvStream(*c, kBulk);
      // The thread writes to sent by reference, so it must be joined before sent is read and
      // before this frame ends.
      w.join();
      {
        // The lock's scope closes before done is signalled, so the woken test does not have to
        // wait for mu. A failed stream pushes nothing but is still signalled, which lets the test
        // fail at once instead of after its timeout.
        std::lock_guard lk(peer->mu);
        if (r) peer->received.push_back(*r);
        if (sent) peer->sent.push_back(*sent);
      }
      (void)peer->done.send(1);
    }));
  }
  testbed::ossel::EndpointOptions eo;
  eo.orport = f->orport->addr();
  f->endpoint = TRY(Endpoint::start(eo));
  if (withCdn) {
    // The certificate carries both names because the cases use both: the front name is the TLS
    // server name, and the endpoint name is the URL host of the fronted cases.
    f->pki = TRY(TestPki::make(f->dir.sub("pki"), {testbed::ossel::kFrontName,
                                                   testbed::ossel::kEndpointName}));
    f->cdn = TRY(Cdn::start(f->dir.sub("cdn"), f->endpoint->addr(), f->pki));
  }
  return f;
}

struct Client {
  std::unique_ptr<Child> child;
  std::string socks;
};

// Returns only after CMETHODS DONE, so a caller can connect to socks straight away. On an early
// error the Client goes out of scope together with the child it owns.
base::Result<Client> startClient(const std::string& stateDir, const Env& extra = {}) {
  Client c;
  c.child = TRY(Child::start({.program = bin("zarn4proxy"),
                              .args = {"-enableLogging", "-logLevel", "DEBUG", "-unsafeLogging"},
                              .env = testbed::kelvo::clientEnv("ossel_lite", stateDir) + extra}));
  auto cm = TRY(c.child->waitFor("CMETHOD ossel_lite"));
  // The words after the keyword are method, protocol and listener address, so a line with fewer
  // than three has no args[2] to take.
  if (cm.args.size() < 3) return base::fail("bad line: " + cm.raw);
  c.socks = cm.args[2];
  TRY(c.child->waitFor("CMETHODS DONE"));
  return c;
}

// The ASSERT macros leave only this function, so the caller has to look at HasFailure itself. The
// two sides' digests are compared crosswise: what one sent against what the other received.
void bulkThrough(ConnPtr conn, BulkPeer& peer) {
  std::optional<platform::crypto::Digest32> sent;
  base::Thread w = base::spawn([&] {
    auto d = sendStream(*conn, 1, kBulk);
    if (d) sent = *d;
  }).value();
  auto r = recvStream(*conn, kBulk);
  // Joined before the first ASSERT, since an early return would otherwise destroy conn and sent
  // under a running thread.
  w.join();
  ASSERT_TRUE(r) << r.error().text();
  std::optional<int> one;
  // Our own reading can finish before the daemon side has read everything. Waiting for its signal
  // makes the digests available before they are compared.
  ASSERT_EQ(peer.done.recvFor(one, 120s, {}), base::RecvStatus::ok);
  std::lock_guard lk(peer.mu);
  ASSERT_TRUE(sent && !peer.received.empty() && !peer.sent.empty());
  EXPECT_EQ(peer.received.back(), *sent) << "client to daemon";
  EXPECT_EQ(*r, peer.sent.back()) << "daemon to client";
}

// An empty utls leaves the argument out, so the client's default is what gets tested. The protocol
// field is both the expected result and, for https, part of choosing the CDN port.
struct BulkCase {
  const char* name;
  bool https, fronted;
  const char* utls;
  const char* protocol;  // what the endpoint should see
};

class OsselBulk : public ::testing::TestWithParam<BulkCase> {};

// Builds the SOCKS arguments for one case, moves the bulk data, then checks from the endpoint's
// last record that the request travelled in the form the case names.
TEST_P(OsselBulk, SixteenMebibytesEachWay) {
  const auto& tc = GetParam();
  auto far = startFar(tc.https);
  ASSERT_TRUE(far) << far.error().text();
  Env extra;
  std::string args;
  if (tc.https) {
    // Set for the child only: it names the test CA as the certificate file, without which the
    // CDN's certificate would have no known issuer.
    extra["SSL_CERT_FILE"] = (*far)->pki.caCert;
    std::string port = std::to_string((*far)->cdn->h2Port());
    const std::string utls = platform::http::toLower(tc.utls);
    // Two settings speak HTTP/1.1 even on the h2 port, so they stay there; the others need the
    // HTTP/1.1 port to end up with it. Chrome83Http1Fronted therefore gets http1Port, while
    // NoneFronted, whose NONE is lowered to none first, keeps h2Port.
    if (std::string(tc.protocol) == "HTTP/1.1" && utls != "none" && utls != "hellorandomizednoalpn") {
      port = std::to_string((*far)->cdn->http1Port());
    }
    if (tc.fronted) {
      // The URL names the endpoint without a port, and the front carries the port that is really
      // dialled. That is why the record must show the front as TLS server name but the endpoint as
      // host.
      args = "url=https://" + std::string(testbed::ossel::kEndpointName) + "/ossel;front=" +
             testbed::ossel::kFrontName + ":" + port;
    } else {
      // Without a front the URL's own host is dialled, so the port becomes part of the Host
      // header. The check below therefore compares a prefix ending in a colon.
      args = "url=https://" + std::string(testbed::ossel::kFrontName) + ":" + port + "/ossel";
    }
  } else {
    args = "url=http://" + (*far)->endpoint->addr().toString() + "/ossel";
  }
  if (*tc.utls) args += std::string(";utls=") + tc.utls;
  auto client = startClient((*far)->dir.sub("client"), extra);
  ASSERT_TRUE(client) << client.error().text();
  auto s = socks5Connect(client->socks, "127.0.0.1:9", args);
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_EQ(s->reply, 0) << client->child->stderrText();
  bulkThrough(s->conn, *(*far)->peer);
  // Failures inside bulkThrough do not stop this test, so the logs are attached here and the
  // endpoint's records are still checked afterwards.
  if (HasFailure()) {
    ADD_FAILURE() << "client log:\n"
                  << platform::fs::readFile((*far)->dir.path() + "/client/zarn4proxy.log").value_or("");
    if ((*far)->cdn) ADD_FAILURE() << "nginx log:\n" << (*far)->cdn->errorLog();
  }

  auto recs = (*far)->endpoint->records();
  ASSERT_FALSE(recs.empty());
  const RequestRecord& r = recs.back();
  EXPECT_EQ(r.protocol, tc.protocol);
  EXPECT_EQ(r.target, "/ossel");
  EXPECT_EQ(r.userAgent, "-");
  if (tc.https) {
    EXPECT_EQ(r.tlsServerName, testbed::ossel::kFrontName);
    if (tc.fronted) EXPECT_EQ(r.host, testbed::ossel::kEndpointName);
    else EXPECT_TRUE(r.host.starts_with(std::string(testbed::ossel::kFrontName) + ":")) << r.host;
  }
  (void)s->conn->close();
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, OsselBulk,
    ::testing::Values(BulkCase{"NonePlainHttp", false, false, "none", "HTTP/1.1"},
                      BulkCase{"NoneHttps", true, false, "none", "HTTP/1.1"},
                      BulkCase{"NoneFronted", true, true, "NONE", "HTTP/1.1"},
                      BulkCase{"Chrome83H2", true, false, "hellochrome_83", "HTTP/2.0"},
                      BulkCase{"Chrome83H2Fronted", true, true, "HelloChrome_Auto", "HTTP/2.0"},
                      BulkCase{"Chrome83Http1Fronted", true, true, "hellochrome_83", "HTTP/1.1"},
                      BulkCase{"Firefox65Http1", true, false, "hellofirefox_auto", "HTTP/1.1"},
                      BulkCase{"Firefox65DefaultH2Fronted", true, true, "", "HTTP/2.0"},
                      BulkCase{"RandomizedH2", true, false, "hellorandomizedalpn", "HTTP/2.0"},
                      BulkCase{"RandomizedNoAlpn", true, true, "hellorandomizednoalpn", "HTTP/1.1"}),
    [](const auto& info) { return std::string(info.param.name); });

// First checks the exact refusal line in server mode, then sends several bad argument strings to
// one client. Reusing that client also shows that a refused request leaves its listener working.
TEST(OsselHost, ServerSideIsRefusedAndBadArgumentsFailTheRequest) {
  TempDir dir;
  auto server = Child::start({.program = bin("zarn4proxy"),
                              .env = testbed::kelvo::serverEnv(
                                  "ossel_lite", "ossel_lite-127.0.0.1:0", dir.sub("bridge"),
                                  platform::net::TcpAddr{platform::net::IpAddr::v4(127, 0, 0, 1), 9})});
  ASSERT_TRUE(server);
  auto line = (*server)->waitFor("SMETHOD-ERROR");
  ASSERT_TRUE(line) << line.error().text();
  EXPECT_EQ(line->raw, "SMETHOD-ERROR ossel_lite server not supported");

  auto client = startClient(dir.sub("client"));
  ASSERT_TRUE(client) << client.error().text();
  // In order: no url, a scheme other than http or https, a browser fingerprint on a plain http
  // URL, and a front without a url.
  for (const char* args : {"", "url=ftp://x/", "url=http://x/;utls=hellofirefox_65", "front=x"}) {
    auto s = socks5Connect(client->socks, "127.0.0.1:9", args);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_NE(s->reply, 0) << args;
  }
}

// Reads the back-off from the endpoint's arrival times. The OR port echoes, so one small write
// also produces data coming back, and the polling afterwards can be compared with the idle polling
// before it.
TEST(OsselHost, IdlePollsBackOffAtTheEndpointAndDataResetsThem) {
  auto far = startFar(false, true);
  ASSERT_TRUE(far) << far.error().text();
  auto client = startClient((*far)->dir.sub("client"));
  ASSERT_TRUE(client) << client.error().text();
  auto s = socks5Connect(client->socks, "127.0.0.1:9",
                         "url=http://" + (*far)->endpoint->addr().toString() + "/;utls=none");
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_EQ(s->reply, 0);
  auto& ep = *(*far)->endpoint;
  // Seven requests give six gaps, of which the first five are checked. Those five add up to at
  // least 1978 ms, and a sixth grown by half again adds about 1139 ms, well inside the 20 seconds.
  ASSERT_TRUE(ep.waitRecords(7, 20s));
  ASSERT_TRUE(s->conn->write(base::asBytes("ping")));
  base::Bytes back(4);
  ASSERT_TRUE(platform::net::readFull(*s->conn, back));
  EXPECT_EQ(base::asText(back), "ping");
  // Used as an index too: if 9 requests were recorded by now, the test waits for 12 and looks at
  // records 9, 10 and 11, which all arrived after the echo was read.
  std::size_t afterData = ep.records().size();
  ASSERT_TRUE(ep.waitRecords(afterData + 3, 20s));
  auto recs = ep.records();
  // Converts to fractional milliseconds, so that floors such as 337.5 are compared without
  // rounding.
  auto ms = [](base::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  // Idle gaps grow by half from 100 ms; the wait is never shorter than its interval.
  const double floor[] = {150, 225, 337.5, 506.25, 759.375};
  for (std::size_t i = 0; i < 5; ++i) {
    // Only lower bounds are checked, so a slow machine cannot fail them. The 2 ms taken off allows
    // for small differences between the client's timer and the arrival times.
    EXPECT_GE(ms(recs[i + 1].at - recs[i].at), floor[i] - 2) << "gap " << i;
  }
  // After the echo came back: idle again at 100 then 150 ms.
  std::size_t k = afterData;
  EXPECT_GE(ms(recs[k + 1].at - recs[k].at), 100 - 2);
  EXPECT_GE(ms(recs[k + 2].at - recs[k + 1].at), 150 - 2);
  // A relative bound instead of a fixed limit: the gap from record 3 to 4 had a floor of 506.25
  // ms, so a poll that starts again near 100 ms falls clearly below it.
  EXPECT_LT(ms(recs[k + 1].at - recs[k].at), ms(recs[4].at - recs[3].at))
      << "data reset the back-off";
  // Polls before and after the data belong to one session, so the shorter gaps cannot come from a
  // session that was started afresh.
  for (const auto& r : recs) EXPECT_EQ(r.session, recs[0].session);
}

// An endpoint that answers each request with fixed bytes and then closes.
class BadEndpoint {
 public:
  explicit BadEndpoint(std::string answer) : answer_(std::move(answer)) {
    // Port 0 lets the system choose, and addr() reports the choice. The listener has to exist
    // before the thread starts, because the thread uses it at once.
    ln_ = *platform::net::listen("tcp", "127.0.0.1:0");
    thread_ = base::spawn([this] {
      for (;;) {
        auto c = ln_->accept();
        // Closing the listener in the destructor makes accept fail, and that is how the loop ends.
        if (!c) return;
        (void)(*c)->setDeadline(base::deadlineIn(10s));
        base::Bytes buf(65536);
        (void)(*c)->read(buf);
        (void)(*c)->write(base::asBytes(answer_));
        (void)(*c)->closeWrite();
        // Only the write side was closed, and holding the connection keeps the rest open. The
        // client thus sees the answer followed by an orderly end of stream, not a reset.
        held_.push_back(*c);
      }
    }).value();
  }
  ~BadEndpoint() {
    (void)ln_->close();
    // The order matters: the closed listener ends the loop, and only after the join may held_ be
    // touched here, since the thread fills it without a lock.
    thread_.join();
    for (auto& c : held_) (void)c->close();
  }
  std::string addr() const { return ln_->addr().text; }

 private:
  std::string answer_;
  platform::net::ListenerPtr ln_;
  std::vector<ConnPtr> held_;
  base::Thread thread_;
};

// Runs the faulty answers one after another through a single client process, then a good
// connection, and finally compares the process's threads and descriptors with those it started
// with.
TEST(OsselHost, MalformedAnswersEndOnlyTheirConnectionAndLeaveNothingRunning) {
  auto far = startFar(false, true);
  ASSERT_TRUE(far) << far.error().text();
  TempDir dir;
  auto client = startClient(dir.sub("client"));
  ASSERT_TRUE(client) << client.error().text();
  const pid_t pid = client->child->pid();
  // Counted once the client is ready but before its first connection, so anything above these
  // numbers at the end was left by a connection.
  const std::size_t fds = openFds(pid), threads = threadCount(pid);
  const std::vector<std::string> answers = {
      "HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nX-Big: " + std::string(100 * 1024, 'b') + "\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\ncut short",
      "\x17\x03\x03\x00\x05hello",
  };
  for (const auto& answer : answers) {
    // Declared before the connection, so at the end of each round the connection goes first and
    // the endpoint then stops its thread.
    BadEndpoint bad(answer);
    auto s = socks5Connect(client->socks, "127.0.0.1:9", "url=http://" + bad.addr() + "/;utls=none");
    ASSERT_TRUE(s) << s.error().text();
    ASSERT_EQ(s->reply, 0);
    (void)s->conn->write(base::asBytes("x"));
    ASSERT_TRUE(s->conn->setReadDeadline(base::deadlineIn(20s)));
    // What arrived before the fault reaches the daemon; then the connection ends.
    base::Bytes buf(200);
    // Starts as a success so that the loop runs at least once; the first failed read then ends it.
    base::Result<std::size_t> r = std::size_t{0};
    std::size_t total = 0;
    for (int i = 0; i < 10 && r; ++i) {
      r = s->conn->read(buf);
      if (r) total += *r;
    }
    ASSERT_FALSE(r);
    // Only the fourth answer has a usable body: it promises 100 bytes and delivers the nine of
    // "cut short". The others may deliver nothing.
    EXPECT_LE(total, 9u) << answer.substr(0, 20);
    // A read that hits the 20 second deadline is also an error and would pass the check above, so
    // a timeout has to be told apart from a real end.
    EXPECT_FALSE(r.error().isTimeout()) << "the connection stayed open after " << answer.substr(0, 20);
    (void)s->conn->close();
  }
  // A good endpoint still works, and the failed connections left no thread or descriptor.
  auto s = socks5Connect(client->socks, "127.0.0.1:9",
                         "url=http://" + (*far)->endpoint->addr().toString() + "/;utls=none");
  ASSERT_TRUE(s && s->reply == 0);
  ASSERT_TRUE(s->conn->write(base::asBytes("still fine")));
  base::Bytes back(10);
  ASSERT_TRUE(platform::net::readFull(*s->conn, back));
  EXPECT_EQ(base::asText(back), "still fine");
  (void)s->conn->close();
  // The client clears up after a close in its own time, so the counts are polled for up to 10
  // seconds. They must match exactly, not merely stay below a limit.
  EXPECT_TRUE(eventually([&] { return openFds(pid) == fds && threadCount(pid) == threads; }, 10s))
      << openFds(pid) << " descriptors (" << fds << " before), " << threadCount(pid) << " threads ("
      << threads << " before)";
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    out.push_back(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

// With logging at its default level, a connection that fails names its first cause once (the
// SOCKS reply had already gone out, so the log is the only place that can say it), with
// addresses scrubbed; a connection the daemon ends normally leaves no error.
TEST(OsselHost, FailedConnectionsLogTheirFirstCause) {
  auto far = startFar(true, true);
  ASSERT_TRUE(far) << far.error().text();
  auto closed = platform::net::listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(closed);
  std::string refused = (*closed)->addr().text;
  (void)(*closed)->close();
  const std::string cdn = std::string(testbed::ossel::kFrontName) + ":" +
                          std::to_string((*far)->cdn->h2Port());
  struct Case {
    std::string args;
    std::string cause;  // the logged text after "closed connection: "
  } cases[] = {
      {"url=https://" + cdn + "/ossel;utls=hellochrome_83",
       "tls: failed to verify certificate: unable to get local issuer certificate"},
      {"url=https://" + cdn + "/ossel;utls=none", "tls: failed to verify certificate: "},
      {"url=http://" + refused + "/ossel;utls=none", "dial: connect: connection refused"},
  };
  TempDir dir;
  const std::string state = dir.sub("client");
  auto child = Child::start({.program = bin("zarn4proxy"),
                             .args = {"-enableLogging"},
                             .env = testbed::kelvo::clientEnv("ossel_lite", state)});
  ASSERT_TRUE(child);
  auto cm = (*child)->waitFor("CMETHOD ossel_lite");
  ASSERT_TRUE(cm && cm->args.size() >= 3);
  const std::string logFile = state + "/zarn4proxy.log";
  auto errorLines = [&] {
    std::vector<std::string> out;
    for (const auto& l : splitLines(platform::fs::readFile(logFile).value_or(""))) {
      if (l.find("[ERROR]: ") != std::string::npos) out.push_back(l.substr(l.find("[ERROR]: ")));
    }
    return out;
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto s = socks5Connect(cm->args[2], "127.0.0.1:9", c.args);
    ASSERT_TRUE(s && s->reply == 0);
    (void)s->conn->write(base::asBytes("x"));
    ASSERT_TRUE(s->conn->setReadDeadline(base::deadlineIn(30s)));
    base::Bytes buf(64);
    auto r = s->conn->read(buf);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().isTimeout());
    ASSERT_TRUE(eventually([&] { return errorLines().size() > seen; }, 20s));
    auto lines = errorLines();
    ASSERT_EQ(lines.size(), seen + 1) << platform::fs::readFile(logFile).value_or("");
    EXPECT_TRUE(lines.back().starts_with("[ERROR]: ossel_lite([scrubbed]:9) - closed connection: " +
                                         c.cause))
        << lines.back();
    seen = lines.size();
    (void)s->conn->close();
  }
  // A normal end: the daemon closes a connection that worked.
  auto s = socks5Connect(cm->args[2], "127.0.0.1:9",
                         "url=http://" + (*far)->endpoint->addr().toString() + "/;utls=none");
  ASSERT_TRUE(s && s->reply == 0);
  ASSERT_TRUE(s->conn->write(base::asBytes("fine")));
  base::Bytes back(4);
  ASSERT_TRUE(platform::net::readFull(*s->conn, back));
  (void)s->conn->close();
  ASSERT_TRUE((*child)->signal(SIGTERM));
  (void)(*child)->wait(20s);
  EXPECT_EQ(errorLines().size(), seen) << platform::fs::readFile(logFile).value_or("");
}

}  // namespace
}  // namespace e2e::ossel
