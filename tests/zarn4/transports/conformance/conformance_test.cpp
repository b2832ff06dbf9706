// Every obfuscating transport's connection, client and server end, against the Conn suite.

#include "tests/support/conn_conformance.hpp"

#include <stdlib.h>

#include <filesystem>

#include "platform/encoding/encoding.hpp"
#include "platform/exec/relay.hpp"
#include "platform/net/pipe.hpp"
#include "platform/net/tcp.hpp"
#include "testbed/drovik/bridge.hpp"
#include "tests/support/loop_wire.hpp"
#include "zarn4/transports/drovik/drovik.hpp"
#include "zarn4/transports/zarn2/zarn2.hpp"
#include "zarn4/transports/zarn3/zarn3.hpp"
#include "zarn4/transports/zarn4/zarn4.hpp"

namespace {

using conn_conformance::Pair;
using conn_conformance::Subject;
using platform::net::ConnPtr;
namespace tr = zarn4::transports;

std::string tempDir() {
  char tmpl[] = "/tmp/conn-conformance-XXXXXX";
  return mkdtemp(tmpl) ? tmpl : "";
}

// Dials through the client factory over loopback TCP while `serve` runs the server side on
// the accepted end.
base::Result<Pair> dialPair(tr::ClientFactory& cf, const pt::Args& args,
                            std::function<base::Result<ConnPtr>(ConnPtr)> serve) {
  auto parsed = TRY(cf.ParseArgs(args));
  auto ln = TRY(platform::net::listen("tcp", "127.0.0.1:0"));
  base::Result<ConnPtr> server = base::fail("not run");
  base::Thread t = base::spawn([&] {
    auto c = ln->accept();
    if (!c) {
      server = base::fail(c.error());
      return;
    }
    server = serve(*c);
    if (!server) (void)(*c)->close();
  }).value();
  auto client = cf.Dial("tcp", ln->addr().text, [](const std::string& n, const std::string& a) {
    return platform::net::dial(n, a);
  }, parsed);
  if (!client) (void)ln->close();  // unblocks the accept
  t.join();
  (void)ln->close();
  if (!client) return base::fail(client.error());
  if (!server) {
    (void)(*client)->close();
    return base::fail(server.error());
  }
  return Pair{*client, *server, {}};
}

// The methods whose server side is ours: one factory pair, arguments as the bridge publishes.
base::Result<Pair> viaFactories(tr::TransportPtr t, std::optional<pt::Args> serverOptions) {
  std::string dir = tempDir();
  auto sf = TRY(t->ServerFactory(dir, serverOptions));
  auto cf = TRY(t->ClientFactory(dir));
  pt::Args args = sf->Args().value_or(pt::Args{});
  auto p = dialPair(*cf, args, [sf](ConnPtr c) { return sf->WrapConn(std::move(c)); });
  // Factories hold nothing the connections need once the handshakes are done.
  std::filesystem::remove_all(dir);
  return p;
}

// Both ends on the loops: the factory's handshake on the bridge's end, clientHandshake on
// the client's.
using ClientHandshake = platform::exec::Task<base::Result<platform::exec::AsyncConnPtr>> (*)(
    platform::exec::AsyncConnPtr, base::Duration);
base::Result<Pair> onLoops(tr::TransportPtr t, ClientHandshake clientHandshake, base::Duration timeout) {
  auto sf = TRY(t->ServerFactory("", std::nullopt));
  auto e = loop_wire::tcpEnds(true, true);
  auto server = loop_wire::Pending::onLoop(e.asyncBridge->loop(), sf->WrapConnAsync(e.asyncBridge));
  auto client = loop_wire::Pending::onLoop(e.asyncClient->loop(), clientHandshake(e.asyncClient, timeout));
  auto c = client.get();
  auto s = server.get();
  if (!s) (void)e.asyncBridge->close();
  if (!c || !s) {
    if (c) (void)(*c)->close();
    if (s) (void)(*s)->close();
    return base::fail(c ? s.error() : c.error());
  }
  return Pair{*c, *s, {}};
}

pt::Args iatMode(int mode) {
  pt::Args a;
  a.Add("iat-mode", std::to_string(mode));
  return a;
}

const Subject kSubjects[] = {
    // Read deadlines only; any read error, a timeout too, ends the connection, since the
    // frame decoder cannot tell how far the peer got.
    {.name = "Zarn4",
     .make = [] { return viaFactories(std::make_shared<tr::zarn4::Transport>(), iatMode(0)); },
     .writeDeadline = false,
     .survivesReadTimeout = false,
     .deadlineBeatsBufferedData = false},
    {.name = "Zarn4Iat",
     .make = [] { return viaFactories(std::make_shared<tr::zarn4::Transport>(), iatMode(1)); },
     .writeDeadline = false,
     .survivesReadTimeout = false,
     .deadlineBeatsBufferedData = false},
    // The first read looks for the peer's magic; a timeout there ends the connection.
    {.name = "Zarn3",
     .make = [] { return viaFactories(tr::zarn3::newTransport(), {}); },
     .survivesReadTimeout = false,
     .deadlineBeatsBufferedData = false},
    {.name = "Zarn2",
     .make = [] { return viaFactories(tr::zarn2::newTransport(), {}); }},
    // The same two on the executor's loops.
    {.name = "Zarn3Loops",
     .make = [] { return onLoops(tr::zarn3::newTransport(), tr::zarn3::clientHandshakeAsync, tr::zarn3::kHandshakeTimeout); },
     .survivesReadTimeout = false,
     .deadlineBeatsBufferedData = false},
    {.name = "Zarn2Loops",
     .make = [] { return onLoops(tr::zarn2::newTransport(), tr::zarn2::clientHandshakeAsync, tr::zarn2::kHandshakeTimeout); }},
    // No deadlines at all.
    {.name = "Drovik",
     .make = []() -> base::Result<Pair> {
       tr::drovik::SharedSecret kB;
       kB.fill(7);
       auto bridge = std::make_shared<testbed::drovik::Bridge>(testbed::drovik::BridgeOptions{.kB = kB});
       std::string dir = tempDir();
       auto cf = TRY(tr::drovik::newTransport()->ClientFactory(dir));
       pt::Args args;
       args.Add("password", platform::encoding::base32Encode(kB));
       auto p = dialPair(*cf, args, [bridge](ConnPtr c) -> base::Result<ConnPtr> {
         return ConnPtr(TRY(bridge->accept(std::move(c), std::chrono::seconds(10))));
       });
       std::filesystem::remove_all(dir);
       return p;
     },
     .readDeadline = false,
     .writeDeadline = false},
    // The client's side on the loops, as the host runs it.
    {.name = "DrovikLoops",
     .make = []() -> base::Result<Pair> {
       tr::drovik::SharedSecret kB;
       kB.fill(7);
       testbed::drovik::Bridge bridge({.kB = kB});
       std::string dir = tempDir();
       auto cf = TRY(tr::drovik::newTransport()->ClientFactory(dir));
       pt::Args args;
       args.Add("password", platform::encoding::base32Encode(kB));
       auto parsed = TRY(cf->ParseArgs(args));
       auto e = loop_wire::tcpEnds(true, false);
       auto client = loop_wire::Pending::onLoop(e.asyncClient->loop(), parsed->handshakeAsync(e.asyncClient));
       auto s = bridge.accept(e.bridge, std::chrono::seconds(10));
       auto c = client.get();
       std::filesystem::remove_all(dir);
       if (!s) (void)e.bridge->close();
       if (!c || !s) {
         if (c) (void)(*c)->close();
         return base::fail(c ? s.error() : c.error());
       }
       return Pair{*c, ConnPtr(*s), {}};
     },
     .readDeadline = false,
     .writeDeadline = false},
};

// The daemon of the host's path: takes one connection and echoes it until its end, which it
// passes on.
class EchoDaemon {
 public:
  EchoDaemon()
      : ln_(platform::net::listen("tcp", "127.0.0.1:0").value()), thread_(base::spawn([this] {
          auto c = ln_->accept();
          if (!c) return;
          base::Bytes buf(65536);
          for (;;) {
            auto n = (*c)->read(buf);
            if (!n || !(*c)->write(base::ByteSpan(buf).first(*n))) break;
          }
          (void)(*c)->closeWrite();
        }).value()) {}
  ~EchoDaemon() {
    (void)ln_->close();
    thread_.join();
  }
  platform::net::TcpAddr addr() const { return platform::net::parseTcpAddr(ln_->addr().text).value(); }

 private:
  platform::net::ListenerPtr ln_;
  base::Thread thread_;
};

// The host's path on the loops: the bridge's handshake, then its result relayed to the
// daemon. Resolves to the relay's outcome.
template <class C>
platform::exec::Task<base::Status> handshakeThenRelay(platform::exec::Task<base::Result<C>> handshake,
                                                      platform::net::TcpAddr daemon) {
  auto srv = co_await std::move(handshake);
  CO_TRY(srv);
  auto d = co_await platform::exec::dialTcp(daemon);
  CO_TRY(d);
  co_return co_await platform::exec::relay(*srv, *d);
}

// Writes n random bytes, ends the sending side and expects them all back, then the end.
void echoAfterHalfClose(platform::net::Conn& c, std::size_t n) {
  base::Bytes data(n);
  platform::crypto::randomBytes(data);
  base::Thread w = base::spawn([&] {
    EXPECT_TRUE(c.write(data));
    EXPECT_TRUE(c.closeWrite());
  }).value();
  base::Bytes got(n);
  EXPECT_TRUE(platform::net::readFull(c, got));
  EXPECT_TRUE(got == data) << "the echo differs";
  std::uint8_t one;
  auto end = c.read(base::MutByteSpan(&one, 1));
  if (end) {
    ADD_FAILURE() << "bytes after the echo";
  } else {
    EXPECT_TRUE(end.error().isEof()) << end.error().text();
  }
  w.join();
}

// The host's path for the bridges on the loops: the factory's handshake on the accepted end,
// then a relay to the daemon, which echoes. The threaded client ends its side and gets every
// byte back, through the relay's bulk reads.
TEST(TransportSetup, BridgeOnTheLoopsRelaysAsTheHostDoes) {
  for (auto t : {tr::zarn3::newTransport(), tr::zarn2::newTransport()}) {
    SCOPED_TRACE(t->Name());
    auto sf = t->ServerFactory("", std::nullopt);
    ASSERT_TRUE(sf && (*sf)->wrapsAsync());
    auto cf = t->ClientFactory("").value();
    auto e = loop_wire::tcpEnds(false, true);
    EchoDaemon daemon;
    loop_wire::Spawned<base::Status> relayed(e.asyncBridge->loop(),
                                             handshakeThenRelay((*sf)->WrapConnAsync(e.asyncBridge), daemon.addr()));
    auto client = cf->Dial("tcp", "bridge", [&](const std::string&, const std::string&) {
      return base::Result<ConnPtr>(e.client);
    }, cf->ParseArgs({}).value());
    ASSERT_TRUE(client) << client.error().text();
    echoAfterHalfClose(**client, 3 << 20);
    EXPECT_TRUE(relayed.get()) << "the relay ended with an error";
  }
}

// A Dial that fails after opening its connection closes it: here the peer hangs up at once, so
// every handshake fails, and the dialled end must then be closed (not just at eof).
TEST(TransportSetup, FailedDialClosesWhatItDialled) {
  struct Method {
    const char* name;
    tr::TransportPtr t;
    pt::Args args;
  };
  pt::Args drovikArgs;
  drovikArgs.Add("password", platform::encoding::base32Encode(tr::drovik::SharedSecret{}));
  std::string dir = tempDir();
  auto zarn4Server = std::make_shared<tr::zarn4::Transport>()->ServerFactory(dir, iatMode(0));
  ASSERT_TRUE(zarn4Server);
  const Method methods[] = {
      {"zarn4", std::make_shared<tr::zarn4::Transport>(), *(*zarn4Server)->Args()},
      {"zarn3", tr::zarn3::newTransport(), {}},
      {"zarn2", tr::zarn2::newTransport(), {}},
      {"drovik", tr::drovik::newTransport(), drovikArgs},
  };
  for (const auto& m : methods) {
    auto cf = m.t->ClientFactory(dir);
    ASSERT_TRUE(cf) << m.name;
    auto parsed = (*cf)->ParseArgs(m.args);
    ASSERT_TRUE(parsed) << m.name << ": " << parsed.error().text();
    ConnPtr dialled;
    auto c = (*cf)->Dial("tcp", "bridge", [&](const std::string&, const std::string&) {
      auto [a, b] = platform::net::pipe();
      (void)b->close();
      dialled = a;
      return base::Result<ConnPtr>(a);
    }, *parsed);
    ASSERT_FALSE(c) << m.name;
    ASSERT_TRUE(dialled) << m.name;
    std::uint8_t buf[1];
    auto r = dialled->read(buf);
    ASSERT_FALSE(r) << m.name;
    EXPECT_TRUE(r.error().is(base::ErrorKind::closed)) << m.name << ": " << r.error().text();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Transports, ConnConformance, testing::ValuesIn(kSubjects),
                         conn_conformance::subjectName);
