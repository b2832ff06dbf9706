// The zarn4 method through the built program, client and bridge, with testbed/kelvo as the
// daemon on both sides.

#include <csignal>
#include <sstream>

#include <fmt/format.h>

#include "tests/e2e/zarn4/harness.hpp"
#include "tests/zarn4/zarn4proxy/peers.hpp"

namespace e2e::zarn4 {
namespace {

using testbed::kelvo::OrPort;
using testbed::kelvo::socks5Connect;

// 32 MiB, or 33,554,432 bytes, in each direction.
constexpr std::size_t kBulk = 32 << 20;

// The daemon's side of one relayed connection: sends its own stream while it hashes what
// arrives, and reports both digests.
struct BulkPeer {
  // Guards both digests, which two different threads of the daemon's side write.
  std::mutex mu;
  // An optional left empty means that its direction failed, which the test reports apart from a
  // digest mismatch.
  std::optional<platform::crypto::Digest32> received, sent;
  // Set once both directions have ended, whether or not they succeeded, so a waiter is released
  // after a failed transfer too.
  base::Event done;
};

// The parameter is the iat-mode given to the bridge.
class Zarn4E2E : public ::testing::TestWithParam<int> {};

TEST_P(Zarn4E2E, BulkBothWaysAtOnce) {
  const int mode = GetParam();
  TempDir dir;
  auto peer = std::make_shared<BulkPeer>();
  // The handler holds its own shared reference to the peer, so the digests stay valid even if a
  // failed assertion ends the test while a connection is still being served.
  auto orport = OrPort::start([peer](ConnPtr c) {
    // Sending gets its own thread because the client also sends its whole stream at once. If both
    // ends wrote before reading, full buffers could block them both for good.
    base::Thread w = base::spawn([&] {
      auto d = sendStream(*c, 2, kBulk);
      std::lock_guard lk(peer->mu);
      if (d) peer->sent = *d;
    }).value();
    auto r = recvStream(*c, kBulk);
    // The worker uses this call's connection by reference, so it must end before the handler
    // returns, and before done is set, or the sent digest might still be missing.
    w.join();
    {
      std::lock_guard lk(peer->mu);
      if (r) peer->received = *r;
    }
    peer->done.set();
  });
  ASSERT_TRUE(orport);
  auto bridge = startBridge(dir.sub("bridge"),
                            {{"KELVO_PT_ORPORT", (*orport)->addr().toString()}},
                            identityOptions(mode));
  ASSERT_TRUE(bridge) << bridge.error().text();
  // The mode went in through the options and comes back in the bridge's SMETHOD line, from which
  // clientArgs later passes it to the client.
  EXPECT_EQ(bridge->iatMode, mode);
  auto client = startClient(dir.sub("client"));
  ASSERT_TRUE(client) << client.error().text();

  auto s = socks5Connect(client->socks, bridge->addr, bridge->clientArgs());
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_EQ(s->reply, 0);
  // The sent digest needs no lock: the worker writes it and this thread reads it only after the
  // join.
  std::optional<platform::crypto::Digest32> sent, received;
  base::Thread w = base::spawn([&] {
    auto d = sendStream(*s->conn, 1, kBulk);
    if (d) sent = *d;
  }).value();
  auto r = recvStream(*s->conn, kBulk);
  // Joined before the next assertion, which can return from the test while the worker still refers
  // to these locals.
  w.join();
  ASSERT_TRUE(r) << r.error().text();
  // The client having received everything says nothing about the other direction, where the
  // daemon's side may still be reading and hashing.
  ASSERT_TRUE(peer->done.waitFor(60s));
  std::lock_guard lk(peer->mu);
  ASSERT_TRUE(sent && peer->received && peer->sent);
  EXPECT_EQ(*peer->received, *sent) << "client to daemon";
  EXPECT_EQ(*r, *peer->sent) << "daemon to client";
}

// Gives the instances the suffixes iat0, iat1 and iat2.
INSTANTIATE_TEST_SUITE_P(IatModes, Zarn4E2E, ::testing::Values(0, 1, 2),
                         [](const auto& info) { return "iat" + std::to_string(info.param); });

// The Extended OR port hears the client's real address while the log scrubs it; a DENY ends
// that client's connection and nobody else's.
TEST(Zarn4E2EBridge, ExtendedOrPortAddressAndDeny) {
  TempDir dir;
  auto ext = testbed::kelvo::ExtOrPort::start(dir.path() + "/cookie", {}, [](ConnPtr c) {
    Bytes buf(4096);
    for (;;) {
      auto n = c->read(buf);
      if (!n || !c->write(ByteSpan(buf).first(*n))) return;
    }
  });
  ASSERT_TRUE(ext);
  auto bridge = startBridge(dir.sub("bridge"), (*ext)->env());
  ASSERT_TRUE(bridge) << bridge.error().text();
  auto client = startClient(dir.sub("client"));
  ASSERT_TRUE(client);

  auto s1 = socks5Connect(client->socks, bridge->addr, bridge->clientArgs());
  ASSERT_TRUE(s1 && s1->reply == 0);
  auto sess = (*ext)->accept();
  ASSERT_TRUE(sess) << sess.error().text();
  ASSERT_TRUE(sess->result) << sess->result.error().text();
  EXPECT_EQ(sess->transport, "zarn4");
  ASSERT_TRUE(sess->userAddr);
  ASSERT_TRUE(sess->userAddr->starts_with("127.0.0.1:")) << *sess->userAddr;
  std::string port = sess->userAddr->substr(sess->userAddr->rfind(':') + 1);
  ASSERT_TRUE(s1->conn->write(base::asBytes("ping")));
  Bytes buf(4);
  ASSERT_TRUE(platform::net::readFull(*s1->conn, buf));
  EXPECT_EQ(base::asText(buf), "ping");

  (*ext)->setBehaviour({.answer = 0x1001});
  auto s2 = socks5Connect(client->socks, bridge->addr, bridge->clientArgs());
  ASSERT_TRUE(s2) << s2.error().text();
  auto denied = (*ext)->accept();
  ASSERT_TRUE(denied);
  EXPECT_FALSE(denied->result);
  // The denial may show up as a failed SOCKS reply or, after a successful one, as a connection
  // that ends. In the second case the read must fail by itself; running into the 10 s deadline
  // would mean the connection was kept.
  if (s2->reply == 0) {
    ASSERT_TRUE(s2->conn->setReadDeadline(base::deadlineIn(10s)));
    auto r = s2->conn->read(buf);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().isTimeout()) << "the denied connection stayed open";
  }
  // The first client is unaffected.
  ASSERT_TRUE(s1->conn->write(base::asBytes("pong")));
  ASSERT_TRUE(platform::net::readFull(*s1->conn, buf));
  EXPECT_EQ(base::asText(buf), "pong");

  std::string log = bridge->log();
  EXPECT_NE(log.find("[scrubbed]:" + port), std::string::npos) << log;
  EXPECT_EQ(log.find(*sess->userAddr), std::string::npos) << "the log shows the client's address";
}

// Three launches share one state directory. The first two must publish the same cert, and the
// third finds a broken state file and must report it for zarn4 while still going on to the other
// method.
TEST(Zarn4E2EBridge, RestartKeepsIdentityAndCorruptStateStopsOnlyZarn4) {
  TempDir dir;
  auto orport = OrPort::echo();
  ASSERT_TRUE(orport);
  std::string state = dir.sub("bridge");
  Env daemon{{"KELVO_PT_ORPORT", (*orport)->addr().toString()}};
  std::string cert, bridgeLine;
  {
    auto b = startBridge(state, daemon);
    ASSERT_TRUE(b) << b.error().text();
    cert = b->cert;
    bridgeLine = platform::fs::readFile(state + "/zarn4_bridgeline.txt").value();
    EXPECT_NE(bridgeLine.find("cert=" + cert + " iat-mode=0\n"), std::string::npos);
    // Waiting for the exit ensures the first process is gone before the next one starts on the
    // same directory.
    ASSERT_TRUE(b->child->signal(SIGTERM));
    auto st = b->child->wait(10s);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 0);
  }
  {
    // No identity options are passed, so a matching cert has to come from the state directory.
    auto b = startBridge(state, daemon);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->cert, cert);
    EXPECT_EQ(platform::fs::readFile(state + "/zarn4_bridgeline.txt").value(), bridgeLine);
  }

  // JSON cut off inside a string value, as a partial write might leave it.
  const std::string corrupt = "{\"node-id\": \"";
  ASSERT_TRUE(platform::fs::writeFileAtomic(state + "/zarn4_state.json", corrupt));
  Env env = testbed::kelvo::serverEnv("zarn4,zarn3", "zarn4-127.0.0.1:0,zarn3-127.0.0.1:0", state,
                                      (*orport)->addr());
  auto child = Child::start({.program = bin("zarn4proxy"), .env = env});
  ASSERT_TRUE(child);
  auto err = (*child)->waitFor("SMETHOD-ERROR zarn4");
  ASSERT_TRUE(err) << (*child)->stdoutText();
  // Only the prefix is compared, up to the colon that precedes the parser's own message.
  EXPECT_TRUE(err->raw.starts_with("SMETHOD-ERROR zarn4 failed to load statefile '" + state +
                                   "/zarn4_state.json': "))
      << err->raw;
  auto done = (*child)->waitFor("SMETHODS DONE");
  ASSERT_TRUE(done) << (*child)->stdoutText();
  // The next method is still set up (it may not be built into this tree yet).
  bool otherTried = false;
  for (const auto& l : (*child)->lines()) {
    otherTried |= l.raw.starts_with("SMETHOD zarn3 ") ||
                  l.raw == "SMETHOD-ERROR zarn3 no such transport is supported";
  }
  EXPECT_TRUE(otherTried) << (*child)->stdoutText();
  // The broken file must stay byte for byte as it was, not be replaced by a new identity.
  EXPECT_EQ(platform::fs::readFile(state + "/zarn4_state.json").value(), corrupt);
}

// Seen from the middle, the first client message has no fixed length and no fixed bytes.
TEST(Zarn4E2EBridge, FirstClientMessageHasNoFixedShape) {
  TempDir dir;
  auto orport = OrPort::echo();
  ASSERT_TRUE(orport);
  auto bridge = startBridge(dir.sub("bridge"), {{"KELVO_PT_ORPORT", (*orport)->addr().toString()}});
  ASSERT_TRUE(bridge);
  auto relay = Relay::start(bridge->addr);
  ASSERT_TRUE(relay);
  auto client = startClient(dir.sub("client"));
  ASSERT_TRUE(client);

  constexpr int kConns = 40;
  for (int i = 0; i < kConns; ++i) {
    auto s = socks5Connect(client->socks, (*relay)->addr(), bridge->clientArgs());
    ASSERT_TRUE(s && s->reply == 0);
    // The echoed byte can only arrive after the relay has marked the connection as answered, so
    // firstMessages is sure to include it.
    ASSERT_TRUE(s->conn->write(base::asBytes("x")));
    Bytes one(1);
    ASSERT_TRUE(platform::net::readFull(*s->conn, one));
    (void)s->conn->close();
  }
  auto msgs = (*relay)->firstMessages();
  ASSERT_EQ(msgs.size(), static_cast<std::size_t>(kConns));
  std::size_t shortest = 8192;
  std::set<std::size_t> lengths;
  for (const auto& m : msgs) {
    EXPECT_GE(m.size(), 141u);
    EXPECT_LE(m.size(), 8192u);
    shortest = std::min(shortest, m.size());
    lengths.insert(m.size());
  }
  // More than 20 different lengths among 40 messages, which leaves room for a few chance repeats.
  EXPECT_GT(lengths.size(), static_cast<std::size_t>(kConns / 2)) << "lengths repeat";
  // Stopping at the shortest message keeps the index valid in all of them.
  for (std::size_t off = 0; off < shortest; ++off) {
    bool same = true;
    for (const auto& m : msgs) same &= m[off] == msgs[0][off];
    EXPECT_FALSE(same) << "byte " << off << " is the same in every message";
  }
}

// A bit flipped on the way ends that connection only; the bridge carries on.
TEST(Zarn4E2EBridge, TamperedFrameEndsOnlyItsConnection) {
  TempDir dir;
  auto orport = OrPort::echo();
  ASSERT_TRUE(orport);
  auto bridge = startBridge(dir.sub("bridge"), {{"KELVO_PT_ORPORT", (*orport)->addr().toString()}});
  ASSERT_TRUE(bridge);
  // Connection 1 gets one bit flipped in its first data after the handshake.
  std::atomic<std::size_t> hsLen{0};
  auto relay = Relay::start(bridge->addr, [&](std::size_t conn, std::size_t off, base::MutByteSpan b) {
    // The relay counts connections from 0 in the order it accepts them, so 1 is the one opened
    // second below.
    if (conn != 1 || off == 0) return;  // the handshake is the first chunk
    if (off <= 16384 && !b.empty() && hsLen.exchange(1) == 0) b[b.size() / 2] ^= 0x04;
  });
  ASSERT_TRUE(relay);
  auto client = startClient(dir.sub("client"));
  ASSERT_TRUE(client);

  auto good = socks5Connect(client->socks, (*relay)->addr(), bridge->clientArgs());
  ASSERT_TRUE(good && good->reply == 0);
  auto bad = socks5Connect(client->socks, (*relay)->addr(), bridge->clientArgs());
  ASSERT_TRUE(bad && bad->reply == 0);
  ASSERT_TRUE(bad->conn->write(Bytes(5000, 7)));
  ASSERT_TRUE(bad->conn->setReadDeadline(base::deadlineIn(20s)));
  Bytes buf(8192);
  base::Result<std::size_t> r;
  std::size_t echoed = 0;
  while ((r = bad->conn->read(buf))) echoed += *r;
  EXPECT_FALSE(r.error().isTimeout()) << "the tampered connection stayed open";
  // Data ahead of the altered frame may still be echoed, but never the full 5000 bytes.
  EXPECT_LT(echoed, 5000u);

  ASSERT_TRUE(good->conn->write(base::asBytes("still here")));
  Bytes ten(10);
  ASSERT_TRUE(platform::net::readFull(*good->conn, ten));
  EXPECT_EQ(base::asText(ten), "still here");
  // Shows that the connection ended because authentication failed, not for some unrelated reason.
  EXPECT_TRUE(logShows(*bridge, "framing: Poly1305 tag mismatch")) << bridge->log();
}

// Whether any socket listens on the loopback TCP port, from the kernel's table.
bool listensOn(int port) {
  auto table = platform::fs::readFile("/proc/net/tcp");
  if (!table) return true;
  std::istringstream lines(*table);
  std::string line;
  std::getline(lines, line);  // the heading
  const std::string local = fmt::format(":{:04X}", port);
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string slot, localAddr, remoteAddr, state;
    f >> slot >> localAddr >> remoteAddr >> state;
    if (state == "0A" && localAddr.ends_with(local)) return true;
  }
  return false;
}

// The bridge's connections run on its loops, which the interrupt must reach as it did threads:
// the listener closes at once, open connections keep going, and the last one to end ends the
// process.
TEST(Zarn4E2EBridge, InterruptClosesTheListenerAndDrainsOpenConnections) {
  TempDir dir;
  auto orport = OrPort::echo();
  ASSERT_TRUE(orport);
  auto bridge = startBridge(dir.sub("bridge"), {{"KELVO_PT_ORPORT", (*orport)->addr().toString()}});
  ASSERT_TRUE(bridge);
  auto client = startClient(dir.sub("client"));
  ASSERT_TRUE(client);
  auto a = socks5Connect(client->socks, bridge->addr, bridge->clientArgs());
  auto b = socks5Connect(client->socks, bridge->addr, bridge->clientArgs());
  ASSERT_TRUE(a && a->reply == 0 && b && b->reply == 0);
  expectPing(a->conn);

  ASSERT_TRUE(bridge->child->signal(SIGINT));
  // Watched in the kernel's table rather than by dialling, which would add a connection.
  const int port = platform::net::parseTcpAddr(bridge->addr)->port;
  EXPECT_TRUE(eventually([&] { return !listensOn(port); }, 5s)) << "the listener outlived the interrupt";
  expectPing(b->conn);
  ASSERT_TRUE(a->conn->close());
  EXPECT_FALSE(bridge->child->wait(300ms).has_value()) << "ended with a connection still open";
  ASSERT_TRUE(b->conn->close());
  auto st = bridge->child->wait(10s);
  ASSERT_TRUE(st) << "still running after the last connection ended\n" << bridge->log();
  EXPECT_EQ(st->code, 0) << st->toString();
}

std::size_t rssKiB(pid_t pid) {
  auto status = platform::fs::readFile("/proc/" + std::to_string(pid) + "/status");
  if (!status) return 0;
  auto at = status->find("VmRSS:");
  return at == std::string::npos ? 0 : std::stoul(status->substr(at + 6));
}

// One side sends as fast as it can towards the other, which reads nothing: what the bridge
// holds for each connection is bounded by its buffers, not by what is sent.
TEST(Zarn4E2EBridge, FloodTowardsAPeerThatDoesNotReadStaysBounded) {
  struct Case {
    const char* name;
    bool towardsClient;
    std::size_t perConnKiB;
  };
  const Case cases[] = {
      // A read batch and a relay buffer each (well under a MiB), and nothing more.
      {"clients towards a daemon", false, 1024},
      // A relay buffer, a write laid out and the two held back behind it (about 1.3 MiB),
      // with the allocator's slack.
      {"the daemon towards clients", true, 2048},
  };
  constexpr int kFlooders = 8;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::mutex mu;
    std::vector<std::size_t> sent;
    base::Event allSent, release;
    auto orport = c.towardsClient ? OrPort::start([&](ConnPtr conn) {
      const std::size_t n = floodUntilFull(conn);
      {
        std::lock_guard lk(mu);
        sent.push_back(n);
        if (sent.size() == kFlooders) allSent.set();
      }
      (void)release.waitFor(60s);  // open while the bridge is measured
    })
                                  : OrPort::start();  // accepts and never reads
    ASSERT_TRUE(orport);
    auto bridge = startBridge(dir.sub("bridge"), {{"KELVO_PT_ORPORT", (*orport)->addr().toString()}});
    ASSERT_TRUE(bridge);
    auto client = startClient(dir.sub("client"));
    ASSERT_TRUE(client);
    const std::size_t before = rssKiB(bridge->child->pid());
    std::vector<ConnPtr> conns;
    for (int i = 0; i < kFlooders; ++i) {
      auto s = socks5Connect(client->socks, bridge->addr, bridge->clientArgs());
      ASSERT_TRUE(s && s->reply == 0);
      conns.push_back(s->conn);
    }
    if (c.towardsClient) {
      ASSERT_TRUE(allSent.waitFor(120s));
    } else {
      std::vector<base::Thread> ts;
      for (int i = 0; i < kFlooders; ++i) {
        ts.push_back(base::spawn([&, i] {
          const std::size_t n = floodUntilFull(conns[i]);
          std::lock_guard lk(mu);
          sent.push_back(n);
        }).value());
      }
      for (auto& t : ts) t.join();
    }
    const std::size_t after = rssKiB(bridge->child->pid());
    release.set();
    for (std::size_t n : sent) EXPECT_LT(n, std::size_t{4096} << 16) << "the flood met no back-pressure";
    EXPECT_LT(after, before + kFlooders * c.perConnKiB + 4096) << before << " KiB -> " << after << " KiB";
  }
}

// A bridge in front of an echoing daemon, for client programs to reach.
class Zarn4E2EClient : public ::testing::Test {
 protected:
  void SetUp() override {
    auto orport = OrPort::echo();
    ASSERT_TRUE(orport);
    orport_ = std::move(*orport);
    auto bridge = startBridge(dir_.sub("bridge"), {{"KELVO_PT_ORPORT", orport_->addr().toString()}},
                              identityOptions(0));
    ASSERT_TRUE(bridge) << bridge.error().text();
    bridge_ = std::move(*bridge);
  }
  TempDir dir_;
  std::unique_ptr<OrPort> orport_;
  Bridge bridge_;
};

// A client's threads do not grow with its connections: a thousand carried at once, each
// through its SOCKS exchange, dial and handshake, run on the loops.
TEST_F(Zarn4E2EClient, AThousandCarriedConnectionsRunOnTheLoops) {
  auto client = startClient(dir_.sub("client"));
  ASSERT_TRUE(client) << client.error().text();
  constexpr int kConns = 1000;
  std::vector<ConnPtr> conns(kConns);
  std::vector<base::Thread> openers;
  std::atomic<int> next{0};
  for (int t = 0; t < 8; ++t) {
    openers.push_back(base::spawn([&] {
      for (int i; (i = next++) < kConns;) {
        auto s = socks5Connect(client->socks, bridge_.addr, bridge_.clientArgs(), 30s);
        if (s && s->reply == 0) conns[i] = s->conn;
      }
    }).value());
  }
  for (auto& t : openers) t.join();
  for (const auto& c : conns) ASSERT_NE(c, nullptr) << "a connection failed to open";
  for (const auto& c : conns) expectPing(c);
  const std::size_t threads = threadCount(client->child->pid());
  EXPECT_LE(threads, static_cast<std::size_t>(usableCores() + 8)) << kConns << " connections";
  for (const auto& c : conns) (void)c->close();
}

// SOCKS clients that say nothing, stop inside a message, send garbage or never send their
// request cost the client program a timer each, not a thread: others are served meanwhile,
// and each is closed by the exchange's deadline.
TEST_F(Zarn4E2EClient, SlowAndGarbageSocksClientsCostATimerAndLeaveOthersServed) {
  auto client = startClient(dir_.sub("client"));
  ASSERT_TRUE(client) << client.error().text();
  const pid_t pid = client->child->pid();
  {
    // The first connection warms what every later one reuses.
    auto s = socks5Connect(client->socks, bridge_.addr, bridge_.clientArgs());
    ASSERT_TRUE(s && s->reply == 0);
    expectPing(s->conn);
    (void)s->conn->close();
  }
  ASSERT_TRUE(eventually([&] { return openFds(pid) <= 64; }, 5s));
  const std::size_t fds0 = openFds(pid), rss0 = rssKiB(pid);

  struct Kind {
    const char* name;
    std::string send;
    std::size_t answer;  // bytes the client program sends back before it waits
  };
  const Kind kinds[] = {
      {"silent", "", 0},
      {"greeting cut short", "\x05\x02\x00", 0},
      {"greeted, no request", std::string("\x05\x01\x00", 3), 2},
      {"garbage", "GET / HTTP/1.1\r\n\r\n", 0},
  };
  constexpr int kEach = 500;
  const auto start = base::Clock::now();
  std::vector<std::pair<ConnPtr, const Kind*>> hostile;
  for (const auto& k : kinds) {
    for (int i = 0; i < kEach; ++i) {
      auto c = platform::net::dial("tcp", client->socks);
      ASSERT_TRUE(c) << c.error().text();
      if (!k.send.empty()) {
        ASSERT_TRUE((*c)->write(base::asBytes(k.send)));
      }
      hostile.emplace_back(*c, &k);
    }
  }
  for (auto& [c, k] : hostile) {
    if (k->answer == 0) continue;
    Bytes got(k->answer);
    ASSERT_TRUE(platform::net::readFull(*c, got)) << k->name;
  }
  // Served while the others wait.
  auto good = socks5Connect(client->socks, bridge_.addr, bridge_.clientArgs());
  ASSERT_TRUE(good && good->reply == 0);
  expectPing(good->conn);
  EXPECT_LE(threadCount(pid), static_cast<std::size_t>(usableCores() + 8));
  const std::size_t rss1 = rssKiB(pid);
  // A connection's socket, its coroutine and its timer; no buffer while it waits.
  EXPECT_LT(rss1, rss0 + hostile.size() * 8 + 4096) << rss0 << " KiB -> " << rss1 << " KiB";

  // Each ends at the exchange's deadline (garbage at once), with nothing more sent.
  for (auto& [c, k] : hostile) {
    ASSERT_TRUE(c->setReadDeadline(base::deadlineIn(30s)));
    Bytes b(1);
    auto n = c->read(b);
    ASSERT_FALSE(n) << k->name << " got an answer";
    EXPECT_FALSE(n.error().isTimeout()) << k->name << ": " << n.error().text();
    (void)c->close();
  }
  EXPECT_LT(base::Clock::now() - start, 30s);
  expectPing(good->conn);
  (void)good->conn->close();
  EXPECT_TRUE(eventually([&] { return openFds(pid) <= fds0; }, 10s)) << openFds(pid) << " descriptors, " << fds0
                                                                        << " before";
}

// The client's dial and handshake through each kind of upstream proxy, independent servers
// all: the bridge connection is carried, and a proxy's refusal reaches the SOCKS client.
TEST_F(Zarn4E2EClient, UpstreamProxiesCarryTheBridgeConnection) {
  auto dante = tests::peers::startDante(false);
  ASSERT_TRUE(dante) << dante.error().text();
  auto danteUser = tests::peers::startDante(true);
  ASSERT_TRUE(danteUser) << danteUser.error().text();
  auto tiny = tests::peers::startTinyproxy(true);
  ASSERT_TRUE(tiny) << tiny.error().text();
  const std::string socksUser = std::string(tests::peers::kSocksUser) + ":" + tests::peers::kSocksPass + "@";
  const std::string httpUser = std::string(tests::peers::kHttpUser) + ":" + tests::peers::kHttpPass + "@";
  struct Case {
    std::string url;
    std::uint8_t reply;
    std::string logged;  // on a refusal
  } cases[] = {
      {"socks5://" + dante->addr(), 0, ""},
      {"socks5://" + socksUser + danteUser->addr(), 0, ""},
      {"socks4a://someone@" + dante->addr(), 0, ""},
      {"http://" + httpUser + tiny->addr(), 0, ""},
      {"http://" + tiny->addr(), 0x01, "outgoing connection failed: proxy error: 407 Proxy Authentication Required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string stateDir = dir_.sub("client-" + std::to_string(&c - cases));
    auto client = startClient(stateDir, {{"KELVO_PT_PROXY", c.url}});
    ASSERT_TRUE(client) << client.error().text();
    auto s = socks5Connect(client->socks, bridge_.addr, bridge_.clientArgs());
    ASSERT_TRUE(s) << s.error().text();
    ASSERT_EQ(s->reply, c.reply);
    if (c.reply == 0) {
      Bytes data(256 << 10);
      platform::crypto::randomBytes(data);
      base::Thread w = base::spawn([&] { ASSERT_TRUE(s->conn->write(data)); }).value();
      Bytes got(data.size());
      ASSERT_TRUE(platform::net::readFull(*s->conn, got));
      w.join();
      EXPECT_TRUE(got == data);
    } else {
      EXPECT_TRUE(eventually([&] {
        auto log = platform::fs::readFile(stateDir + "/zarn4proxy.log");
        return log && log->find(c.logged) != std::string::npos;
      }, 5s));
    }
  }
}

}  // namespace
}  // namespace e2e::zarn4
