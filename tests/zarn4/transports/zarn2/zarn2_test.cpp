/*
 * Runs zarn2 connections over in-memory pipes, first a client against a server and then a
 * hand-written initiator against the responder. The hand-written side sends its seed in clear,
 * then a header encrypted under a key made from that seed, and moves to a data key made from both
 * seeds once the responder's seed has arrived. Responders run on their own thread because newConn
 * blocks until the peer has spoken. The remaining tests cover handshakes that stall or break off,
 * and the refusal of a shared secret.
 */
#include "zarn4/transports/zarn2/zarn2.hpp"

#include <future>
#include <random>

#include <gtest/gtest.h>

#include "base/thread.hpp"
#include "platform/net/pipe.hpp"
#include "zarn4/transports/zarn2/labels.hpp"

namespace zarn4::transports::zarn2 {
namespace {

namespace crypto = platform::crypto;
using platform::net::ConnPtr;

// The 32-byte digest is split in half: the first 16 bytes are the AES key and the last 16 the
// starting counter block.
std::unique_ptr<crypto::AesCtr> streamOf(const crypto::Digest32& d) {
  return std::make_unique<crypto::AesCtr>(base::ByteSpan(d).first(16), base::ByteSpan(d).subspan(16));
}

std::future<base::Result<std::shared_ptr<Zarn2Conn>>> startResponder(ConnPtr c) {
  return std::async(std::launch::async,
                    [c] { return Zarn2Conn::newConn(c, false, std::chrono::seconds(5)); });
}

TEST(Zarn2Test, ClientAndServerAgreeBothWays) {
  auto [a, b] = platform::net::pipe(256 * 1024);
  auto server = startResponder(b);
  auto client = Zarn2Conn::newConn(a, true);
  auto srv = server.get();
  ASSERT_TRUE(client && srv);

  std::mt19937 rng(2);
  // Neither size is a multiple of the 16-byte cipher block (200001 leaves 1 and 100003 leaves 3),
  // so both streams end in the middle of a block.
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

struct HeaderCase {
  std::uint32_t magic;
  std::uint32_t padLen;
  const char* error;  // nullptr: accepted
};
void PrintTo(const HeaderCase& c, std::ostream* os) {
  *os << "magic " << std::hex << c.magic << std::dec << ", padlen " << c.padLen;
}

class Zarn2Header : public testing::TestWithParam<HeaderCase> {};

// The initiator written by hand, so that the header can say anything.
TEST_P(Zarn2Header, ResponderChecksIt) {
  const auto& tc = GetParam();
  auto [a, b] = platform::net::pipe(256 * 1024);
  auto server = startResponder(b);

  std::uint8_t seed[kSeedLength];
  for (std::size_t i = 0; i < kSeedLength; ++i) seed[i] = static_cast<std::uint8_t>(i * 7);
  auto hs = streamOf(mac(base::asBytes(kInitiatorPadLabel), seed));
  base::Bytes hello;
  base::ByteWriter w(hello);
  // The header is the magic and the padding length, four big-endian bytes each, followed by that
  // much padding. With a padding of 8192 it comes to 8200 bytes.
  w.u32be(tc.magic).u32be(tc.padLen).zeros(tc.padLen);
  hs->apply(hello, hello);
  // The seed is put in front after the encryption, since the responder needs it in clear to derive
  // the key for the rest.
  hello.insert(hello.begin(), seed, seed + kSeedLength);

  std::uint8_t peerSeed[kSeedLength];
  ASSERT_TRUE(a->write(hello));
  ASSERT_TRUE(platform::net::readFull(*a, peerSeed));

  // The order matters: the initiator's seed comes first whichever side computes the key. Swapping
  // the two would give another key and an unreadable payload.
  base::Bytes seeds(seed, seed + kSeedLength);
  seeds.insert(seeds.end(), peerSeed, peerSeed + kSeedLength);
  auto tx = streamOf(mac(base::asBytes(kInitiatorDataLabel), seeds));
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
}

INSTANTIATE_TEST_SUITE_P(All, Zarn2Header,
                         testing::Values(HeaderCase{kMagicValue, 0, nullptr},
                                         HeaderCase{kMagicValue, 8192, nullptr},
                                         HeaderCase{kMagicValue, 8193, "padlen too long: 8193"},
                                         HeaderCase{0x2BF5CA7F, 0, "invalid magic value: 2bf5ca7f"}));

TEST(Zarn2Test, HandshakeFailures) {
  {
    // The other end stays open and silent, so the responder runs into its deadline and not into an
    // end of stream.
    auto [a, b] = platform::net::pipe();
    auto r = Zarn2Conn::newConn(b, false, std::chrono::milliseconds(100));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().isTimeout());
  }
  {  // seed complete, header cut short
    auto [a, b] = platform::net::pipe();
    // Twenty bytes cover the seed and a part of the eight-byte header. Closing the write side then
    // turns the wait for the rest into an unexpected end of stream.
    ASSERT_TRUE(a->write(base::Bytes(20, 1)));
    ASSERT_TRUE(a->closeWrite());
    auto r = Zarn2Conn::newConn(b, false, std::chrono::seconds(5));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), base::ErrorKind::unexpected_eof);
  }
}

TEST(Zarn2Test, SharedSecretIsRefusedOnBothSides) {
  auto t = newTransport();
  EXPECT_EQ(t->Name(), "zarn2");
  auto cf = t->ClientFactory("");
  ASSERT_TRUE(cf);
  // Unrelated arguments, and no arguments at all, must be accepted; the refusal further down is
  // tied to the one name.
  pt::Args ok;
  ok.Add("other", "1");
  EXPECT_TRUE((*cf)->ParseArgs(ok));
  EXPECT_TRUE(t->ServerFactory("", ok));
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
