#include "zarn4/transports/zarn4/zarn4.hpp"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "base/sync.hpp"
#include "base/thread.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/net/pipe.hpp"
#include "platform/net/tcp.hpp"
#include "zarn4/common/csrand/csrand.hpp"
#include "zarn4/transports/zarn4/framing/packet.hpp"
#include "tests/zarn4/transports/zarn4/factories.hpp"

namespace zarn4::transports::zarn4 {
namespace {

using namespace std::chrono_literals;
using base::Bytes;
using base::ByteSpan;
using platform::net::ConnPtr;
namespace skeld = common::skeld;
namespace drbg = common::drbg;

Bytes randomBytes(std::size_t n) {
  Bytes b(n);
  platform::crypto::randomBytes(b);
  return b;
}

drbg::Seed seedOf(std::uint8_t fill) {
  drbg::Seed s;
  s.bytes.fill(fill);
  return s;
}

// Keeps a copy of everything written through it, one entry per write.
class RecordingConn : public platform::net::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  base::Status write(ByteSpan b) override {
    {
      std::lock_guard lk(mu);
      writes.emplace_back(b.begin(), b.end());
    }
    return inner_->write(b);
  }
  std::vector<Bytes> takeWrites() {
    std::lock_guard lk(mu);
    return std::exchange(writes, {});
  }
  std::mutex mu;
  std::vector<Bytes> writes;
};

// Frame sizes and packets of a byte stream, decoded with one direction's key material.
struct DecodedFrame {
  std::size_t wireLength;
  std::uint8_t type;
  std::size_t payloadLength;
};
std::vector<DecodedFrame> decodeStream(ByteSpan keySeed, bool clientToServer, ByteSpan wire) {
  Bytes km = skeld::Kdf(keySeed, 144);
  auto dec = framing::newDecoder(ByteSpan(km).subspan(clientToServer ? 0 : 72, 72));
  std::vector<DecodedFrame> out;
  base::ByteReader in(wire);
  std::array<std::uint8_t, 1430> frame;
  while (!in.empty()) {
    std::size_t before = in.remaining();
    auto n = dec.decode(frame, in);
    if (!n) {
      ADD_FAILURE() << n.error().text();
      break;
    }
    auto pkt = framing::parsePacket(ByteSpan(frame).first(*n)).value();
    out.push_back({before - in.remaining(), pkt.type, pkt.payload.size()});
  }
  return out;
}

class Zarn4Test : public FactoryTest {
 protected:
  base::Result<transports::ParsedArgsPtr> parse(std::initializer_list<std::pair<std::string, std::string>> kv) {
    pt::Args a;
    for (const auto& [k, v] : kv) a.Add(k, v);
    return clientFactory()->ParseArgs(a);
  }

  // A client and a bridge connection over an in-memory pipe, both past the handshake.
  struct Pair {
    ConnPtr client, server;
    std::shared_ptr<RecordingConn> clientWire, serverWire;
  };
  Pair connect(ServerFactory& sf, const transports::ParsedArgsPtr& args) {
    auto [a, b] = platform::net::pipe(1 << 20);
    Pair p;
    p.clientWire = std::make_shared<RecordingConn>(a);
    p.serverWire = std::make_shared<RecordingConn>(b);
    base::Result<ConnPtr> server = base::fail("not run");
    base::Thread t = base::spawn([&] { server = sf.WrapConn(p.serverWire); }).value();
    auto client = clientFactory()->Dial(
        "tcp", "bridge", [&](const std::string&, const std::string&) -> base::Result<ConnPtr> {
          return ConnPtr(p.clientWire);
        },
        args);
    t.join();
    EXPECT_TRUE(client) << client.error().text();
    EXPECT_TRUE(server) << server.error().text();
    if (client) p.client = *client;
    if (server) p.server = *server;
    return p;
  }
};

TEST_F(Zarn4Test, ParseArgs) {
  auto sf = serverFactory(0);
  std::string cert = sf->Args()->Get("cert").value();
  ASSERT_EQ(cert.size(), 70u);
  auto id = sf->context().nodeID.Hex(), pk = sf->context().identityKey.publicKey().Hex();
  struct Case {
    std::vector<std::pair<std::string, std::string>> args;
    std::string error;  // empty: accepted
  } cases[] = {
      {{{"cert", cert}, {"iat-mode", "0"}}, ""},
      {{{"cert", cert}, {"node-id", "zz"}, {"iat-mode", "2"}}, ""},
      {{{"node-id", id}, {"public-key", pk}, {"iat-mode", "1"}}, ""},
      {{{"cert", cert + "=="}, {"iat-mode", "0"}}, "failed to decode cert: "},
      {{{"cert", cert.substr(0, 66)}, {"iat-mode", "0"}}, "cert length 49 is invalid"},
      {{{"node-id", id}, {"iat-mode", "0"}}, "missing argument 'public-key'"},
      {{{"iat-mode", "0"}}, "missing argument 'node-id'"},
      {{{"node-id", id.substr(2)}, {"public-key", pk}, {"iat-mode", "0"}},
       "skeld: Invalid NodeID length: 19"},
      {{{"cert", cert}}, "missing argument 'iat-mode'"},
      {{{"cert", cert}, {"iat-mode", "3"}}, "invalid iat-mode '3'"},
      {{{"cert", cert}, {"iat-mode", "-1"}}, "invalid iat-mode '-1'"},
      {{{"cert", cert}, {"iat-mode", "one"}}, "invalid iat-mode '0'"},
      {{{"cert", cert}, {"iat-mode", "+-1"}}, "invalid iat-mode '0'"},
      {{{"cert", cert}, {"iat-mode", "+1"}}, ""},
      {{{"cert", cert}, {"iat-mode", "99999999999999999999"}},
       "invalid iat-mode '9223372036854775807'"},
  };
  for (const auto& c : cases) {
    pt::Args a;
    for (const auto& [k, v] : c.args) a.Add(k, v);
    auto r = clientFactory()->ParseArgs(a);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      const auto* dialer = dynamic_cast<const ClientDialer*>(r->get());
      ASSERT_NE(dialer, nullptr);
      const ClientArgs& ca = dialer->args();
      EXPECT_EQ(ca.nodeID.Hex(), id);
      EXPECT_EQ(ca.publicKey.Hex(), pk);
      EXPECT_TRUE(ca.sessionKey.HasElligator());
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
    }
  }
}

TEST_F(Zarn4Test, FactoryPublishesCertAndFixesCloseDelay) {
  auto a = serverFactory(1), b = serverFactory(1);
  EXPECT_EQ(a->Args()->Get("iat-mode"), "1");
  EXPECT_EQ(a->Args()->Get("cert"), b->Args()->Get("cert"));
  EXPECT_EQ(a->context().closeDelay, b->context().closeDelay);
  EXPECT_GE(a->context().closeDelay, 0);
  EXPECT_LT(a->context().closeDelay, 60);
  ASSERT_TRUE(a->context().iatSeed);
  EXPECT_EQ(*a->context().iatSeed, iatSeedFrom(a->context().lenSeed));
  EXPECT_FALSE(serverFactory(0)->context().iatSeed);
}

// Every mode carries data both ways at once, and the client adopts the bridge's length
// distribution from the seed frame that follows the server's reply.
TEST_F(Zarn4Test, DataBothWaysInEveryIatMode) {
  for (int mode : {0, 1, 2}) {
    SCOPED_TRACE(mode);
    auto sf = serverFactory(mode);
    auto args = parse({{"cert", *sf->Args()->Get("cert")}, {"iat-mode", std::to_string(mode)}});
    ASSERT_TRUE(args);
    auto p = connect(*sf, *args);
    ASSERT_TRUE(p.client && p.server);

    // The bridge's first write is its reply with the 45-byte seed frame right behind it.
    auto first = p.serverWire->takeWrites();
    ASSERT_EQ(first.size(), 1u);

    const std::size_t n = mode == 0 ? 1 << 20 : 48 << 10;
    Bytes up = randomBytes(n), down = randomBytes(n + 7);
    auto pump = [](ConnPtr c, const Bytes& data) {
      for (std::size_t off = 0; off < data.size(); off += 10000) {
        ASSERT_TRUE(c->write(ByteSpan(data).subspan(off, std::min<std::size_t>(10000, data.size() - off))));
      }
    };
    auto drain = [](ConnPtr c, std::size_t n) {
      Bytes got(n);
      EXPECT_TRUE(platform::net::readFull(*c, got));
      return got;
    };
    Bytes gotUp, gotDown;
    base::Thread t1 = base::spawn([&] { pump(p.client, up); }).value();
    base::Thread t2 = base::spawn([&] { pump(p.server, down); }).value();
    base::Thread t3 = base::spawn([&] { gotUp = drain(p.server, up.size()); }).value();
    gotDown = drain(p.client, down.size());
    t1.join();
    t2.join();
    t3.join();
    EXPECT_EQ(platform::crypto::sha256(gotUp), platform::crypto::sha256(up));
    EXPECT_EQ(platform::crypto::sha256(gotDown), platform::crypto::sha256(down));

    auto& cc = static_cast<Zarn4Conn&>(*p.client);
    common::probdist::WeightedDist bridgeDist(sf->context().lenSeed, 0, 1448, false);
    EXPECT_EQ(cc.lenDist().tables(), bridgeDist.tables());

    // Only read deadlines are offered on an established connection.
    EXPECT_TRUE(p.client->setReadDeadline(base::kNoDeadline));
    auto wd = p.client->setWriteDeadline(base::deadlineIn(1s));
    ASSERT_FALSE(wd);
    EXPECT_EQ(wd.error().errnum(), EOPNOTSUPP);
    EXPECT_EQ(p.server->setDeadline(base::deadlineIn(1s)).error().errnum(), EOPNOTSUPP);

    (void)p.client->close();
    auto r = p.server->read(gotUp);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().isEof()) << r.error().text();
  }
}

class DataPathTest : public ::testing::Test {
 protected:
  // An established pair on a pipe, keyed from a fixed seed, the client's writes recorded.
  void make(int iatMode, const drbg::Seed& lenSeed = seedOf(7)) {
    auto [a, b] = platform::net::pipe(4 << 20);
    wire_ = std::make_shared<RecordingConn>(a);
    client_ = Zarn4Conn::established(wire_, false, iatMode, lenSeed, false, keySeed_);
    server_ = Zarn4Conn::established(b, true, iatMode, lenSeed, false, keySeed_);
  }
  std::vector<DecodedFrame> frames(ByteSpan wire) { return decodeStream(keySeed_, true, wire); }
  std::set<std::size_t> lengthValues() {
    std::set<std::size_t> v;
    for (int x : client_->lenDist().tables().values) v.insert(static_cast<std::size_t>(x));
    return v;
  }

  Bytes keySeed_ = Bytes(32, 0x42);
  std::shared_ptr<RecordingConn> wire_;
  std::shared_ptr<Zarn4Conn> client_, server_;
};

TEST_F(DataPathTest, IatMode0SendsOnePaddedBurst) {
  make(0);
  ASSERT_TRUE(client_->write(randomBytes(3000)));
  auto writes = wire_->takeWrites();
  ASSERT_EQ(writes.size(), 1u);
  auto fs = frames(writes[0]);
  ASSERT_GE(fs.size(), 3u);
  EXPECT_EQ(fs[0].wireLength, 1448u);
  EXPECT_EQ(fs[1].wireLength, 1448u);
  EXPECT_EQ(fs[2].wireLength, 167u);
  EXPECT_EQ(fs[0].payloadLength + fs[1].payloadLength + fs[2].payloadLength, 3000u);
  for (std::size_t i = 3; i < fs.size(); ++i) EXPECT_EQ(fs[i].payloadLength, 0u);
  // The burst ends at a drawn length (modulo a full frame), or 21 bytes past it.
  std::size_t tail = writes[0].size() % 1448;
  auto values = lengthValues();
  EXPECT_TRUE(values.contains(tail) || values.contains((tail + 1448 - 21) % 1448)) << tail;

  Bytes got(3000);
  ASSERT_TRUE(platform::net::readFull(*server_, got));
}

TEST_F(DataPathTest, IatMode1CutsFullFrames) {
  make(1);
  ASSERT_TRUE(client_->write(randomBytes(5000)));
  auto writes = wire_->takeWrites();
  ASSERT_GE(writes.size(), 4u);
  for (std::size_t i = 0; i + 1 < writes.size(); ++i) EXPECT_EQ(writes[i].size(), 1448u) << i;
  EXPECT_LE(writes.back().size(), 1448u);
}

TEST_F(DataPathTest, IatMode2WritesDrawnLengths) {
  make(2);
  Bytes data = randomBytes(20000);
  ASSERT_TRUE(client_->write(data));
  auto values = lengthValues();
  auto writes = wire_->takeWrites();
  ASSERT_FALSE(writes.empty());
  for (const auto& w : writes) EXPECT_TRUE(values.contains(w.size())) << w.size();
  Bytes got(data.size());
  ASSERT_TRUE(platform::net::readFull(*server_, got));
  EXPECT_EQ(got, data);
}

// A length distribution that only ever draws 0: the timed writer must neither stall nor
// lose data.
TEST_F(DataPathTest, IatMode2SurvivesZeroTargets) {
  drbg::Seed zeroSeed = seedOf(0);
  base::putU32be(zeroSeed.bytes.data(), 58649);  // found by search: its only value is 0
  ASSERT_EQ(common::probdist::WeightedDist(zeroSeed, 0, 1448, false).tables().values,
            std::vector<int>{0});
  make(2, zeroSeed);
  Bytes data = randomBytes(64 << 10);
  base::Event done;
  base::Thread t = base::spawn([&] {
    EXPECT_TRUE(client_->write(data));
    done.set();
  }).value();
  Bytes got(data.size());
  ASSERT_TRUE(server_->setReadDeadline(base::deadlineIn(60s)));
  ASSERT_TRUE(platform::net::readFull(*server_, got));
  EXPECT_TRUE(done.waitFor(60s));
  t.join();
  EXPECT_EQ(got, data);
  for (const auto& w : wire_->takeWrites()) EXPECT_FALSE(w.empty());
}

TEST_F(DataPathTest, PadBurst) {
  struct Case {
    std::size_t tail, target;
    std::vector<std::size_t> frames;
  } cases[] = {
      {100, 50, {1398}}, {100, 110, {1448, 31}}, {100, 100, {}}, {0, 1448, {1448}},
      {0, 0, {}},        {1447, 20, {1448, 42}},  {100, 122, {22}},
  };
  for (const auto& c : cases) {
    make(0);  // a fresh encoder, so that the frames decode from the first counter on
    Bytes burst(c.tail, 0xee);
    ASSERT_TRUE(client_->padBurst(burst, c.target));
    auto fs = frames(ByteSpan(burst).subspan(c.tail));
    std::vector<std::size_t> lens;
    for (const auto& f : fs) {
      lens.push_back(f.wireLength);
      EXPECT_EQ(f.payloadLength, 0u);
    }
    EXPECT_EQ(lens, c.frames) << c.tail << " -> " << c.target;
  }
}

TEST_F(DataPathTest, ReadDeliversPayloadBeforeACorruptFrame) {
  auto [a, b] = platform::net::pipe();
  Bytes km = skeld::Kdf(keySeed_, 144);
  auto enc = framing::newEncoder(ByteSpan(km).subspan(72, 72));  // server-to-client
  auto client = Zarn4Conn::established(a, false, 0, seedOf(1), false, keySeed_);

  Bytes wire;
  ASSERT_TRUE(framing::makePacket(enc, wire, framing::PacketType::prngSeed, seedOf(9).bytes, 0));
  ASSERT_TRUE(framing::makePacket(enc, wire, framing::PacketType::payload, base::asBytes("hello"), 0));
  std::size_t good = wire.size();
  ASSERT_TRUE(framing::makePacket(enc, wire, framing::PacketType::payload, base::asBytes("world"), 3));
  wire[good + 5] ^= 0x10;  // inside the tag of the third frame
  ASSERT_TRUE(b->write(wire));

  Bytes buf(100);
  auto n = client->read(buf);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + *n), "hello");
  auto e = client->read(buf);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "framing: Poly1305 tag mismatch");
  EXPECT_FALSE(client->read(buf));  // the connection stays failed
  common::probdist::WeightedDist reseeded(seedOf(9), 0, 1448, false);
  EXPECT_EQ(client->lenDist().tables(), reseeded.tables());
}

// A stream that ends between frames ends cleanly; one that ends anywhere inside a frame,
// even right behind its length field, was cut short.
TEST_F(DataPathTest, EndInsideAFrameIsUnexpected) {
  Bytes km = skeld::Kdf(keySeed_, 144);
  auto enc = framing::newEncoder(ByteSpan(km).first(72));  // client-to-server
  Bytes wire;
  ASSERT_TRUE(framing::makePacket(enc, wire, framing::PacketType::payload, base::asBytes("hi"), 0));
  const std::size_t first = wire.size();
  ASSERT_TRUE(framing::makePacket(enc, wire, framing::PacketType::payload, base::asBytes("yo"), 0));
  for (std::size_t cut : {first, first + 1, first + 2, first + 3, wire.size() - 1, wire.size()}) {
    auto [a, b] = platform::net::pipe();
    auto server = Zarn4Conn::established(b, true, 0, seedOf(7), false, keySeed_);
    ASSERT_TRUE(a->write(ByteSpan(wire).first(cut)));
    (void)a->close();
    Bytes got;
    Bytes buf(100);
    base::Result<std::size_t> r;
    while ((r = server->read(buf))) got.insert(got.end(), buf.begin(), buf.begin() + *r);
    EXPECT_EQ(std::string(got.begin(), got.end()), cut == wire.size() ? "hiyo" : "hi") << cut;
    const bool clean = cut == first || cut == wire.size();
    EXPECT_EQ(r.error().isEof(), clean) << cut << ": " << r.error().text();
    if (!clean) {
      EXPECT_EQ(r.error().text(), "unexpected EOF") << cut;
    }
  }
}

// Flip any single bit of a stream of frames: the receiver fails, and never delivers a byte
// that was not sent.
TEST_F(DataPathTest, AnyFlippedBitEndsTheConnection) {
  make(0);
  Bytes data = randomBytes(4000);
  ASSERT_TRUE(client_->write(data));
  Bytes wire = wire_->takeWrites().at(0);
  for (std::size_t bit = 0; bit < wire.size() * 8; bit += 97) {
    auto [a, b] = platform::net::pipe(1 << 16);
    auto server = Zarn4Conn::established(b, true, 0, seedOf(7), false, keySeed_);
    Bytes w = wire;
    w[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    ASSERT_TRUE(a->write(w));
    (void)a->close();
    Bytes got;
    Bytes buf(8192);
    base::Result<std::size_t> r;
    while ((r = server->read(buf))) got.insert(got.end(), buf.begin(), buf.begin() + *r);
    EXPECT_FALSE(r.error().isEof()) << "bit " << bit << " went unnoticed";
    ASSERT_LE(got.size(), data.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin())) << bit;
  }
}

// A failed handshake gets no answer at all, and the bridge hangs up only when 30 s plus its
// close delay have passed since the accept. The accept time is set in the past here so
// that the test waits half a second, not half a minute.
TEST_F(Zarn4Test, FailedHandshakesAreSilentUntilTheCloseDelay) {
  auto sf = serverFactory(0);
  const auto& ctx = sf->context();
  // (A short message is refused only when the 30-second handshake limit passes; that case
  // runs against the built bridge.)
  for (std::size_t garbage : {9000u, 20000u}) {
    SCOPED_TRACE(garbage);
    auto [a, b] = platform::net::pipe(1 << 16);
    auto now = base::Clock::now();
    auto acceptedAt = now - std::chrono::seconds(30 + ctx.closeDelay) + 500ms;
    base::Result<std::shared_ptr<Zarn4Conn>> r = base::fail("not run");
    base::Thread t = base::spawn([&, b = b] { r = Zarn4Conn::server(b, ctx, acceptedAt); }).value();
    ASSERT_TRUE(a->write(randomBytes(garbage)));
    Bytes buf(100);
    auto got = a->read(buf);
    auto waited = base::Clock::now() - now;
    t.join();
    ASSERT_FALSE(got) << "the bridge answered a failed handshake";
    EXPECT_TRUE(got.error().isEof()) << got.error().text();
    EXPECT_GE(waited, 450ms);
    ASSERT_FALSE(r);
    if (garbage > 8192) {
      EXPECT_EQ(r.error().text(), "handshake: Failed to find M_[C,S]");
    }
  }
}

TEST_F(Zarn4Test, ReplayedClientHandshakeGetsNoAnswer) {
  auto sf = serverFactory(0);
  auto args = parse({{"cert", *sf->Args()->Get("cert")}, {"iat-mode", "0"}});
  auto p = connect(*sf, *args);
  ASSERT_TRUE(p.client && p.server);
  Bytes hello = p.clientWire->takeWrites().at(0);
  EXPECT_GE(hello.size(), 141u);
  EXPECT_LE(hello.size(), 8192u);

  auto [a, b] = platform::net::pipe(1 << 16);
  const auto& ctx = sf->context();
  auto acceptedAt = base::Clock::now() - std::chrono::seconds(30 + ctx.closeDelay) + 300ms;
  base::Result<std::shared_ptr<Zarn4Conn>> r = base::fail("not run");
  base::Thread t = base::spawn([&, b = b] { r = Zarn4Conn::server(b, ctx, acceptedAt); }).value();
  ASSERT_TRUE(a->write(hello));
  Bytes buf(100);
  auto got = a->read(buf);
  t.join();
  ASSERT_FALSE(got);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "handshake: Replay detected");
}

}  // namespace
}  // namespace zarn4::transports::zarn4

namespace zarn4::transports::zarn4 {
namespace {

// Counts the sizes of the reads a connection asks its socket for, waiting or not.
class ReadSizes : public platform::net::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  base::Result<std::size_t> read(base::MutByteSpan b) override {
    note(b.size());
    return inner_->read(b);
  }
  base::Result<std::size_t> tryRead(base::MutByteSpan b) override {
    note(b.size());
    auto n = inner_->tryRead(b);
    if (n && *n > 0) ++readAhead;
    return n;
  }
  // Atomic: a thread that reads ahead may still be in a read while the test looks.
  std::atomic<std::size_t> largest{0};
  std::atomic<int> readAhead{0};

 private:
  void note(std::size_t n) {
    for (std::size_t l = largest; n > l && !largest.compare_exchange_weak(l, n);) {
    }
  }
};

// However many cores this runs on, the streams here are read and sent ahead.
class ReadAheadTest : public ::testing::Test {
 protected:
  void SetUp() override { setPipelineLimitForTest(8); }
  void TearDown() override { setPipelineLimitForTest(-1); }
};

TEST_F(ReadAheadTest, BacklogArrivesWholeAndNoReadAsksForMoreThan23168Bytes) {
  auto ln = platform::net::listen("tcp", "127.0.0.1:0").value();
  ConnPtr a = platform::net::dial("tcp", ln->addr().text).value();
  auto b = std::make_shared<ReadSizes>(ln->accept().value());
  Bytes keySeed(32, 0x17);
  auto client = Zarn4Conn::established(a, false, 0, seedOf(3), false, keySeed);
  auto server = Zarn4Conn::established(b, true, 0, seedOf(3), false, keySeed);

  // Two writes wait in the socket before the reader starts, so its first reads find a backlog.
  Bytes sent = randomBytes(3 << 20);
  std::atomic<int> writes{0};
  base::Thread writer = base::spawn([&] {
    for (std::size_t off = 0; off < sent.size(); off += 256 << 10) {
      ASSERT_TRUE(client->write(ByteSpan(sent).subspan(off, std::min<std::size_t>(256 << 10, sent.size() - off))));
      ++writes;
    }
  }).value();
  for (auto until = base::Clock::now() + 10s; writes < 2 && base::Clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  Bytes got(sent.size());
  ASSERT_TRUE(platform::net::readFull(*server, got));
  writer.join();
  EXPECT_TRUE(got == sent);
  EXPECT_LE(b->largest, kReadBufferSize);
  EXPECT_GT(b->readAhead, 0);
}

// An established pair over loopback TCP, where bulk streams are read and sent ahead.
struct TcpPair {
  TcpPair() {
    auto ln = platform::net::listen("tcp", "127.0.0.1:0").value();
    ConnPtr a = platform::net::dial("tcp", ln->addr().text).value();
    wire = std::make_shared<RecordingConn>(a);
    client = Zarn4Conn::established(wire, false, 0, seedOf(3), false, keySeed);
    server = Zarn4Conn::established(ln->accept().value(), true, 0, seedOf(3), false, keySeed);
  }
  Bytes keySeed = Bytes(32, 0x17);
  std::shared_ptr<RecordingConn> wire;
  std::shared_ptr<Zarn4Conn> client, server;
};

base::Status writeInPieces(Zarn4Conn& c, ByteSpan data, std::size_t piece) {
  for (std::size_t off = 0; off < data.size(); off += piece) {
    TRY(c.write(data.subspan(off, std::min(piece, data.size() - off))));
  }
  return {};
}

// Bulk writes return before their bytes are out: a pause long enough for the threads that
// send and read ahead to end, and a close without closeWrite, still lose or reorder nothing.
TEST_F(ReadAheadTest, BulkStreamSurvivesPausesAndAClose) {
  TcpPair p;
  Bytes sent = randomBytes(6 << 20);
  const std::size_t pause = 4 << 20;
  base::Thread writer = base::spawn([&] {
    EXPECT_TRUE(writeInPieces(*p.client, ByteSpan(sent).first(pause), 256 << 10));
    std::this_thread::sleep_for(kAheadIdle + 300ms);
    EXPECT_TRUE(writeInPieces(*p.client, ByteSpan(sent).subspan(pause), 256 << 10));
    EXPECT_TRUE(p.client->close());
  }).value();
  Bytes got(sent.size());
  auto full = platform::net::readFull(*p.server, got);
  ASSERT_TRUE(full) << full.error().text();
  Bytes more(16);
  auto end = p.server->read(more);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().isEof()) << end.error().text();
  writer.join();
  EXPECT_TRUE(got == sent);
}

// At a task limit, or with the process's pipelines all taken, a bulk stream stays on the
// callers' threads, whole.
TEST_F(ReadAheadTest, BulkStreamWithoutThreadsToSpare) {
  for (bool taskLimit : {true, false}) {
    SCOPED_TRACE(taskLimit ? "task limit" : "no pipeline left");
    TcpPair p;
    Bytes sent = randomBytes(3 << 20);
    base::Event go;
    base::Thread writer = base::spawn([&] {
      go.wait();
      EXPECT_TRUE(writeInPieces(*p.client, sent, 256 << 10));
      EXPECT_TRUE(p.client->closeWrite());
    }).value();
    if (taskLimit) base::failThreadStartsForTest(1 << 20);
    else setPipelineLimitForTest(0);
    go.set();
    Bytes got(sent.size());
    auto full = platform::net::readFull(*p.server, got);
    writer.join();
    base::failThreadStartsForTest(0);
    ASSERT_TRUE(full) << full.error().text();
    EXPECT_TRUE(got == sent);
  }
}

// While a bulk stream is read ahead, a read deadline and a close still reach a blocked read.
TEST_F(ReadAheadTest, DeadlineAndCloseReachAReadWhileReadingAhead) {
  TcpPair p;
  Bytes sent = randomBytes(2 << 20);
  ASSERT_TRUE(writeInPieces(*p.client, sent, 256 << 10));
  Bytes got(sent.size());
  ASSERT_TRUE(platform::net::readFull(*p.server, got));
  EXPECT_TRUE(got == sent);

  ASSERT_TRUE(p.server->setReadDeadline(base::deadlineIn(50ms)));
  Bytes buf(1024);
  auto r = p.server->read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), base::ErrorKind::timeout) << r.error().text();

  ASSERT_TRUE(p.server->setReadDeadline(base::kNoDeadline));
  base::Thread closer = base::spawn([&] {
    std::this_thread::sleep_for(50ms);
    (void)p.server->close();
  }).value();
  auto start = base::Clock::now();
  r = p.server->read(buf);
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_LT(base::Clock::now() - start, 2s);
}

// A bit flipped deep inside a bulk stream: everything before its frame comes out, in order,
// and then the read fails.
TEST_F(ReadAheadTest, CorruptFrameInABulkStreamEndsItAfterTheDataBefore) {
  TcpPair p;
  Bytes sent = randomBytes(3 << 20);
  ASSERT_TRUE(writeInPieces(*p.client, sent, 256 << 10));
  ASSERT_TRUE(p.client->closeWrite());
  Bytes wire;
  for (auto& w : p.wire->takeWrites()) wire.insert(wire.end(), w.begin(), w.end());
  wire[wire.size() / 2] ^= 0x04;

  auto ln = platform::net::listen("tcp", "127.0.0.1:0").value();
  ConnPtr a = platform::net::dial("tcp", ln->addr().text).value();
  auto server = Zarn4Conn::established(ln->accept().value(), true, 0, seedOf(3), false, p.keySeed);
  base::Thread feeder = base::spawn([&] {
    EXPECT_TRUE(a->write(wire));
    (void)a->closeWrite();
  }).value();
  Bytes got;
  Bytes buf(64 << 10);
  base::Result<std::size_t> r;
  while ((r = server->read(buf))) got.insert(got.end(), buf.begin(), buf.begin() + *r);
  feeder.join();
  EXPECT_FALSE(r.error().isEof()) << "the flipped bit went unnoticed";
  // The frame holding the bit is lost, and nothing after it comes out.
  EXPECT_GT(got.size(), sent.size() / 3);
  EXPECT_LT(got.size(), sent.size() * 2 / 3);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), sent.begin()));
}

}  // namespace
}  // namespace zarn4::transports::zarn4
