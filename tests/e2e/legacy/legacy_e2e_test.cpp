// zarn2, zarn3 and drovik through the built program, with testbed/kelvo as the daemon and,
// for drovik, the test bridge on the other end.

#include <nlohmann/json.hpp>

#include "tests/e2e/zarn4/harness.hpp"
#include "zarn4/transports/drovik/ticket_store.hpp"

namespace e2e::legacy {
namespace {

using namespace e2e::zarn4;
using testbed::kelvo::OrPort;
using testbed::kelvo::socks5Connect;

// Sender and receiver both use this count in each direction, 16777216 bytes.
constexpr std::size_t kBulk = 16 << 20;
// 20 bytes in base32.
constexpr const char* kPassword = "AEBAGBAFAYDQQCIKBMGA2DQPCAIREEYU";

// The daemon's side of relayed connections: each one sends its own stream while it hashes
// what arrives.
struct BulkPeer {
  // Guards both vectors, which connection handlers fill while the test body reads them.
  std::mutex mu;
  // A stream that fails adds no digest, so either vector can stay empty after a connection.
  std::vector<platform::crypto::Digest32> received, sent;
  // Gets one message per connection, sent after the digests are stored, so whoever receives it can
  // go on to read them.
  base::Chan<int> done{16};
};

// The handler shares ownership of peer, so the record stays valid for a handler that outlasts the
// test body.
base::Result<std::unique_ptr<OrPort>> bulkOrPort(std::shared_ptr<BulkPeer> peer) {
  return OrPort::start([peer](ConnPtr c) {
    std::optional<platform::crypto::Digest32> sent;
    // Sending runs on its own thread because the other end sends a bulk stream at the same time;
    // if both ends only wrote first, they could block on full buffers.
    base::Thread w = base::spawn([&] {
      auto d = sendStream(*c, 2, kBulk);
      if (d) sent = *d;
    }).value();
    auto r = recvStream(*c, kBulk);
    // The thread writes to sent and uses c by reference, so it has to finish before sent is read
    // or the handler returns.
    w.join();
    {
      std::lock_guard lk(peer->mu);
      if (r) peer->received.push_back(*r);
      if (sent) peer->sent.push_back(*sent);
    }
    (void)peer->done.send(1);
  });
}

// Runs kBulk bytes each way through a granted SOCKS connection and compares digests.
void bulkThrough(ConnPtr conn, BulkPeer& peer) {
  std::optional<platform::crypto::Digest32> sent;
  base::Thread w = base::spawn([&] {
    auto d = sendStream(*conn, 1, kBulk);
    if (d) sent = *d;
  }).value();
  auto r = recvStream(*conn, kBulk);
  // Joined ahead of the assertions, because a failing ASSERT returns at once while the thread
  // would still refer to sent and conn.
  w.join();
  ASSERT_TRUE(r) << r.error().text();
  std::optional<int> one;
  // The client can finish reading before the daemon's handler has stored its digests, so wait for
  // the handler's signal before looking at them.
  ASSERT_EQ(peer.done.recvFor(one, 60s, {}), base::RecvStatus::ok);
  std::lock_guard lk(peer.mu);
  // The signal arrives even when a stream failed, so it does not prove that digests exist.
  ASSERT_TRUE(sent && !peer.received.empty() && !peer.sent.empty());
  // The newest entries are compared because one BulkPeer may serve several connections in turn, as
  // in the drovik ticket test.
  EXPECT_EQ(peer.received.back(), *sent) << "client to daemon";
  EXPECT_EQ(*r, peer.sent.back()) << "daemon to client";
}

// A running program and the address to reach it: the transport's listening address for a server or
// bridge, the SOCKS address for a client.
struct Proc {
  std::unique_ptr<Child> child;
  std::string addr;
};

base::Result<Proc> startServer(const std::string& method, const std::string& stateDir,
                               const platform::net::TcpAddr& orport) {
  Proc p;
  p.child = TRY(Child::start({.program = bin("zarn4proxy"),
                              .env = testbed::kelvo::serverEnv(method, method + "-127.0.0.1:0",
                                                               stateDir, orport)}));
  auto sm = TRY(p.child->waitFor("SMETHOD " + method));
  // The method name is argument 0 and the bound address argument 1, so a shorter line cannot be
  // used.
  if (sm.args.size() < 2) return base::fail("bad line: " + sm.raw);
  p.addr = sm.args[1];
  // Returning only after the closing line means that the whole startup report has been seen; an
  // error from any TRY goes straight to the caller.
  TRY(p.child->waitFor("SMETHODS DONE"));
  return p;
}

base::Result<Proc> startClient(const std::string& method, const std::string& stateDir) {
  Proc p;
  p.child = TRY(Child::start({.program = bin("zarn4proxy"),
                              .env = testbed::kelvo::clientEnv(method, stateDir)}));
  auto cm = TRY(p.child->waitFor("CMETHOD " + method));
  // The client's line has one more field ahead of the address than the server's, hence index 2 and
  // at least three arguments.
  if (cm.args.size() < 3) return base::fail("bad line: " + cm.raw);
  p.addr = cm.args[2];
  TRY(p.child->waitFor("CMETHODS DONE"));
  return p;
}

// The parameter is the method name, passed unchanged to startServer and startClient.
class UnauthenticatedE2E : public ::testing::TestWithParam<std::string> {};

TEST_P(UnauthenticatedE2E, BulkBothWays) {
  const std::string method = GetParam();
  TempDir dir;
  auto peer = std::make_shared<BulkPeer>();
  auto orport = bulkOrPort(peer);
  ASSERT_TRUE(orport);
  auto server = startServer(method, dir.sub("bridge"), (*orport)->addr());
  ASSERT_TRUE(server) << server.error().text();
  auto client = startClient(method, dir.sub("client"));
  ASSERT_TRUE(client) << client.error().text();

  // The SOCKS target is the bridge's transport address, not a final destination; the server
  // process passes the stream on to orport, where BulkPeer checks it.
  auto s = socks5Connect(client->addr, server->addr);
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_EQ(s->reply, 0);
  bulkThrough(s->conn, *peer);
}

// Applies to every TEST_P of this fixture, including the one below. The lambda puts the method
// name in the test name in place of an index.
INSTANTIATE_TEST_SUITE_P(Methods, UnauthenticatedE2E, ::testing::Values("zarn2", "zarn3"),
                         [](const auto& info) { return info.param; });

// Neither program's threads grow with carried connections: both ends run them on the loops.
TEST_P(UnauthenticatedE2E, CarriedConnectionsRunOnTheLoopsAtBothEnds) {
  const std::string method = GetParam();
  TempDir dir;
  auto orport = OrPort::echo();
  ASSERT_TRUE(orport);
  auto server = startServer(method, dir.sub("bridge"), (*orport)->addr());
  ASSERT_TRUE(server) << server.error().text();
  auto client = startClient(method, dir.sub("client"));
  ASSERT_TRUE(client) << client.error().text();
  constexpr int kConns = 300;
  std::vector<ConnPtr> conns;
  for (int i = 0; i < kConns; ++i) {
    auto s = socks5Connect(client->addr, server->addr);
    ASSERT_TRUE(s && s->reply == 0) << "connection " << i;
    conns.push_back(s->conn);
  }
  for (const auto& c : conns) expectPing(c);
  const auto bound = static_cast<std::size_t>(usableCores() + 8);
  EXPECT_LE(threadCount(client->child->pid()), bound) << "client, " << kConns << " connections";
  EXPECT_LE(threadCount(server->child->pid()), bound) << "bridge, " << kConns << " connections";
  for (const auto& c : conns) (void)c->close();
}

// A peer that sends garbage loses only its own connection; the bridge keeps serving.
TEST_P(UnauthenticatedE2E, GarbageFailsOnlyItsConnection) {
  const std::string method = GetParam();
  TempDir dir;
  auto orport = OrPort::echo();
  ASSERT_TRUE(orport);
  auto server = startServer(method, dir.sub("bridge"), (*orport)->addr());
  ASSERT_TRUE(server) << server.error().text();
  auto client = startClient(method, dir.sub("client"));
  ASSERT_TRUE(client);

  for (int round = 0; round < 3; ++round) {
    auto raw = platform::net::dial("tcp", server->addr, base::deadlineIn(5s));
    ASSERT_TRUE(raw);
    // Enough for either handshake to reach its checks, none of them valid.
    Bytes junk(20000);
    platform::crypto::randomBytes(junk);
    (void)(*raw)->write(junk);
    // The deadline tells the outcomes apart: a bridge that drops the connection ends the reads
    // with another error, while one that keeps it open and silent ends them with a timeout.
    ASSERT_TRUE((*raw)->setReadDeadline(base::deadlineIn(40s)));
    Bytes buf(65536);
    // Starts as a success so that the loop is entered; it then stops at the first failed read, or
    // after 100 reads if data keeps coming, which fails the assertion below.
    base::Result<std::size_t> r = std::size_t{0};
    for (int i = 0; i < 100 && r; ++i) r = (*raw)->read(buf);  // the bridge's own hello first
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().isTimeout()) << "the bridge kept a bad connection open";
  }
  // The same server process that received the junk has to relay a new connection through the echo
  // daemon.
  auto s = socks5Connect(client->addr, server->addr);
  ASSERT_TRUE(s && s->reply == 0);
  ASSERT_TRUE(s->conn->write(base::asBytes("still here")));
  // Ten bytes, the length of "still here"; readFull needs the exact size.
  Bytes back(10);
  ASSERT_TRUE(platform::net::readFull(*s->conn, back));
  EXPECT_EQ(base::asText(back), "still here");
}

TEST(Zarn2E2E, SharedSecretIsRefused) {
  TempDir dir;
  auto client = startClient("zarn2", dir.sub("client"));
  ASSERT_TRUE(client);
  auto s = socks5Connect(client->addr, "127.0.0.1:9", "shared-secret=abc");
  ASSERT_TRUE(s) << s.error().text();
  // The refusal shows up in the SOCKS reply code, while socks5Connect itself still succeeds.
  EXPECT_NE(s->reply, 0);
}

base::Result<Proc> startDrovikBridge(const platform::net::TcpAddr& orport) {
  Proc p;
  p.child = TRY(Child::start({.program = bin("drovik-bridge"),
                              .args = {"--listen", "127.0.0.1:0", "--forward", orport.toString(),
                                       "--password", kPassword}}));
  auto line = TRY(p.child->waitFor("LISTEN"));
  if (line.args.empty()) return base::fail("bad line: " + line.raw);
  p.addr = line.args[0];
  return p;
}

// A missing file gives a null JSON value, on which contains() is false, so callers fail an
// assertion; text that is not JSON makes parse throw.
nlohmann::json ticketFile(const std::string& stateDir) {
  auto text = platform::fs::readFile(stateDir + "/" + ::zarn4::transports::drovik::kTicketFileName);
  return text ? nlohmann::json::parse(*text) : nlohmann::json();
}

TEST(DrovikE2E, BulkThenTicketedConnection) {
  TempDir dir;
  // Both connections report to this one peer, one after the other.
  auto peer = std::make_shared<BulkPeer>();
  auto orport = bulkOrPort(peer);
  ASSERT_TRUE(orport);
  auto bridge = startDrovikBridge((*orport)->addr());
  ASSERT_TRUE(bridge) << bridge.error().text();
  std::string state = dir.sub("client");
  auto client = startClient("drovik", state);
  ASSERT_TRUE(client) << client.error().text();
  std::string args = std::string("password=") + kPassword;

  // First connection: UniformDH; the bridge hands out a ticket.
  auto s1 = socks5Connect(client->addr, bridge->addr, args);
  ASSERT_TRUE(s1) << s1.error().text();
  ASSERT_EQ(s1->reply, 0);
  bulkThrough(s1->conn, *peer);
  // Read before the second connection, which changes the entry. Entries are keyed by the bridge's
  // address.
  auto t1 = ticketFile(state);
  ASSERT_TRUE(t1.contains(bridge->addr)) << t1.dump();
  (void)s1->conn->close();

  // Second connection: the ticket is spent and replaced by the one this connection gets.
  auto s2 = socks5Connect(client->addr, bridge->addr, args);
  ASSERT_TRUE(s2) << s2.error().text();
  ASSERT_EQ(s2->reply, 0);
  bulkThrough(s2->conn, *peer);
  auto t2 = ticketFile(state);
  ASSERT_TRUE(t2.contains(bridge->addr));
  // A different key-ticket shows that the stored entry was replaced and not merely left in place.
  EXPECT_NE(t2[bridge->addr]["key-ticket"], t1[bridge->addr]["key-ticket"]);
  EXPECT_EQ(bridge->child->stderrText(), "") << "the bridge refused something";
}

TEST(DrovikE2E, ArgumentErrorsAndBadTicketFile) {
  TempDir dir;
  auto client = startClient("drovik", dir.sub("client"));
  ASSERT_TRUE(client);
  // No password at all, then 8 base32 characters, which decode to 5 bytes where kPassword has 20,
  // then characters outside the base32 alphabet.
  for (const char* args : {"", "password=AEBAGBAF", "password=%%%"}) {
    auto s = socks5Connect(client->addr, "127.0.0.1:9", args);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_NE(s->reply, 0) << args;
  }

  // Malformed JSON in the ticket file keeps the method from starting.
  std::string bad = dir.sub("bad");
  // Written before the program starts, since the file has to be there when the method is set up.
  ASSERT_TRUE(platform::fs::writeFileAtomic(bad + "/drovik_tickets.json", "{not json"));
  // (the host reports only this; the loader's own text is checked in the unit tests)
  auto child = Child::start({.program = bin("zarn4proxy"),
                             .env = testbed::kelvo::clientEnv("drovik", bad)});
  ASSERT_TRUE(child);
  // startClient would wait for a CMETHOD line, so this case starts the program directly and waits
  // for the error line.
  auto line = (*child)->waitFor("CMETHOD-ERROR drovik");
  ASSERT_TRUE(line) << line.error().text();
  EXPECT_EQ(line->raw, "CMETHOD-ERROR drovik failed to get ClientFactory");
}

// The client's threads do not grow with carried drovik connections, with tickets (spent and
// stored) and UniformDH mixed: the handshakes and packets run on its loops.
TEST(DrovikE2E, CarriedConnectionsRunOnTheLoops) {
  TempDir dir;
  auto orport = OrPort::echo();
  ASSERT_TRUE(orport);
  auto bridge = startDrovikBridge((*orport)->addr());
  ASSERT_TRUE(bridge) << bridge.error().text();
  auto client = startClient("drovik", dir.sub("client"));
  ASSERT_TRUE(client) << client.error().text();
  const std::string args = std::string("password=") + kPassword;
  constexpr int kConns = 300;
  std::vector<ConnPtr> conns;
  for (int i = 0; i < kConns; ++i) {
    auto s = socks5Connect(client->addr, bridge->addr, args);
    ASSERT_TRUE(s && s->reply == 0) << "connection " << i;
    // An echo each, so that the ticket of one connection is stored before the next is dialled.
    expectPing(s->conn);
    conns.push_back(s->conn);
  }
  const auto bound = static_cast<std::size_t>(usableCores() + 8);
  EXPECT_LE(threadCount(client->child->pid()), bound) << "client, " << kConns << " connections";
  for (const auto& c : conns) (void)c->close();
  EXPECT_EQ(bridge->child->stderrText(), "") << "the bridge refused something";
}

// One side sends as fast as it can towards the other, which reads nothing: what the client
// holds for each drovik connection is bounded by its buffers, not by what is sent.
TEST(DrovikE2E, FloodTowardsAPeerThatDoesNotReadStaysBounded) {
  struct Case {
    const char* name;
    bool towardsClient;
  } cases[] = {{"SOCKS clients towards a daemon", false}, {"the daemon towards SOCKS clients", true}};
  constexpr int kFlooders = 8;
  // A relay buffer, a burst laid out and a segment being decoded, with the allocator's slack.
  constexpr std::size_t kPerConnKiB = 1024;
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
      (void)release.waitFor(60s);  // open while the client is measured
    })
                                  : OrPort::start();  // accepts and never reads
    ASSERT_TRUE(orport);
    auto bridge = startDrovikBridge((*orport)->addr());
    ASSERT_TRUE(bridge) << bridge.error().text();
    auto client = startClient("drovik", dir.sub("client"));
    ASSERT_TRUE(client) << client.error().text();
    const long before = testbed::kelvo::residentKiB(client->child->pid());
    std::vector<ConnPtr> conns;
    for (int i = 0; i < kFlooders; ++i) {
      auto s = socks5Connect(client->addr, bridge->addr, std::string("password=") + kPassword);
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
    const long after = testbed::kelvo::residentKiB(client->child->pid());
    release.set();
    for (std::size_t n : sent) EXPECT_LT(n, std::size_t{4096} << 16) << "the flood met no back-pressure";
    EXPECT_LT(after, before + static_cast<long>(kFlooders * kPerConnKiB) + 4096) << before << " KiB -> " << after << " KiB";
    for (const auto& conn : conns) (void)conn->close();
  }
}

// Writes data, ends the sending side and reads the echo until the stream ends.
void echoAfterHalfClose(const ConnPtr& conn, std::size_t size) {
  Bytes data(size);
  platform::crypto::randomBytes(data);
  // Writing on a second thread lets the echo be drained meanwhile; otherwise a large payload could
  // fill the buffers along the path and stall. An ASSERT in here leaves only the lambda.
  base::Thread w = base::spawn([&] {
    ASSERT_TRUE(conn->write(data));
    ASSERT_TRUE(conn->closeWrite());
  }).value();
  Bytes got, buf(65536);
  // Set once, so the 60 seconds cover the whole echo and not each read.
  ASSERT_TRUE(conn->setReadDeadline(base::deadlineIn(60s)));
  for (;;) {
    auto n = conn->read(buf);
    if (!n) {
      // Only a clean end of stream is accepted; a timeout or reset is reported here, and the loop
      // still ends so that the writer is joined.
      EXPECT_TRUE(n.error().isEof()) << n.error().text();
      break;
    }
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  w.join();
  // Comparing sizes first shows how much of a cut-off echo arrived; the content check is a plain
  // boolean, so gtest does not print megabytes of data.
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

// A SOCKS client that ends its sending side still gets every byte of the answer, through
// both sides of the host and every transport (drovik's far side is the test bridge).
class HalfCloseE2E : public ::testing::TestWithParam<std::string> {};

TEST_P(HalfCloseE2E, EchoArrivesWholeAfterTheClientEndsItsSide) {
  const std::string method = GetParam();
  TempDir dir;
  auto orport = OrPort::echo();
  ASSERT_TRUE(orport);
  std::string bridgeAddr, args;
  // Takes over the child from whichever branch ran, because b ends with its branch and the bridge
  // is needed until the test is over.
  std::unique_ptr<Child> bridge;
  if (method == "zarn4") {
    auto b = startBridge(dir.sub("bridge"), {{"KELVO_PT_ORPORT", (*orport)->addr().toString()}});
    ASSERT_TRUE(b) << b.error().text();
    bridgeAddr = b->addr;
    args = b->clientArgs();
    bridge = std::move(b->child);
  } else if (method == "drovik") {
    auto b = startDrovikBridge((*orport)->addr());
    ASSERT_TRUE(b) << b.error().text();
    bridgeAddr = b->addr;
    args = std::string("password=") + kPassword;
    bridge = std::move(b->child);
  } else {
    // zarn2 and zarn3 come here; they need no client arguments, so args stays empty.
    auto b = startServer(method, dir.sub("bridge"), (*orport)->addr());
    ASSERT_TRUE(b) << b.error().text();
    bridgeAddr = b->addr;
    bridge = std::move(b->child);
  }
  auto client = startClient(method, dir.sub("client"));
  ASSERT_TRUE(client) << client.error().text();
  // Each size gets a new connection through the same two processes, from 1000 bytes, where the end
  // follows almost at once, up to 8 MiB.
  for (std::size_t size : {std::size_t{1000}, std::size_t{1} << 20, std::size_t{8} << 20}) {
    SCOPED_TRACE(size);
    auto s = socks5Connect(client->addr, bridgeAddr, args);
    ASSERT_TRUE(s) << s.error().text();
    ASSERT_EQ(s->reply, 0);
    echoAfterHalfClose(s->conn, size);
  }
}

// These names also choose the branch in the test body, and any name other than zarn4 or drovik
// goes to startServer.
INSTANTIATE_TEST_SUITE_P(Methods, HalfCloseE2E, ::testing::Values("zarn4", "zarn3", "zarn2", "drovik"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace e2e::legacy
