#include <fcntl.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "e2e_wendle_harness.hpp"
#include "platform/httpclient/httpclient.hpp"
#include "platform/net/tcp.hpp"
#include "platform/tls/hello.hpp"

namespace e2e::wendle {

namespace {

// One SOCKS connection through the client to the echoing OR port: n bytes each way at once,
// digests compared.
void transfer(Child& client, std::size_t n, const std::string& args = "",
              const std::function<void()>& meanwhile = {}) {
  auto cm = client.waitFor("CMETHOD wendle", 20s);
  ASSERT_TRUE(cm) << cm.error().text();
  ASSERT_GE(cm->args.size(), 3u);
  auto s = testbed::kelvo::socks5Connect(cm->args[2], "0.0.0.3:1", args, 30s);
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_EQ(s->reply, 0);
  // A stream that stalls fails the test instead of hanging it.
  ASSERT_TRUE(s->conn->setDeadline(base::deadlineIn(180s)));
  base::Result<platform::crypto::Digest32> got = base::fail("not read");
  auto reader = *base::spawn([&] { got = testbed::kelvo::recvStream(*s->conn, n); });
  auto sent = testbed::kelvo::sendStream(*s->conn, 7, n);
  if (meanwhile) meanwhile();
  reader.join();
  ASSERT_TRUE(sent) << sent.error().text();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*sent, *got);
  (void)s->conn->close();
}

class WendleE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = world_.start(1);
    ASSERT_TRUE(st) << st.error().text();
  }
  TempDir dir_;
  World world_{PROJECT_BINARY_DIR "/bin", dir_.path()};
};

TEST_F(WendleE2E, BulkBothWaysWithOneAndThreePeers) {
  ASSERT_TRUE(world_.addProxy());
  ASSERT_TRUE(world_.addProxy());
  for (const char* max : {"1", "3"}) {
    SCOPED_TRACE(max);
    auto client = world_.startClient({"-url", world_.brokerURL() + "/", "-max", max});
    ASSERT_TRUE(client) << client.error().text();
    transfer(**client, 32 << 20);
    ASSERT_TRUE((*client)->signal(SIGTERM));
    auto ex = (*client)->wait(20s);
    ASSERT_TRUE(ex);
    EXPECT_EQ(ex->code, 0) << (*client)->stderrText();
  }
}

// An application that half-closes its SOCKS connection after writing still reads the whole
// answer: the end of its side must not end the session under the bytes still coming back.
TEST_F(WendleE2E, AHalfCloseStillGetsTheWholeAnswer) {
  ASSERT_TRUE(world_.addProxy());
  ASSERT_TRUE(world_.addProxy());
  auto client = world_.startClient({"-url", world_.brokerURL() + "/", "-max", "1"});
  ASSERT_TRUE(client) << client.error().text();
  auto cm = (*client)->waitFor("CMETHOD wendle", 20s);
  ASSERT_TRUE(cm) << cm.error().text();
  for (std::size_t n : {std::size_t{1} << 10, std::size_t{1} << 20, std::size_t{8} << 20}) {
    SCOPED_TRACE(n);
    auto s = testbed::kelvo::socks5Connect(cm->args[2], "0.0.0.3:1", "", 30s);
    ASSERT_TRUE(s && s->reply == 0);
    ASSERT_TRUE(s->conn->setDeadline(base::deadlineIn(120s)));
    base::Result<platform::crypto::Digest32> got = base::fail("not read");
    auto reader = *base::spawn([&] { got = testbed::kelvo::recvStream(*s->conn, n); });
    auto sent = testbed::kelvo::sendStream(*s->conn, 11, n);
    ASSERT_TRUE(sent) << sent.error().text();
    ASSERT_TRUE(s->conn->closeWrite());
    reader.join();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*sent, *got);
    (void)s->conn->close();
  }
}

// With one peer allowed, the proxy in use is killed while data waits; the session goes on over
// a fresh proxy long before the 10 s no-progress limit (the figure printed: from the kill to
// the echo; wendle-bench measures it).
TEST_F(WendleE2E, AKilledProxyIsReplaced) {
  auto client = world_.startClient({"-url", world_.brokerURL() + "/", "-max", "1"});
  ASSERT_TRUE(client);
  auto cm = (*client)->waitFor("CMETHOD wendle", 20s);
  ASSERT_TRUE(cm);
  auto s = testbed::kelvo::socks5Connect(cm->args[2], "0.0.0.3:1", "", 30s);
  ASSERT_TRUE(s && s->reply == 0);
  ASSERT_TRUE(s->conn->setDeadline(base::deadlineIn(120s)));
  std::uint8_t one = 'x';
  ASSERT_TRUE(s->conn->write(base::ByteSpan(&one, 1)));
  ASSERT_TRUE(s->conn->read(base::MutByteSpan(&one, 1)));
  ASSERT_TRUE(world_.addProxy());
  world_.killProxy(0);
  auto t0 = base::Clock::now();
  ASSERT_TRUE(s->conn->write(base::ByteSpan(&one, 1)));
  // Generous for a loaded machine, still half the no-progress limit.
  ASSERT_TRUE(s->conn->setReadDeadline(base::deadlineIn(5s)));
  auto echoed = s->conn->read(base::MutByteSpan(&one, 1));
  ASSERT_TRUE(echoed) << echoed.error().text();
  std::printf("proxy in use killed: bytes flow again after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         base::Clock::now() - t0)
                                         .count()));
  (void)s->conn->close();
}

// Writes n pseudo-random bytes in pieces with pauses between them, so the transfer lasts long
// enough for proxies to die under it; returns their digest.
base::Result<platform::crypto::Digest32> pacedSend(platform::net::Conn& c, std::size_t n,
                                                   std::size_t piece, base::Duration pause) {
  platform::crypto::Sha256 h;
  std::vector<std::uint8_t> buf(piece);
  std::uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (std::size_t sent = 0; sent < n;) {
    std::size_t k = std::min(piece, n - sent);
    for (std::size_t i = 0; i < k; ++i) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      buf[i] = static_cast<std::uint8_t>(x);
    }
    h.update(base::ByteSpan(buf.data(), k));
    TRY(c.write(base::ByteSpan(buf.data(), k)));
    sent += k;
    base::Event().waitFor(pause);
  }
  return h.final();
}

// Proxies die one after another during a transfer; the session moves to the next peer each
// time and the stream never fails.
TEST_F(WendleE2E, ProxiesKilledDuringATransferLoseNothing) {
  ASSERT_TRUE(world_.addProxy());
  ASSERT_TRUE(world_.addProxy());
  std::string logFile = dir_.path() + "/client.log";
  auto client = world_.startClient({"-url", world_.brokerURL() + "/", "-max", "3", "-log", logFile});
  ASSERT_TRUE(client);
  auto cm = (*client)->waitFor("CMETHOD wendle", 20s);
  ASSERT_TRUE(cm);
  auto s = testbed::kelvo::socks5Connect(cm->args[2], "0.0.0.3:1", "", 30s);
  ASSERT_TRUE(s && s->reply == 0);
  ASSERT_TRUE(s->conn->setDeadline(base::deadlineIn(240s)));
  // Bytes flow before the first proxy dies.
  ASSERT_TRUE(s->conn->write(base::asBytes("x")));
  std::uint8_t one;
  ASSERT_TRUE(s->conn->read(base::MutByteSpan(&one, 1)));
  const std::size_t n = 6 << 20;
  base::Result<platform::crypto::Digest32> got = base::fail("not read");
  auto reader = *base::spawn([&] { got = testbed::kelvo::recvStream(*s->conn, n); });
  base::Event sending;
  base::Result<platform::crypto::Digest32> sent = base::fail("not sent");
  auto writer = *base::spawn([&] {
    sent = pacedSend(*s->conn, n, 64 << 10, 100ms);
    sending.set();
  });
  // Every few seconds the oldest proxy goes and a fresh one comes, until the data is out.
  for (int kills = 0; kills < 4 && !sending.waitFor(3s); ++kills) {
    world_.killProxy(0);
    ASSERT_TRUE(world_.addProxy());
  }
  writer.join();
  reader.join();
  ASSERT_TRUE(sent) << sent.error().text();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*sent, *got);
  // The session really moved from peer to peer.
  std::ifstream in(logFile);
  int assigned = 0;
  for (std::string line; std::getline(in, line);) {
    assigned += line.ends_with("---- Handler: wendle assigned ----");
  }
  EXPECT_GE(assigned, 2);
}

// A real browser as the volunteer proxy.
TEST_F(WendleE2E, ThroughABrowserProxy) {
  world_.killProxy(0);
  ASSERT_TRUE(world_.addBrowserProxy());
  auto client = world_.startClient({"-url", world_.brokerURL() + "/"});
  ASSERT_TRUE(client);
  transfer(**client, 8 << 20);
}

TEST_F(WendleE2E, ThroughTheAmpCacheAndThroughAFront) {
  ASSERT_TRUE(world_.startAmpCache());
  ASSERT_TRUE(world_.startFront());
  {
    auto client = world_.startClient({"-url", "https://broker.test/", "-ampcache",
                                      world_.ampCacheURL()});
    ASSERT_TRUE(client);
    transfer(**client, 1 << 20);
  }
  {
    auto client = world_.startClient(
        {"-url", "https://broker.test/", "-front", "localhost:" + std::to_string(world_.front()->port())});
    ASSERT_TRUE(client);
    transfer(**client, 1 << 20);
    auto log = world_.front()->accessLog();
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(log[0].starts_with("localhost broker.test /client ")) << log[0];
  }
}

std::vector<std::string> splitOn(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    auto next = s.find(sep, at);
    out.push_back(s.substr(at, next == std::string::npos ? std::string::npos : next - at));
    if (next == std::string::npos) return out;
    at = next + 1;
  }
}

// Cipher suites and extension types of a hello as tshark prints them, GREASE values masked and
// padding left out (whether it is sent depends on the hello's length).
std::string helloShape(const std::string& suites, const std::string& types) {
  auto masked = [](const std::string& field, bool dropPadding) {
    std::string out;
    for (const auto& x : splitOn(field, ',')) {
      if (x.empty()) continue;
      auto v = static_cast<std::uint16_t>(std::stoul(x, nullptr, 0));
      if (dropPadding && v == 21) continue;
      if (platform::tls::isGrease(v)) v = platform::tls::kGreasePlaceholder;
      out += std::to_string(v) + ",";
    }
    return out;
  };
  return masked(suites, false) + "|" + masked(types, true);
}

std::string helloShape(const platform::tls::ClientHelloID& id) {
  auto spec = platform::tls::fixedSpec(id).value();
  std::string suites, types;
  for (auto s : spec.cipherSuites) suites += std::to_string(s) + ",";
  for (const auto& e : spec.extensions) {
    types += std::to_string(e.kind == platform::tls::Ext::grease ? platform::tls::kGreasePlaceholder
                                                                 : platform::tls::extType(e.kind)) +
             ",";
  }
  return helloShape(suites, types);
}

// tshark on lo sees the ClientHello of every broker connection: a browser's table in every
// rendezvous mode (Chrome's by default, another one when chosen), never the platform's.
TEST_F(WendleE2E, BrokerConnectionsPresentABrowserClientHello) {
  ASSERT_TRUE(world_.startAmpCache());
  ASSERT_TRUE(world_.startFront());
  std::string broker = portOf(world_.brokerURL()), cache = portOf(world_.ampCacheURL().substr(
                                                       0, world_.ampCacheURL().size() - 1));
  std::string front = std::to_string(world_.front()->port());
  std::string cap = dir_.path() + "/hello.pcap";
  auto tshark = Child::start(
      {.program = "/usr/bin/tshark",
       .args = {"-i", "lo", "-l", "-P", "-w", cap, "-f",
                "tcp port " + broker + " or tcp port " + cache + " or tcp port " + front},
       .env = {{"PATH", "/usr/bin:/bin"}, {"HOME", dir_.sub("tshark-home")}}});
  ASSERT_TRUE(tshark);
  // The capture runs once it shows a connection of ours.
  ASSERT_TRUE(eventually(
      [&] {
        if (auto c = platform::net::dial("tcp", "127.0.0.1:" + front, base::deadlineIn(1s))) {
          (void)(*c)->close();
        }
        return !(*tshark)->stdoutText().empty();
      },
      30s))
      << (*tshark)->stderrText();

  struct Mode {
    std::string port;
    std::vector<std::string> args;
    platform::tls::ClientHelloID hello;
  };
  const platform::tls::ClientHelloID chrome{"Chrome", "83", {}}, firefox{"Firefox", "65", {}};
  const Mode modes[] = {
      {broker, {"-url", world_.brokerURL() + "/"}, chrome},
      {cache, {"-url", "https://broker.test/", "-ampcache", world_.ampCacheURL()}, chrome},
      {front, {"-url", "https://broker.test/", "-front", "localhost:" + front}, chrome},
      {broker, {"-url", world_.brokerURL() + "/", "-tls-fingerprint", "HelloFirefox_Auto"}, firefox},
  };
  for (const auto& m : modes) {
    auto client = world_.startClient(m.args);
    ASSERT_TRUE(client);
    transfer(**client, 1024);
  }
  // Every hello to the cache and the front is the client's; the broker also sees the proxies'.
  std::map<std::string, std::multiset<std::string>> seen;
  auto read = [&] {
    seen.clear();
    auto r = Child::start({.program = "/usr/bin/tshark",
                           .args = {"-r", cap, "-Y", "tls.handshake.type==1", "-T", "fields",
                                    "-E", "aggregator=,", "-E", "separator=|", "-e",
                                    "tcp.dstport", "-e", "tls.handshake.ciphersuite", "-e",
                                    "tls.handshake.extension.type"},
                           .env = {{"PATH", "/usr/bin:/bin"}, {"HOME", dir_.sub("tshark-home")}}});
    if (!r || !(*r)->wait(30s)) return false;
    for (const auto& line : splitOn((*r)->stdoutText(), '\n')) {
      auto f = splitOn(line, '|');
      if (f.size() == 3) seen[f[0]].insert(helloShape(f[1], f[2]));
    }
    return seen[broker].count(helloShape(firefox)) > 0 && !seen[cache].empty() &&
           !seen[front].empty();
  };
  EXPECT_TRUE(eventually(read, 30s));
  ASSERT_TRUE((*tshark)->signal(SIGINT));
  (void)(*tshark)->wait(20s);
  for (const auto& port : {cache, front}) {
    ASSERT_FALSE(seen[port].empty()) << port;
    for (const auto& shape : seen[port]) EXPECT_EQ(shape, helloShape(chrome)) << port;
  }
  EXPECT_GE(seen[broker].count(helloShape(chrome)), 1u);
  EXPECT_GE(seen[broker].count(helloShape(firefox)), 1u);
}

std::string slurp(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Connections that the daemon ends after the last byte came back are normal ends: the log says
// so and names no error.
TEST_F(WendleE2E, NormalClosesAreNotLoggedAsErrors) {
  std::string logFile = dir_.path() + "/client.log";
  auto client = world_.startClient({"-url", world_.brokerURL() + "/", "-log", logFile});
  ASSERT_TRUE(client);
  auto cm = (*client)->waitFor("CMETHOD wendle", 20s);
  ASSERT_TRUE(cm) << cm.error().text();
  const std::size_t sizes[] = {1, 64 << 10, 1 << 20};
  for (std::size_t n : sizes) {
    SCOPED_TRACE(n);
    auto s = testbed::kelvo::socks5Connect(cm->args[2], "0.0.0.3:1", "", 30s);
    ASSERT_TRUE(s && s->reply == 0);
    ASSERT_TRUE(s->conn->setDeadline(base::deadlineIn(120s)));
    base::Result<platform::crypto::Digest32> got = base::fail("not read");
    auto reader = *base::spawn([&] { got = testbed::kelvo::recvStream(*s->conn, n); });
    auto sent = testbed::kelvo::sendStream(*s->conn, 7, n);
    reader.join();
    ASSERT_TRUE(sent && got);
    EXPECT_EQ(*sent, *got);
    (void)s->conn->close();
  }
  auto count = [](const std::string& text, const std::string& what) {
    std::size_t k = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++k;
    return k;
  };
  ASSERT_TRUE(eventually([&] { return count(slurp(logFile), "copy loop ended") == std::size(sizes); }, 60s))
      << slurp(logFile);
  EXPECT_EQ(count(slurp(logFile), "resulted in error"), 0u) << slurp(logFile);
}

// An answer the stack refuses and a proxy that sends junk each cost only that peer; the pool
// recovers, and nothing stays behind once the connection is gone.
TEST_F(WendleE2E, BadAnswersAndJunkProxiesEndOnlyThemselves) {
  ASSERT_TRUE(world_.brokerMode("badsdp"));
  std::string logFile = dir_.path() + "/client.log";
  auto client = world_.startClient({"-url", world_.brokerURL() + "/", "-max", "2", "-log", logFile});
  ASSERT_TRUE(client);
  auto cm = (*client)->waitFor("CMETHODS DONE", 20s);
  ASSERT_TRUE(cm);
  pid_t pid = (*client)->pid();
  std::size_t threads0 = testbed::kelvo::threadCount(pid), fds0 = testbed::kelvo::openFds(pid);
  auto m = (*client)->lines()[1];
  auto s = testbed::kelvo::socks5Connect(m.args[2], "0.0.0.3:1", "", 30s);
  ASSERT_TRUE(s && s->reply == 0);
  EXPECT_TRUE(eventually(
      [&] { return slurp(logFile).find("WebRTC: Unable to SetRemoteDescription: ") != std::string::npos; },
      30s));
  // Now only a junk proxy is there; a good one comes once the junk one has a client.
  world_.killProxy(0);
  ASSERT_TRUE(world_.addProxy({"-junk"}));
  ASSERT_TRUE(world_.brokerMode("normal"));
  EXPECT_TRUE((*client)->waitFor(logLine("connected"), 40s));
  ASSERT_TRUE(world_.addProxy());
  ASSERT_TRUE(s->conn->setDeadline(base::deadlineIn(120s)));
  auto sent = testbed::kelvo::sendStream(*s->conn, 5, 256 << 10);
  auto got = testbed::kelvo::recvStream(*s->conn, 256 << 10);
  ASSERT_TRUE(got) << got.error().text() << "\nclient log:\n" << slurp(logFile);
  EXPECT_EQ(*sent, *got);
  EXPECT_GE(peersAssigned(logFile), 2) << "the junk proxy's peer was never replaced";
  (void)s->conn->close();
  EXPECT_TRUE(leavesNothingRunning(pid, threads0, fds0));
}

int clientsOf(const std::string& statsJson) {
  auto at = statsJson.find("\"clients\":");
  return at == std::string::npos ? -1 : std::atoi(statsJson.c_str() + at + 10);
}

// SOCKS arguments configure their own connection only; a refused one leaves no trace; SIGTERM
// ends the program while a connection is relaying.
TEST_F(WendleE2E, ArgumentsStayWithTheirConnectionAndSigtermStopsARelay) {
  auto other = Child::start({.program = bin("wendle-broker"),
                             .args = {"-pki-dir", dir_.sub("other-pki")},
                             .env = world_.baseEnv()});
  ASSERT_TRUE(other);
  auto ol = (*other)->waitFor("LISTEN", 20s);
  ASSERT_TRUE(ol);
  std::string otherURL = "https://127.0.0.1:" + portOf(ol->args[0]) + "/";
  auto client = world_.startClient({"-url", world_.brokerURL() + "/"});
  ASSERT_TRUE(client);
  auto cm = (*client)->waitFor("CMETHOD wendle", 20s);
  ASSERT_TRUE(cm);
  auto refused = testbed::kelvo::socks5Connect(cm->args[2], "0.0.0.3:1", "max=abc", 30s);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->reply, 0);
  // The other broker's certificate is not trusted: its name is enough to see where the
  // connection went, in the log line of its failure.
  auto a = testbed::kelvo::socks5Connect(cm->args[2], "0.0.0.3:1", "url=" + otherURL, 30s);
  ASSERT_TRUE(a && a->reply == 0);
  EXPECT_TRUE((*client)->waitFor(logLine("offer created"), 30s));
  auto b = testbed::kelvo::socks5Connect(cm->args[2], "0.0.0.3:1", "", 30s);
  ASSERT_TRUE(b && b->reply == 0);
  ASSERT_TRUE(b->conn->setDeadline(base::deadlineIn(120s)));
  auto sent = testbed::kelvo::sendStream(*b->conn, 9, 64 << 10);
  auto got = testbed::kelvo::recvStream(*b->conn, 64 << 10);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*sent, *got);
  auto mine = world_.brokerStats();
  ASSERT_TRUE(mine);
  // Only connection b asked this broker; a asked the other one, whose TLS failed.
  EXPECT_EQ(clientsOf(*mine), 1) << *mine;
  bool sawOther = false;
  for (const auto& l : (*client)->lines()) {
    sawOther |= l.raw.find("broker failure") != std::string::npos;
  }
  EXPECT_TRUE(sawOther);
  ASSERT_TRUE((*client)->signal(SIGTERM));
  auto ex = (*client)->wait(10s);
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->code, 0);
}

TEST_F(WendleE2E, BrokerFailuresAreReportedAndRetried) {
  auto client = world_.startClient({"-url", world_.brokerURL() + "/"});
  ASSERT_TRUE(client);
  auto cm = (*client)->waitFor("CMETHOD wendle", 20s);
  ASSERT_TRUE(cm);
  ASSERT_TRUE(world_.brokerMode("error no proxies today"));
  auto s = testbed::kelvo::socks5Connect(cm->args[2], "0.0.0.3:1", "", 30s);
  ASSERT_TRUE(s);
  struct Case {
    const char* mode;
    std::string text;
    int attempts;
  } cases[] = {{"error no proxies today", "broker failure no proxies today", 2},
               {"status 503", "broker failure Unexpected error, no answer.", 1}};
  // The exact texts of every failure are the broker channel's unit tests; here the client
  // reports them to the daemon and keeps trying every 10 seconds.
  for (const auto& c : cases) {
    ASSERT_TRUE(world_.brokerMode(c.mode));
    for (int i = 0; i < c.attempts; ++i) {
      auto l = (*client)->waitFor(logLine(c.text), 30s);
      EXPECT_TRUE(l) << c.mode << ": " << (l ? "" : l.error().text());
    }
  }
  ASSERT_TRUE(world_.brokerMode("normal"));
  base::Result<platform::crypto::Digest32> got = base::fail("not read");
  auto sent = testbed::kelvo::sendStream(*s->conn, 3, 64 << 10);
  got = testbed::kelvo::recvStream(*s->conn, 64 << 10);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*sent, *got);
}

// The daemon stops reading standard output, and the pipe is full: the client's LOG lines
// must not hold up the peers or the stream, and once the daemon reads again they follow.
TEST_F(WendleE2E, DaemonThatStopsReadingStdoutStallsNoStream) {
  ASSERT_TRUE(world_.addProxy());
  auto client = world_.startClient({"-url", world_.brokerURL() + "/", "-max", "1"});
  ASSERT_TRUE(client) << client.error().text();
  auto& c = **client;
  auto cm = c.waitFor("CMETHOD wendle", 20s);
  ASSERT_TRUE(cm);
  ASSERT_TRUE(c.waitFor("CMETHODS DONE", 20s));
  c.pauseStdout();
  {
    // The client's stdout through /proc: fill it until the next write would block.
    int w = ::open(("/proc/" + std::to_string(c.pid()) + "/fd/1").c_str(),
                   O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(w, 0) << std::strerror(errno);
    const std::string filler(4095, '#');
    std::size_t filled = 0;
    for (ssize_t n; (n = ::write(w, (filler + "\n").data(), 4096)) > 0;) filled += n;
    ::close(w);
    ASSERT_GT(filled, 0u);
  }
  auto s = testbed::kelvo::socks5Connect(cm->args[2], "0.0.0.3:1", "", 30s);
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_EQ(s->reply, 0);
  ASSERT_TRUE(s->conn->setDeadline(base::deadlineIn(60s)));
  auto sent = testbed::kelvo::sendStream(*s->conn, 5, 64 << 10);
  auto got = testbed::kelvo::recvStream(*s->conn, 64 << 10);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*sent, *got);
  (void)s->conn->close();
  c.resumeStdout();
  EXPECT_TRUE(c.waitFor(logLine("connected"), 20s));
  ASSERT_TRUE(c.signal(SIGTERM));
  auto ex = c.wait(20s);
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->code, 0) << c.stderrText();
}

// A broker connection that fails says why, to the daemon and in the log: a certificate the
// client does not trust, a refused connection.
TEST_F(WendleE2E, BrokerConnectionFailuresNameTheirCause) {
  auto closed = platform::net::listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(closed);
  std::string refused = portOf((*closed)->addr().text);
  (void)(*closed)->close();
  struct Case {
    std::string url;
    Env env;
    std::vector<std::string> says;
  } cases[] = {
      {world_.brokerURL() + "/", {{"SSL_CERT_FILE", "/nonexistent"}},
       {"tls: failed to verify certificate: "}},
      {"https://127.0.0.1:" + refused + "/", {}, {"dial tcp ", "connection refused"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::string logFile = dir_.path() + "/fail-" + std::to_string(&c - cases) + ".log";
    auto client = world_.startClient({"-url", c.url, "-log", logFile}, c.env);
    ASSERT_TRUE(client);
    auto cm = (*client)->waitFor("CMETHOD wendle", 20s);
    ASSERT_TRUE(cm);
    auto s = testbed::kelvo::socks5Connect(cm->args[2], "0.0.0.3:1", "", 30s);
    ASSERT_TRUE(s);
    auto says = [&](const std::string& text) {
      for (const auto& w : c.says) {
        if (text.find(w) == std::string::npos) return false;
      }
      return true;
    };
    EXPECT_TRUE(eventually(
        [&] {
          for (const auto& l : (*client)->lines()) {
            if (l.raw.starts_with("LOG ") && l.raw.find("broker failure ") != std::string::npos &&
                says(l.raw)) {
              return true;
            }
          }
          return false;
        },
        30s));
    EXPECT_TRUE(eventually([&] { return says(slurp(logFile)); }, 10s)) << slurp(logFile);
    // The log never holds the broker's address.
    EXPECT_EQ(slurp(logFile).find("127.0.0.1"), std::string::npos);
  }
}

}  // namespace
}  // namespace e2e::wendle

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new e2e::wendle::NetnsEnvironment);
  return RUN_ALL_TESTS();
}
