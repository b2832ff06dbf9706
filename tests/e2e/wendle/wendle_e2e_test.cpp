#include <csignal>
#include <fstream>
#include <sstream>

#include "e2e_wendle_harness.hpp"
#include "platform/httpclient/httpclient.hpp"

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
    EXPECT_EQ(log[0].substr(0, log[0].rfind(' ')), "localhost broker.test /client");
  }
}

std::string slurp(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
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

}  // namespace
}  // namespace e2e::wendle

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new e2e::wendle::NetnsEnvironment);
  return RUN_ALL_TESTS();
}
