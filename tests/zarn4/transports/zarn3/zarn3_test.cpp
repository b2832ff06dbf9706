/*
 * Tests zarn3 over in-memory pipes, with a real client and with an initiator written by hand. The
 * handshake needs no more than the two public keys; the magic that separates random padding from
 * ciphertext is sent with the first write and searched for on the first read. The hand-written
 * peer must therefore send its hello, read the other key to derive magics and ciphers, and only
 * then encrypt. The tests go on to the limits of that search, the bytes left around the magic, and
 * what failed handshakes leave behind.
 */
#include "zarn4/transports/zarn3/zarn3.hpp"

#include <future>
#include <random>

#include <gtest/gtest.h>

#include "base/thread.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/net/pipe.hpp"
#include "zarn4/common/csrand/csrand.hpp"
#include "zarn4/common/uniformdh/uniformdh.hpp"
#include "zarn4/transports/zarn3/labels.hpp"

namespace zarn4::transports::zarn3 {
namespace {

namespace crypto = platform::crypto;
namespace uniformdh = common::uniformdh;
using platform::net::ConnPtr;

// Hands out at most `limit` bytes per read, so that the magic search sees its input in
// predictable pieces.
class TrickleConn : public platform::net::ConnWrapper {
 public:
  TrickleConn(ConnPtr inner, std::size_t limit) : ConnWrapper(std::move(inner)), limit_(limit) {}
  base::Result<std::size_t> read(base::MutByteSpan b) override {
    return inner_->read(b.first(std::min(b.size(), limit_)));
  }

 private:
  std::size_t limit_;
};

// The initiator's end written out by hand from the wire format, with chosen padding.
struct ManualPeer {
  ConnPtr conn;
  // A new key is made for each peer while it is constructed, because sendHello already needs its
  // public half.
  uniformdh::PrivateKey key = *uniformdh::GenerateKey(common::csrand::bytes);
  std::unique_ptr<crypto::AesCtr> tx, rx;
  crypto::Digest32 txMagic{}, rxMagic{};

  void sendHello(std::size_t padding) {
    base::Bytes hello(key.wire().begin(), key.wire().end());
    // The padding directly follows the key with no length in front of it, so the receiver can find
    // its end only by searching for the magic.
    hello.resize(hello.size() + padding, 0x5a);
    ASSERT_TRUE(conn->write(hello));
  }
  // Reads exactly one public key and leaves any padding behind it in the pipe. tx and rx are null
  // until this has run, so encrypt must come later. The peer plays the initiator, hence the
  // initiator labels for what it sends and the responder labels for what it receives.
  void readPeerKey() {
    uniformdh::Block wire;
    ASSERT_TRUE(platform::net::readFull(*conn, wire));
    uniformdh::PublicKey peer;
    ASSERT_TRUE(peer.SetBytes(wire));
    auto s = *uniformdh::Handshake(key, peer);
    auto txs = crypto::hmacSha256(s, base::asBytes(kInitiatorDataLabel));
    auto rxs = crypto::hmacSha256(s, base::asBytes(kResponderDataLabel));
    txMagic = crypto::hmacSha256(s, base::asBytes(kInitiatorMagicLabel));
    rxMagic = crypto::hmacSha256(s, base::asBytes(kResponderMagicLabel));
    tx = std::make_unique<crypto::AesCtr>(base::ByteSpan(txs).first(16), base::ByteSpan(txs).subspan(16));
    rx = std::make_unique<crypto::AesCtr>(base::ByteSpan(rxs).first(16), base::ByteSpan(rxs).subspan(16));
  }
  base::Bytes encrypt(std::string_view text) {
    base::Bytes out = base::toBytes(text);
    // Encryption moves the key stream on, so texts have to be sent in the order in which they were
    // encrypted.
    tx->apply(out, out);
    return out;
  }
};

struct Pair {
  ConnPtr left, right;
};

Pair pipePair() {
  auto [a, b] = platform::net::pipe(256 * 1024);
  return {a, b};
}

std::future<base::Result<std::shared_ptr<Zarn3Conn>>> startResponder(ConnPtr c) {
  return std::async(std::launch::async, [c] { return Zarn3Conn::newConn(c, false, std::chrono::seconds(5)); });
}

TEST(Zarn3Test, ClientAndServerAgreeBothWays) {
  auto [a, b] = pipePair();
  auto server = startResponder(b);
  auto client = Zarn3Conn::newConn(a, true);
  auto srv = server.get();
  ASSERT_TRUE(client && srv) << (client ? srv.error().text() : client.error().text());

  std::mt19937 rng(3);
  base::Bytes up(300000), down(200000);
  for (auto& c : up) c = static_cast<std::uint8_t>(rng());
  for (auto& c : down) c = static_cast<std::uint8_t>(rng());

  auto readAll = [](Zarn3Conn& c, std::size_t n) {
    base::Bytes got(n);
    EXPECT_TRUE(platform::net::readFull(c, got));
    return got;
  };
  auto w1 = base::spawn([&] { ASSERT_TRUE((*client)->write(up)); }).value();
  auto w2 = base::spawn([&] { ASSERT_TRUE((*srv)->write(down)); }).value();
  EXPECT_EQ(readAll(**srv, up.size()), up);
  EXPECT_EQ(readAll(**client, down.size()), down);
}

// Each case sets how far into the stream the magic lies and which error, if any, the first read
// must give.
struct MagicCase {
  std::size_t prePadding;  // bytes between the public key and the magic
  bool withMagic;
  const char* error;       // nullptr: accepted
};
void PrintTo(const MagicCase& c, std::ostream* os) {
  *os << c.prePadding << (c.withMagic ? " bytes, magic" : " bytes, no magic");
}

class Zarn3MagicSearch : public testing::TestWithParam<MagicCase> {};

TEST_P(Zarn3MagicSearch, Limits) {
  const auto& tc = GetParam();
  auto [a, b] = pipePair();
  // The responder sees the bytes in reads of 1000.
  auto server = startResponder(std::make_shared<TrickleConn>(b, 1000));
  ManualPeer peer{a};
  // No padding goes out with the key, so the bytes counted against the limit are exactly those of
  // the test case. The handshake completes here although no magic has been sent yet.
  peer.sendHello(0);
  peer.readPeerKey();
  auto srv = server.get();
  ASSERT_TRUE(srv);

  // The magic has 32 bytes, so 8194 bytes of padding put its end at byte 8226, the last place
  // where it is accepted. One more byte makes it 8227 and the peer is refused although the magic
  // is there.
  base::Bytes rest(tc.prePadding, 0x77);
  if (tc.withMagic) rest.insert(rest.end(), peer.txMagic.begin(), peer.txMagic.end());
  auto payload = peer.encrypt("first payload");
  rest.insert(rest.end(), payload.begin(), payload.end());
  ASSERT_TRUE(peer.conn->write(rest));

  std::uint8_t buf[64];
  auto n = (*srv)->read(buf);
  if (tc.error == nullptr) {
    ASSERT_TRUE(n) << n.error().text();
    // The read drops padding and magic and returns just the decrypted text, which had arrived
    // behind them.
    EXPECT_EQ(base::asText(base::ByteSpan(buf, *n)), "first payload");
  } else {
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().text(), tc.error);
    // The failed search closed the connection.
    EXPECT_FALSE((*srv)->read(buf));
  }
}

INSTANTIATE_TEST_SUITE_P(
    All, Zarn3MagicSearch,
    testing::Values(MagicCase{0, true, nullptr}, MagicCase{8194, true, nullptr},
                    MagicCase{8195, true, "peer sent too much pre-magic-padding"},
                    MagicCase{8226, false, "failed to find peer magic value"}));

TEST(Zarn3Test, PayloadWithTheMagicComesFirstAndFirstWriteSendsTheMagic) {
  auto [a, b] = pipePair();
  auto server = startResponder(b);
  ManualPeer peer{a};
  // Padding may come in two parts, and the limit applies to their sum: 4097 here and 4097 before
  // the magic make 8194, the largest amount accepted.
  peer.sendHello(4097);
  peer.readPeerKey();
  auto srv = server.get();
  ASSERT_TRUE(srv);

  // Magic and payload in one write, then the peer goes quiet and closes its end.
  base::Bytes rest(4097, 1);
  rest.insert(rest.end(), peer.txMagic.begin(), peer.txMagic.end());
  auto payload = peer.encrypt("abcdefghij");
  rest.insert(rest.end(), payload.begin(), payload.end());
  ASSERT_TRUE(peer.conn->write(rest));

  std::string got;
  // The buffer is smaller than the ten bytes that came with the magic, so it takes several reads
  // to fetch them. Text already decrypted has to be kept between the calls.
  std::uint8_t small[3];
  while (got.size() < 10) {
    auto n = (*srv)->read(small);
    ASSERT_TRUE(n);
    got.append(base::asText(base::ByteSpan(small, *n)));
  }
  EXPECT_EQ(got, "abcdefghij");

  // A zero-byte write still sends padding and the magic; the next only ciphertext.
  ASSERT_TRUE((*srv)->write({}));
  ASSERT_TRUE((*srv)->write(base::asBytes("xyz")));
  // Closing the responder is what ends the loop below: once the pipe is drained the peer's read
  // fails. The bound of 100 rounds keeps the loop finite in any case.
  ASSERT_TRUE((*srv)->close());
  base::Bytes wire;
  std::uint8_t chunk[4096];
  for (int i = 0; i < 100; ++i) {
    auto n = peer.conn->read(chunk);
    if (!n) break;
    wire.insert(wire.end(), chunk, chunk + *n);
  }
  // Padding of unknown length comes before the magic, so the peer has to search for it just as the
  // responder does.
  auto it = std::search(wire.begin(), wire.end(), peer.rxMagic.begin(), peer.rxMagic.end());
  ASSERT_NE(it, wire.end());
  base::Bytes after(it + kMagicLength, wire.end());
  // Three bytes after the magic show that the empty write added no ciphertext and that the second
  // write sent neither padding nor magic again.
  ASSERT_EQ(after.size(), 3u);
  // The key stream starts with the first byte after the magic; padding and magic are sent outside
  // it. Decrypting from an earlier byte would put it out of step.
  peer.rx->apply(after, after);
  EXPECT_EQ(base::asText(after), "xyz");
}

TEST(Zarn3Test, HandshakeFailures) {
  {  // A peer that never sends its key: the deadline ends the handshake.
    auto [a, b] = pipePair();
    auto r = Zarn3Conn::newConn(b, false, std::chrono::milliseconds(100));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().isTimeout()) << r.error().text();
  }
  {  // A truncated key.
    auto [a, b] = pipePair();
    // A hundred bytes are fewer than a public key has, and closing the write side makes the
    // shortage final, so the handshake ends at once and not at its deadline.
    ASSERT_TRUE(a->write(base::Bytes(100, 3)));
    ASSERT_TRUE(a->closeWrite());
    auto r = Zarn3Conn::newConn(b, false, std::chrono::seconds(5));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), base::ErrorKind::unexpected_eof);
  }
}

TEST(Zarn3Test, FactoriesAndDialClosesOnFailure) {
  auto t = newTransport();
  EXPECT_EQ(t->Name(), "zarn3");
  // The directory does not exist, and both factories must still be created, so nothing they need
  // may depend on it.
  auto cf = t->ClientFactory("/nonexistent");
  ASSERT_TRUE(cf);
  pt::Args args;
  args.Add("anything", "x");
  EXPECT_TRUE((*cf)->ParseArgs(args));
  auto sf = t->ServerFactory("/nonexistent", args);
  ASSERT_TRUE(sf);
  EXPECT_FALSE((*sf)->Args().has_value());

  auto [a, b] = pipePair();
  ASSERT_TRUE(b->close());  // the bridge hangs up at once
  // The function hands out the near end of a pipe whose far end is already closed. The test keeps
  // its own reference to that end, so that it can look at its state after Dial has failed.
  DialFunc dial = [c = a](const std::string& net, const std::string& addr) -> base::Result<ConnPtr> {
    EXPECT_EQ(net, "tcp");
    EXPECT_EQ(addr, "127.0.0.1:9");
    return c;
  };
  auto r = (*cf)->Dial("tcp", "127.0.0.1:9", dial, (*cf)->ParseArgs({}).value());
  ASSERT_FALSE(r);
  std::uint8_t x;
  // The kind is closed and not an end of stream, which shows that Dial closed its own end and did
  // not merely notice that the peer had gone.
  EXPECT_EQ(a->read(base::MutByteSpan(&x, 1)).error().kind(), base::ErrorKind::closed);
}

}  // namespace
}  // namespace zarn4::transports::zarn3
