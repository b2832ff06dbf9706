#include "zarn4/transports/zarn4/async_conn.hpp"

#include <optional>

#include <gtest/gtest.h>

#include "base/sync.hpp"
#include "base/thread.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/exec/relay.hpp"
#include "platform/exec/wait.hpp"
#include "platform/net/pipe.hpp"
#include "platform/net/tcp.hpp"
#include "tests/support/loop_wire.hpp"
#include "tests/zarn4/transports/zarn4/factories.hpp"

namespace zarn4::transports::zarn4 {
namespace {

using namespace std::chrono_literals;
using base::Bytes;
using base::ByteSpan;
using platform::exec::AsyncConnPtr;
using platform::exec::Executor;
using platform::exec::Loop;
using platform::exec::Task;
using platform::net::ConnPtr;

using loop_wire::kLimit;
using loop_wire::Spawned;
using loop_wire::tcpWire;
using loop_wire::threadCount;
using loop_wire::Wire;

Bytes randomBytes(std::size_t n) {
  Bytes b(n);
  platform::crypto::randomBytes(b);
  return b;
}

// n bytes from client to server and n + 7 back, both at once: the same bytes arrive.
void expectBothWays(const ConnPtr& client, const ConnPtr& server, std::size_t n) {
  Bytes up = randomBytes(n), down = randomBytes(n + 7);
  auto pump = [](const ConnPtr& to, const Bytes& data) {
    for (std::size_t off = 0; off < data.size(); off += 100000) {
      ASSERT_TRUE(to->write(ByteSpan(data).subspan(off, std::min<std::size_t>(100000, data.size() - off))));
    }
  };
  Bytes gotUp(up.size()), gotDown(down.size());
  base::Thread t1 = base::spawn([&] { pump(client, up); }).value();
  base::Thread t2 = base::spawn([&] { pump(server, down); }).value();
  base::Thread t3 = base::spawn([&] { EXPECT_TRUE(platform::net::readFull(*server, gotUp)); }).value();
  EXPECT_TRUE(platform::net::readFull(*client, gotDown));
  t1.join();
  t2.join();
  t3.join();
  EXPECT_EQ(platform::crypto::sha256(gotUp), platform::crypto::sha256(up));
  EXPECT_EQ(platform::crypto::sha256(gotDown), platform::crypto::sha256(down));
}

class AsyncBridgeTest : public FactoryTest {
 protected:
  transports::ParsedArgsPtr argsFor(ServerFactory& sf, int iatMode) {
    pt::Args a;
    a.Add("cert", *sf.Args()->Get("cert"));
    a.Add("iat-mode", std::to_string(iatMode));
    return clientFactory()->ParseArgs(a).value();
  }
};

// The client of the threads (the one the client side runs) against the bridge of the loops.
TEST_F(AsyncBridgeTest, CarriesDataBothWaysInEveryIatMode) {
  for (int mode : {0, 1, 2}) {
    SCOPED_TRACE(mode);
    auto sf = serverFactory(mode);
    Wire w = tcpWire();
    Spawned<base::Result<AsyncConnPtr>> wrapped(w.bridge->loop(), sf->WrapConnAsync(w.bridge));
    auto client = clientFactory()->Dial(
        "tcp", "bridge", [&](const std::string&, const std::string&) { return base::Result<ConnPtr>(w.client); },
        argsFor(*sf, mode));
    ASSERT_TRUE(client) << client.error().text();
    ASSERT_TRUE(wrapped.done.waitFor(kLimit));
    ASSERT_TRUE(*wrapped.out) << wrapped.out->error().text();
    ConnPtr server = platform::exec::blocking(**wrapped.out);

    expectBothWays(*client, server, mode == 0 ? 4 << 20 : 48 << 10);
    // The seed frame reached the client: it pads with the bridge's distribution.
    common::probdist::WeightedDist bridgeDist(sf->context().lenSeed, 0, 1448, false);
    EXPECT_EQ(static_cast<Zarn4Conn&>(**client).lenDist().tables(), bridgeDist.tables());
    EXPECT_EQ((**wrapped.out)->setWriteDeadline(base::deadlineIn(1s)).error().errnum(), EOPNOTSUPP);

    (void)(*client)->close();
    Bytes one(1);
    auto r = server->read(one);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().isEof()) << r.error().text();
  }
}

platform::exec::Task<base::Result<AsyncConnPtr>> dialAndHandshake(std::string addr, transports::ParsedArgsPtr args) {
  auto c = co_await platform::exec::dial("tcp", addr);
  CO_TRY(c);
  co_return co_await args->handshakeAsync(*c);
}

// The client of the loops against the bridge of the threads and the bridge of the loops: the
// same bytes arrive, and the bridge's seed frame reaches the client, in every iat mode.
TEST_F(AsyncBridgeTest, TheLoopClientCarriesDataToEitherBridgeInEveryIatMode) {
  for (bool loopBridge : {false, true}) {
    for (int mode : {0, 1, 2}) {
      SCOPED_TRACE(std::string(loopBridge ? "loop" : "threaded") + " bridge, iat-mode " + std::to_string(mode));
      auto sf = serverFactory(mode);
      auto args = argsFor(*sf, mode);
      ASSERT_TRUE(args->handshakesAsync());
      base::Result<ConnPtr> server = base::fail("not accepted");
      base::Thread bridge;
      std::string addr;
      if (loopBridge) {
        Loop& loop = Executor::get().next();
        auto ln = platform::exec::listen("tcp", "127.0.0.1:0", loop).value();
        addr = ln->addr().text;
        bridge = base::spawn([&, ln] {
          auto c = platform::exec::runAndWait(loop, ln->accept());
          (void)ln->close();
          if (!c) return void(server = base::fail(c.error()));
          auto w = platform::exec::runAndWait((*c)->loop(), sf->WrapConnAsync(*c));
          if (w) server = platform::exec::blocking(*w);
          else server = base::fail(w.error());
        }).value();
      } else {
        auto ln = platform::net::listen("tcp", "127.0.0.1:0").value();
        addr = ln->addr().text;
        bridge = base::spawn([&, ln] {
          auto c = ln->accept();
          (void)ln->close();
          if (!c) return void(server = base::fail(c.error()));
          server = sf->WrapConn(*c);
        }).value();
      }
      auto client = platform::exec::runAndWait(Executor::get().next(), dialAndHandshake(addr, args));
      bridge.join();
      ASSERT_TRUE(client) << client.error().text();
      ASSERT_TRUE(server) << server.error().text();
      ConnPtr c = platform::exec::blocking(*client);

      expectBothWays(c, *server, mode == 0 ? 4 << 20 : 48 << 10);
      common::probdist::WeightedDist bridgeDist(sf->context().lenSeed, 0, 1448, false);
      EXPECT_EQ(static_cast<AsyncZarn4Conn&>(**client).lenDist().tables(), bridgeDist.tables());

      (void)c->close();
      Bytes one(1);
      auto r = (*server)->read(one);
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().isEof()) << r.error().text();
    }
  }
}

// A bridge that answers nothing, or garbage, fails the loop client's handshake and closes its
// connection; the deadline is the client's own 60 s, so the silent one is cut short here.
TEST_F(AsyncBridgeTest, TheLoopClientsHandshakeFailsOnGarbageAndSilence) {
  auto sf = serverFactory(0);
  auto args = argsFor(*sf, 0);
  struct Case {
    const char* name;
    Bytes answer;  // empty: the bridge closes after reading the client's message
  } cases[] = {{"garbage", randomBytes(9000)}, {"closed", {}}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto ln = platform::net::listen("tcp", "127.0.0.1:0").value();
    base::Thread bridge = base::spawn([&, ln] {
      auto c = ln->accept();
      if (!c) return;
      Bytes hello(100);
      (void)(*c)->read(hello);
      if (!k.answer.empty()) (void)(*c)->write(k.answer);
      Bytes rest(1 << 16);
      (void)(*c)->setReadDeadline(base::deadlineIn(kLimit));
      if (k.answer.empty()) (void)(*c)->close();
      while ((*c)->read(rest)) {
      }
      (void)(*c)->close();
    }).value();
    auto client = platform::exec::runAndWait(Executor::get().next(), dialAndHandshake(ln->addr().text, args));
    EXPECT_FALSE(client);
    bridge.join();  // the client closed its end, or the bridge would still be reading
    (void)ln->close();
  }
}

// Probers hold no thread while the bridge stays silent, and each learns nothing until the close.
TEST_F(AsyncBridgeTest, FailedHandshakesWaitSilentlyOnTheLoopsUntilTheCloseDelay) {
  auto sf = serverFactory(0);
  const auto& ctx = sf->context();
  // A client hello the replay filter has seen: captured from a real handshake.
  Bytes hello;
  {
    auto [a, b] = platform::net::pipe(1 << 16);
    base::Thread t = base::spawn([&, b = b] { (void)sf->WrapConn(b); }).value();
    struct Capture : platform::net::ConnWrapper {
      using ConnWrapper::ConnWrapper;
      Bytes first;
      base::Status write(ByteSpan b) override {
        if (first.empty()) first.assign(b.begin(), b.end());
        return inner_->write(b);
      }
    };
    auto cap = std::make_shared<Capture>(a);
    ASSERT_TRUE(clientFactory()->Dial(
        "tcp", "b", [&](const std::string&, const std::string&) { return base::Result<ConnPtr>(cap); },
        argsFor(*sf, 0)));
    t.join();
    hello = cap->first;
  }
  struct Case {
    std::string name;
    Bytes send;
    std::string err;
  };
  const Case cases[] = {
      {"garbage beyond the handshake's limit", randomBytes(9000), "handshake: Failed to find M_[C,S]"},
      {"replayed hello", hello, "handshake: Replay detected"},
  };
  // The loops and workers start with the executor's first use; count from after that.
  (void)Executor::get();
  const int threadsBefore = threadCount();
  constexpr int kProbers = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto now = base::Clock::now();
    // Accepted long enough ago that the silence ends in about half a second.
    const auto acceptedAt = now - std::chrono::seconds(30 + ctx.closeDelay) + 500ms;
    std::vector<Wire> wires;
    std::vector<std::unique_ptr<Spawned<base::Result<std::shared_ptr<AsyncZarn4Conn>>>>> servers;
    for (int i = 0; i < kProbers; ++i) {
      wires.push_back(tcpWire());
      servers.push_back(std::make_unique<Spawned<base::Result<std::shared_ptr<AsyncZarn4Conn>>>>(
          wires.back().bridge->loop(), AsyncZarn4Conn::server(wires.back().bridge, ctx, acceptedAt)));
      ASSERT_TRUE(wires.back().client->write(c.send));
    }
    EXPECT_LE(threadCount(), threadsBefore) << "the silent wait took threads";
    for (int i = 0; i < kProbers; ++i) {
      Bytes buf(100);
      auto got = wires[i].client->read(buf);
      ASSERT_FALSE(got) << "the bridge answered a failed handshake";
      EXPECT_TRUE(got.error().isEof()) << got.error().text();
      ASSERT_TRUE(servers[i]->done.waitFor(kLimit));
      ASSERT_FALSE(*servers[i]->out);
      EXPECT_EQ(servers[i]->out->error().text(), c.err);
    }
    EXPECT_GE(base::Clock::now() - now, 450ms);
  }
}

// What a client's writes put on the wire, one entry per write.
std::vector<Bytes> bursts(ByteSpan keySeed, const std::vector<std::string>& writes) {
  auto [a, b] = platform::net::pipe(1 << 20);
  auto c = Zarn4Conn::established(a, false, 0, common::drbg::Seed{}, false, keySeed);
  std::vector<Bytes> out;
  for (const auto& w : writes) {
    EXPECT_TRUE(c->write(base::asBytes(w)));
    Bytes buf(1 << 16);
    auto n = b->read(buf);
    EXPECT_TRUE(n);
    buf.resize(n ? *n : 0);
    out.push_back(buf);
  }
  return out;
}

TEST(AsyncDataPath, DeliversPayloadBeforeTheStreamFails) {
  const Bytes keySeed(32, 0x42);
  struct Case {
    std::string name;
    std::function<Bytes(Bytes)> damage;  // of the second burst
    bool closeAfter;
    std::string err;
  };
  const Case cases[] = {
      {"corrupt frame", [](Bytes b) { b[10] ^= 1; return b; }, false, "framing: Poly1305 tag mismatch"},
      {"end inside a frame", [](Bytes b) { b.resize(20); return b; }, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = bursts(keySeed, {"hello", "world"});
    Wire w = tcpWire();
    auto server = platform::exec::blocking(
        AsyncZarn4Conn::established(w.bridge, true, 0, common::drbg::Seed{}, false, keySeed));
    Bytes wire = b[0];
    Bytes second = c.damage(b[1]);
    wire.insert(wire.end(), second.begin(), second.end());
    ASSERT_TRUE(w.client->write(wire));
    if (c.closeAfter) {
      ASSERT_TRUE(w.client->closeWrite());
    }
    Bytes got(100);
    auto n = server->read(got);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(std::string(got.begin(), got.begin() + static_cast<long>(*n)), "hello");
    auto e = server->read(got);
    ASSERT_FALSE(e);
    if (c.err.empty()) {
      EXPECT_TRUE(e.error().is(base::ErrorKind::unexpected_eof)) << e.error().text();
    } else {
      EXPECT_EQ(e.error().text(), c.err);
    }
  }
}

// A frame deep inside a bulk stream is damaged on the way: what came before it arrives, in
// order and once, then the tag error, whichever batch (read on the loop or ahead) it lands in.
TEST(AsyncDataPath, DamageInsideABulkStreamEndsItAfterThePayloadBefore) {
  const Bytes keySeed(32, 0x29);
  Wire w = tcpWire();
  auto [a, b] = platform::net::pipe(1 << 20);
  auto client = Zarn4Conn::established(a, false, 0, common::drbg::Seed{}, false, keySeed);
  auto bridge = platform::exec::blocking(
      AsyncZarn4Conn::established(w.bridge, true, 0, common::drbg::Seed{}, false, keySeed));
  constexpr std::size_t kDamageAt = 3 << 20;
  const Bytes data = randomBytes(6 << 20);
  base::Thread writer = base::spawn([&] {
    for (std::size_t off = 0; off < data.size(); off += 256 << 10) {
      if (!client->write(ByteSpan(data).subspan(off, 256 << 10))) break;
    }
    (void)client->close();
  }).value();
  // Carries the wire bytes to the bridge, one bit flipped.
  base::Thread carrier = base::spawn([&, b = b] {
    Bytes buf(1 << 16);
    for (std::size_t at = 0;;) {
      auto n = b->read(buf);
      if (!n) break;
      if (at <= kDamageAt && kDamageAt < at + *n) buf[kDamageAt - at] ^= 1;
      at += *n;
      if (!w.client->write(ByteSpan(buf).first(*n))) break;
    }
    (void)w.client->close();
  }).value();
  Bytes got, buf(1 << 16);
  base::Result<std::size_t> n = 0;
  while ((n = bridge->read(buf))) got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
  EXPECT_EQ(n.error().text(), "framing: Poly1305 tag mismatch");
  // Everything up to the damaged frame, less the frames' own bytes, and nothing past it.
  EXPECT_GT(got.size(), kDamageAt - kDamageAt / 50);
  EXPECT_LT(got.size(), kDamageAt);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
  (void)bridge->close();
  (void)b->close();
  writer.join();
  carrier.join();
}

// client (threads) <-> [bridge | upstream], relayed on one loop, <-> server. Bulk streams
// take the read-ahead and held-back write paths; nothing may stay behind or come twice.
TEST(AsyncDataPath, BulkStreamsThroughTheRelayArriveWholeAndInTime) {
  const Bytes keySeed(32, 0x17);
  Wire w = tcpWire();
  auto bridge = AsyncZarn4Conn::established(w.bridge, true, 0, common::drbg::Seed{}, false, keySeed);
  auto client = Zarn4Conn::established(w.client, false, 0, common::drbg::Seed{}, false, keySeed);
  auto up = platform::net::listen("tcp", "127.0.0.1:0").value();
  auto upAddr = platform::net::parseTcpAddr(up->addr().text).value();
  Spawned<base::Result<AsyncConnPtr>> dialled(bridge->loop(), platform::exec::dialTcp(upAddr));
  ConnPtr server = up->accept().value();
  ASSERT_TRUE(dialled.done.waitFor(kLimit));
  AsyncConnPtr upstream = dialled.out->value();
  Spawned<base::Status> relayed(bridge->loop(), platform::exec::relay(bridge, upstream));
  ASSERT_TRUE(client->setReadDeadline(base::deadlineIn(kLimit)));
  ASSERT_TRUE(server->setReadDeadline(base::deadlineIn(kLimit)));

  // The server goes quiet after each burst, which is large enough to be held back: it must
  // not wait for a next one.
  for (int i = 0; i < 5; ++i) {
    Bytes burst = randomBytes(300 << 10);
    ASSERT_TRUE(server->write(burst));
    Bytes got(burst.size());
    ASSERT_TRUE(platform::net::readFull(*client, got)) << i;
    EXPECT_EQ(got, burst);
  }

  // Both ways at once, each ended by closeWrite: all of it arrives, then the end.
  Bytes toServer = randomBytes((8 << 20) + 13), toClient = randomBytes((8 << 20) + 29);
  auto send = [](ConnPtr c, const Bytes& data) {
    for (std::size_t off = 0; off < data.size(); off += 300000) {
      ASSERT_TRUE(c->write(ByteSpan(data).subspan(off, std::min<std::size_t>(300000, data.size() - off))));
    }
    ASSERT_TRUE(c->closeWrite());
  };
  auto drain = [](ConnPtr c, Bytes& out) {
    Bytes buf(1 << 16);
    for (;;) {
      auto n = c->read(buf);
      if (!n) {
        EXPECT_TRUE(n.error().isEof()) << n.error().text();
        return;
      }
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
    }
  };
  Bytes atServer, atClient;
  base::Thread t1 = base::spawn([&] { send(client, toServer); }).value();
  base::Thread t2 = base::spawn([&] { send(server, toClient); }).value();
  base::Thread t3 = base::spawn([&] { drain(server, atServer); }).value();
  drain(client, atClient);
  t1.join();
  t2.join();
  t3.join();
  EXPECT_EQ(atServer.size(), toServer.size());
  EXPECT_EQ(platform::crypto::sha256(atServer), platform::crypto::sha256(toServer));
  EXPECT_EQ(atClient.size(), toClient.size());
  EXPECT_EQ(platform::crypto::sha256(atClient), platform::crypto::sha256(toClient));
  ASSERT_TRUE(relayed.done.waitFor(kLimit));
  EXPECT_TRUE(*relayed.out) << relayed.out->error().text();
}

}  // namespace
}  // namespace zarn4::transports::zarn4
