#include "zarn4/transports/zarn2/zarn2.hpp"

#include <random>

#include <gtest/gtest.h>

#include "base/thread.hpp"
#include "tests/support/loop_wire.hpp"
#include "zarn4/transports/zarn2/labels.hpp"

namespace zarn4::transports::zarn2 {
namespace {

namespace crypto = platform::crypto;
using loop_wire::Pending;
using platform::net::ConnPtr;

// The 32-byte digest is split in half: the first 16 bytes are the AES key and the last 16 the
// starting counter block.
std::unique_ptr<crypto::AesCtr> streamOf(const crypto::Digest32& d) {
  return std::make_unique<crypto::AesCtr>(base::ByteSpan(d).first(16), base::ByteSpan(d).subspan(16));
}

// The threaded connections or those of the executor's loops.
enum class Face { threads, loops };
const char* name(Face f) { return f == Face::threads ? "Threads" : "Loops"; }

// One end's handshake on its face, over a fresh TCP connection's end.
Pending start(loop_wire::Ends& e, bool initiator, Face face, base::Duration timeout = std::chrono::seconds(5)) {
  if (face == Face::threads) {
    ConnPtr c = initiator ? e.client : e.bridge;
    return Pending::onThread([c, initiator, timeout] { return Zarn2Conn::newConn(c, initiator, timeout); });
  }
  auto c = initiator ? e.asyncClient : e.asyncBridge;
  return Pending::onLoop(c->loop(), initiator ? clientHandshakeAsync(c, timeout) : serverHandshakeAsync(c, timeout));
}

// A bridge end on its face, with a blocking client end for a hand-written initiator.
struct Bridge {
  ConnPtr peer;
  Pending server;
  loop_wire::Ends ends;
  // What the host does with a connection whose handshake failed.
  void closeFailed() {
    if (ends.bridge) (void)ends.bridge->close();
    if (ends.asyncBridge) (void)ends.asyncBridge->close();
  }
};
Bridge startBridge(Face face, base::Duration timeout = std::chrono::seconds(5)) {
  auto e = loop_wire::tcpEnds(false, face == Face::loops);
  return {e.client, start(e, false, face, timeout), e};
}

// Reads a responder's whole hello: its seed, then the padding its header announces.
void readHello(platform::net::Conn& c, std::uint8_t (&seed)[kSeedLength]) {
  std::uint8_t hdr[kHeaderLength];
  EXPECT_TRUE(platform::net::readFull(c, seed));
  EXPECT_TRUE(platform::net::readFull(c, hdr));
  streamOf(mac(base::asBytes(kResponderPadLabel), seed))->apply(hdr, hdr);
  EXPECT_EQ(base::getU32be(hdr), kMagicValue);
  base::Bytes pad(base::getU32be(hdr + 4));
  EXPECT_TRUE(platform::net::readFull(c, pad));
}

class Zarn2Faces : public testing::TestWithParam<std::tuple<Face, Face>> {};

TEST_P(Zarn2Faces, ClientAndBridgeAgreeBothWays) {
  const auto [clientFace, bridgeFace] = GetParam();
  auto e = loop_wire::tcpEnds(clientFace == Face::loops, bridgeFace == Face::loops);
  auto server = start(e, false, bridgeFace);
  auto client = start(e, true, clientFace).get();
  auto srv = server.get();
  ASSERT_TRUE(client) << client.error().text();
  ASSERT_TRUE(srv) << srv.error().text();

  std::mt19937 rng(2);
  base::Bytes up(200001), down(100003);
  for (auto& c : up) c = static_cast<std::uint8_t>(rng());
  for (auto& c : down) c = static_cast<std::uint8_t>(rng());
  auto w1 = base::spawn([&] { ASSERT_TRUE((*client)->write(up)); }).value();
  auto w2 = base::spawn([&] { ASSERT_TRUE((*srv)->write(down)); }).value();
  base::Bytes gotUp(up.size()), gotDown(down.size());
  ASSERT_TRUE(platform::net::readFull(**srv, gotUp));
  ASSERT_TRUE(platform::net::readFull(**client, gotDown));
  EXPECT_EQ(gotUp, up);
  EXPECT_EQ(gotDown, down);
}

INSTANTIATE_TEST_SUITE_P(All, Zarn2Faces,
                         testing::Combine(testing::Values(Face::threads, Face::loops),
                                          testing::Values(Face::threads, Face::loops)),
                         [](const auto& i) {
                           return std::string(name(std::get<0>(i.param))) + "To" + name(std::get<1>(i.param));
                         });

struct HeaderCase {
  std::uint32_t magic;
  std::uint32_t padLen;
  const char* error;  // nullptr: accepted
};
void PrintTo(const HeaderCase& c, std::ostream* os) {
  *os << "magic " << std::hex << c.magic << std::dec << ", padlen " << c.padLen;
}

class Zarn2Header : public testing::TestWithParam<std::tuple<HeaderCase, Face>> {};

// The initiator written by hand, so that the header can say anything.
TEST_P(Zarn2Header, ResponderChecksIt) {
  const auto& [tc, face] = GetParam();
  auto b = startBridge(face);
  auto& a = b.peer;
  auto& server = b.server;

  std::uint8_t seed[kSeedLength];
  for (std::size_t i = 0; i < kSeedLength; ++i) seed[i] = static_cast<std::uint8_t>(i * 7);
  auto hs = streamOf(mac(base::asBytes(kInitiatorPadLabel), seed));
  base::Bytes hello;
  base::ByteWriter w(hello);
  w.u32be(tc.magic).u32be(tc.padLen).zeros(tc.padLen);
  hs->apply(hello, hello);
  hello.insert(hello.begin(), seed, seed + kSeedLength);

  std::uint8_t peerSeed[kSeedLength];
  ASSERT_TRUE(a->write(hello));
  readHello(*a, peerSeed);

  base::Bytes seeds(seed, seed + kSeedLength);
  seeds.insert(seeds.end(), peerSeed, peerSeed + kSeedLength);
  auto tx = streamOf(mac(base::asBytes(kInitiatorDataLabel), seeds));
  auto rx = streamOf(mac(base::asBytes(kResponderDataLabel), seeds));
  base::Bytes payload = base::toBytes("hello bridge");
  tx->apply(payload, payload);
  ASSERT_TRUE(a->write(payload));

  auto srv = server.get();
  if (tc.error != nullptr) {
    ASSERT_FALSE(srv);
    EXPECT_EQ(srv.error().text(), tc.error);
    return;
  }
  ASSERT_TRUE(srv) << srv.error().text();
  std::uint8_t got[12];
  ASSERT_TRUE(platform::net::readFull(**srv, got));
  EXPECT_EQ(base::asText(got), "hello bridge");
  // And the answer under the responder's data stream, with nothing in front of it.
  ASSERT_TRUE((*srv)->write(base::asBytes("hello client")));
  ASSERT_TRUE(platform::net::readFull(*a, got));
  rx->apply(got, got);
  EXPECT_EQ(base::asText(got), "hello client");
}

INSTANTIATE_TEST_SUITE_P(All, Zarn2Header,
                         testing::Combine(testing::Values(HeaderCase{kMagicValue, 0, nullptr},
                                                          HeaderCase{kMagicValue, 8192, nullptr},
                                                          HeaderCase{kMagicValue, 8193, "padlen too long: 8193"},
                                                          HeaderCase{0x2BF5CA7F, 0, "invalid magic value: 2bf5ca7f"}),
                                          testing::Values(Face::threads, Face::loops)));

class Zarn2Bridge : public testing::TestWithParam<Face> {};

TEST_P(Zarn2Bridge, HandshakeFailures) {
  {
    auto b = startBridge(GetParam(), std::chrono::milliseconds(100));
    auto r = b.server.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().isTimeout()) << r.error().text();
  }
  {  // seed complete, header cut short
    auto b = startBridge(GetParam());
    ASSERT_TRUE(b.peer->write(base::Bytes(20, 1)));
    ASSERT_TRUE(b.peer->closeWrite());
    auto r = b.server.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), base::ErrorKind::unexpected_eof) << r.error().text();
  }
}

INSTANTIATE_TEST_SUITE_P(All, Zarn2Bridge, testing::Values(Face::threads, Face::loops),
                         [](const auto& i) { return name(i.param); });

// Probers of the loop bridge hold no thread: those that stop halfway hear the bridge's hello
// and nothing more until the deadline, those that fail are answered by the close alone.
TEST(Zarn2Loops, ProbersAddNoThreadsAndHearOnlyTheHello) {
  constexpr int kProbers = 100;
  constexpr auto kTimeout = std::chrono::seconds(1);
  (void)platform::exec::Executor::get();
  const int threadsBefore = loop_wire::threadCount();
  const auto started = base::Clock::now();
  std::vector<Bridge> halfway, failing;
  for (int i = 0; i < kProbers; ++i) {
    halfway.push_back(startBridge(Face::loops, kTimeout));
    ASSERT_TRUE(halfway.back().peer->write(base::Bytes(kSeedLength, 9)));
    failing.push_back(startBridge(Face::loops, kTimeout));
    ASSERT_TRUE(failing.back().peer->write(base::Bytes(kSeedLength + kHeaderLength, 9)));
  }
  EXPECT_LE(loop_wire::threadCount(), threadsBefore) << "the handshakes took threads";
  for (auto& b : failing) {
    auto r = b.server.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().rfind("invalid magic value", 0), 0u) << r.error().text();
    b.closeFailed();
  }
  for (auto& b : halfway) {
    std::uint8_t seed[kSeedLength];
    readHello(*b.peer, seed);
    auto r = b.server.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().isTimeout()) << r.error().text();
    b.closeFailed();
  }
  EXPECT_GE(base::Clock::now() - started, kTimeout);
  EXPECT_LE(loop_wire::threadCount(), threadsBefore);
  // After its hello the bridge said nothing before the close.
  for (auto* list : {&halfway, &failing}) {
    for (auto& b : *list) {
      std::uint8_t seed[kSeedLength];
      if (list == &failing) readHello(*b.peer, seed);
      std::uint8_t one;
      auto n = b.peer->read(base::MutByteSpan(&one, 1));
      ASSERT_FALSE(n) << "the bridge said more than its hello";
    }
  }
}

TEST(Zarn2Loops, ClientClosesItsConnectionWhenTheHandshakeFails) {
  auto e = loop_wire::tcpEnds(true, false);
  ASSERT_TRUE(e.bridge->close());  // the bridge hangs up at once
  auto r = Pending::onLoop(e.asyncClient->loop(), clientHandshakeAsync(e.asyncClient)).get();
  ASSERT_FALSE(r);
  std::uint8_t x;
  auto read = platform::exec::blocking(e.asyncClient)->read(base::MutByteSpan(&x, 1));
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().is(base::ErrorKind::closed)) << read.error().text();
}

TEST(Zarn2Test, SharedSecretIsRefusedOnBothSides) {
  auto t = newTransport();
  EXPECT_EQ(t->Name(), "zarn2");
  auto cf = t->ClientFactory("");
  ASSERT_TRUE(cf);
  pt::Args ok;
  ok.Add("other", "1");
  EXPECT_TRUE((*cf)->ParseArgs(ok));
  auto sf = t->ServerFactory("", ok);
  ASSERT_TRUE(sf);
  EXPECT_TRUE((*sf)->wrapsAsync()) << "the bridge would run a thread per connection";
  EXPECT_TRUE(t->ServerFactory("", std::nullopt));

  pt::Args bad = ok;
  bad.Add("shared-secret", "abc");
  auto p = (*cf)->ParseArgs(bad);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "unsupported argument 'shared-secret'");
  auto s = t->ServerFactory("", bad);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "unsupported argument 'shared-secret'");
}

}  // namespace
}  // namespace zarn4::transports::zarn2
