#include "zarn4/transports/zarn3/zarn3.hpp"

#include <random>

#include <gtest/gtest.h>

#include "base/thread.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/net/pipe.hpp"
#include "tests/support/loop_wire.hpp"
#include "zarn4/common/csrand/csrand.hpp"
#include "zarn4/common/uniformdh/uniformdh.hpp"
#include "zarn4/transports/zarn3/labels.hpp"

namespace zarn4::transports::zarn3 {
namespace {

namespace crypto = platform::crypto;
namespace uniformdh = common::uniformdh;
using loop_wire::Pending;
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

// The threaded connections or those of the executor's loops.
enum class Face { threads, loops };
const char* name(Face f) { return f == Face::threads ? "Threads" : "Loops"; }

// One end's handshake on its face, over a fresh TCP connection's end. The threaded bridge
// reads in pieces of at most `trickle` bytes.
Pending start(loop_wire::Ends& e, bool initiator, Face face, base::Duration timeout = std::chrono::seconds(5),
              std::size_t trickle = 0) {
  if (face == Face::threads) {
    ConnPtr c = initiator ? e.client : e.bridge;
    if (trickle > 0) c = std::make_shared<TrickleConn>(c, trickle);
    return Pending::onThread([c, initiator, timeout] { return Zarn3Conn::newConn(c, initiator, timeout); });
  }
  auto c = initiator ? e.asyncClient : e.asyncBridge;
  return Pending::onLoop(c->loop(), initiator ? clientHandshakeAsync(c, timeout) : serverHandshakeAsync(c, timeout));
}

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

// A bridge end on its face, with a hand-written initiator on the client's end.
struct Bridge {
  ManualPeer peer;
  Pending server;
  loop_wire::Ends ends;
};
Bridge startBridge(Face face, base::Duration timeout = std::chrono::seconds(5), std::size_t trickle = 0) {
  auto e = loop_wire::tcpEnds(false, face == Face::loops);
  return {ManualPeer{e.client}, start(e, false, face, timeout, trickle), e};
}

class Zarn3Faces : public testing::TestWithParam<std::tuple<Face, Face>> {};

TEST_P(Zarn3Faces, ClientAndBridgeAgreeBothWays) {
  const auto [clientFace, bridgeFace] = GetParam();
  auto e = loop_wire::tcpEnds(clientFace == Face::loops, bridgeFace == Face::loops);
  auto server = start(e, false, bridgeFace);
  auto client = start(e, true, clientFace).get();
  auto srv = server.get();
  ASSERT_TRUE(client) << client.error().text();
  ASSERT_TRUE(srv) << srv.error().text();

  std::mt19937 rng(3);
  base::Bytes up(300000), down(200000);
  for (auto& c : up) c = static_cast<std::uint8_t>(rng());
  for (auto& c : down) c = static_cast<std::uint8_t>(rng());
  auto readAll = [](platform::net::Conn& c, std::size_t n) {
    base::Bytes got(n);
    EXPECT_TRUE(platform::net::readFull(c, got));
    return got;
  };
  auto w1 = base::spawn([&] { ASSERT_TRUE((*client)->write(up)); }).value();
  auto w2 = base::spawn([&] { ASSERT_TRUE((*srv)->write(down)); }).value();
  EXPECT_EQ(readAll(**srv, up.size()), up);
  EXPECT_EQ(readAll(**client, down.size()), down);
}

INSTANTIATE_TEST_SUITE_P(All, Zarn3Faces,
                         testing::Combine(testing::Values(Face::threads, Face::loops),
                                          testing::Values(Face::threads, Face::loops)),
                         [](const auto& i) {
                           return std::string(name(std::get<0>(i.param))) + "To" + name(std::get<1>(i.param));
                         });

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

class Zarn3MagicSearch : public testing::TestWithParam<std::tuple<MagicCase, Face>> {};

TEST_P(Zarn3MagicSearch, Limits) {
  const auto& [tc, face] = GetParam();
  // The threaded bridge sees the bytes in reads of 1000; the loop bridge as they come.
  auto b = startBridge(face, std::chrono::seconds(5), 1000);
  b.peer.sendHello(0);
  b.peer.readPeerKey();
  auto srv = b.server.get();
  ASSERT_TRUE(srv);

  base::Bytes rest(tc.prePadding, 0x77);
  if (tc.withMagic) rest.insert(rest.end(), b.peer.txMagic.begin(), b.peer.txMagic.end());
  auto payload = b.peer.encrypt("first payload");
  rest.insert(rest.end(), payload.begin(), payload.end());
  ASSERT_TRUE(b.peer.conn->write(rest));

  std::uint8_t buf[64];
  auto n = (*srv)->read(buf);
  if (tc.error == nullptr) {
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(base::asText(base::ByteSpan(buf, *n)), "first payload");
    return;
  }
  ASSERT_FALSE(n);
  if (face == Face::threads) {
    EXPECT_EQ(n.error().text(), tc.error);
  } else {
    // Where the reads end decides which limit is met first.
    EXPECT_TRUE(n.error().text() == "peer sent too much pre-magic-padding" ||
                n.error().text() == "failed to find peer magic value")
        << n.error().text();
  }
  // The failed search closed the connection.
  EXPECT_FALSE((*srv)->read(buf));
}

INSTANTIATE_TEST_SUITE_P(
    All, Zarn3MagicSearch,
    testing::Combine(testing::Values(MagicCase{0, true, nullptr}, MagicCase{8194, true, nullptr},
                                     MagicCase{8195, true, "peer sent too much pre-magic-padding"},
                                     MagicCase{8226, false, "failed to find peer magic value"}),
                     testing::Values(Face::threads, Face::loops)));

// The search keeps only what could start a magic: however the stream is cut into reads, it
// finds the magic at the same place, or fails. (Past the limit, where the reads end decides
// which of the two limits is met first.)
TEST(Zarn3Test, MagicSearchDoesNotDependOnHowReadsCutTheStream) {
  Magic magic;
  for (std::size_t i = 0; i < kMagicLength; ++i) magic[i] = static_cast<std::uint8_t>(0xa0 + i);
  struct Case {
    std::size_t prePadding;
    bool withMagic;
    bool found;
  };
  const Case cases[] = {{0, true, true}, {31, true, true}, {8194, true, true}, {8195, true, false}, {8226, false, false}};
  for (const auto& c : cases) {
    base::Bytes stream(c.prePadding, 0x77);
    // Padding that ends like the magic begins, so that a search restarting in the wrong place
    // misses it.
    if (c.prePadding >= 8) std::copy(magic.begin(), magic.begin() + 8, stream.end() - 8);
    if (c.withMagic) stream.insert(stream.end(), magic.begin(), magic.end());
    stream.insert(stream.end(), {1, 2, 3});
    for (std::size_t piece : {std::size_t{1}, std::size_t{31}, std::size_t{32}, std::size_t{1000}, stream.size()}) {
      SCOPED_TRACE(testing::Message() << c.prePadding << " bytes before, reads of " << piece);
      MagicSearch search(magic);
      base::Result<bool> found = false;
      std::size_t fed = 0;
      while (found && !*found && fed < stream.size()) {
        const std::size_t n = std::min(piece, stream.size() - fed);
        found = search.feed(base::ByteSpan(stream).subspan(fed, n));
        fed += n;
      }
      if (!c.found) {
        ASSERT_FALSE(found);
        EXPECT_TRUE(found.error().text() == "peer sent too much pre-magic-padding" ||
                    found.error().text() == "failed to find peer magic value")
            << found.error().text();
        continue;
      }
      ASSERT_TRUE(found && *found);
      // What follows the magic is what the reads brought after it.
      auto held = search.takeBytes();
      base::Bytes after(held.begin() + static_cast<std::ptrdiff_t>(search.start()), held.end());
      base::Bytes want(stream.begin() + static_cast<std::ptrdiff_t>(c.prePadding + kMagicLength),
                       stream.begin() + static_cast<std::ptrdiff_t>(fed));
      EXPECT_EQ(after, want);
    }
  }
}

class Zarn3Bridge : public testing::TestWithParam<Face> {};

TEST_P(Zarn3Bridge, PayloadWithTheMagicComesFirstAndFirstWriteSendsTheMagic) {
  auto b = startBridge(GetParam());
  b.peer.sendHello(4097);
  b.peer.readPeerKey();
  auto srv = b.server.get();
  ASSERT_TRUE(srv);

  // Magic and payload in one write, then the peer goes quiet.
  base::Bytes rest(4097, 1);
  rest.insert(rest.end(), b.peer.txMagic.begin(), b.peer.txMagic.end());
  auto payload = b.peer.encrypt("abcdefghij");
  rest.insert(rest.end(), payload.begin(), payload.end());
  ASSERT_TRUE(b.peer.conn->write(rest));

  std::string got;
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
  ASSERT_TRUE((*srv)->close());
  base::Bytes wire;
  std::uint8_t chunk[4096];
  for (int i = 0; i < 100; ++i) {
    auto n = b.peer.conn->read(chunk);
    if (!n) break;
    wire.insert(wire.end(), chunk, chunk + *n);
  }
  auto it = std::search(wire.begin(), wire.end(), b.peer.rxMagic.begin(), b.peer.rxMagic.end());
  ASSERT_NE(it, wire.end());
  EXPECT_LE(it - wire.begin(), 2 * kMaxPadding) << "more than the hello's and the magic's padding";
  base::Bytes after(it + kMagicLength, wire.end());
  ASSERT_EQ(after.size(), 3u);
  b.peer.rx->apply(after, after);
  EXPECT_EQ(base::asText(after), "xyz");
}

TEST_P(Zarn3Bridge, HandshakeFailures) {
  {  // A peer that never sends its key: the deadline ends the handshake.
    auto b = startBridge(GetParam(), std::chrono::milliseconds(100));
    auto r = b.server.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().isTimeout()) << r.error().text();
  }
  {  // A truncated key.
    auto b = startBridge(GetParam());
    ASSERT_TRUE(b.peer.conn->write(base::Bytes(100, 3)));
    ASSERT_TRUE(b.peer.conn->closeWrite());
    auto r = b.server.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), base::ErrorKind::unexpected_eof) << r.error().text();
  }
}

INSTANTIATE_TEST_SUITE_P(All, Zarn3Bridge, testing::Values(Face::threads, Face::loops),
                         [](const auto& i) { return name(i.param); });

// Probers of the loop bridge hold no thread. Those that stop inside their key hear the
// bridge's hello and nothing more until the deadline; garbage passes for a key, and the
// search for a magic that never comes fails the first read, which closes the connection.
TEST(Zarn3Loops, ProbersAddNoThreadsAndHearOnlyTheHello) {
  constexpr int kProbers = 100;
  constexpr auto kTimeout = std::chrono::seconds(1);
  (void)platform::exec::Executor::get();
  const int threadsBefore = loop_wire::threadCount();
  const auto started = base::Clock::now();
  std::vector<Bridge> halfway, garbage;
  base::Bytes junk(20000);
  crypto::randomBytes(junk);
  for (int i = 0; i < kProbers; ++i) {
    halfway.push_back(startBridge(Face::loops, kTimeout));
    ASSERT_TRUE(halfway.back().peer.conn->write(base::Bytes(100, 9)));
    garbage.push_back(startBridge(Face::loops, kTimeout));
    ASSERT_TRUE(garbage.back().peer.conn->write(junk));
  }
  EXPECT_LE(loop_wire::threadCount(), threadsBefore) << "the handshakes took threads";
  // What a prober hears before the end: the bridge's key and padding at most.
  auto heard = [](ConnPtr& c) {
    std::size_t n = 0;
    base::Bytes buf(65536);
    for (;;) {
      auto r = c->read(buf);
      if (!r) return n;
      n += *r;
    }
  };
  for (auto& b : garbage) {
    auto srv = b.server.get();
    ASSERT_TRUE(srv) << srv.error().text();
    std::uint8_t buf[16];
    auto r = (*srv)->read(buf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "failed to find peer magic value");
    EXPECT_LE(heard(b.peer.conn), uniformdh::Size + kMaxPadding);
  }
  for (auto& b : halfway) {
    auto r = b.server.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().isTimeout()) << r.error().text();
    (void)b.ends.asyncBridge->close();  // as the host does
    EXPECT_LE(heard(b.peer.conn), uniformdh::Size + kMaxPadding);
  }
  EXPECT_GE(base::Clock::now() - started, kTimeout);
  EXPECT_LE(loop_wire::threadCount(), threadsBefore);
}

TEST(Zarn3Loops, ClientClosesItsConnectionWhenTheHandshakeFails) {
  auto e = loop_wire::tcpEnds(true, false);
  ASSERT_TRUE(e.bridge->close());  // the bridge hangs up at once
  auto r = Pending::onLoop(e.asyncClient->loop(), clientHandshakeAsync(e.asyncClient)).get();
  ASSERT_FALSE(r);
  std::uint8_t x;
  auto read = platform::exec::blocking(e.asyncClient)->read(base::MutByteSpan(&x, 1));
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().is(base::ErrorKind::closed)) << read.error().text();
}

TEST(Zarn3Test, FactoriesAndDialClosesOnFailure) {
  auto t = newTransport();
  EXPECT_EQ(t->Name(), "zarn3");
  auto cf = t->ClientFactory("/nonexistent");
  ASSERT_TRUE(cf);
  pt::Args args;
  args.Add("anything", "x");
  EXPECT_TRUE((*cf)->ParseArgs(args));
  auto sf = t->ServerFactory("/nonexistent", args);
  ASSERT_TRUE(sf);
  EXPECT_FALSE((*sf)->Args().has_value());
  EXPECT_TRUE((*sf)->wrapsAsync()) << "the bridge would run a thread per connection";

  auto [a, b] = platform::net::pipe(256 * 1024);
  ASSERT_TRUE(b->close());  // the bridge hangs up at once
  DialFunc dial = [c = a](const std::string& net, const std::string& addr) -> base::Result<ConnPtr> {
    EXPECT_EQ(net, "tcp");
    EXPECT_EQ(addr, "127.0.0.1:9");
    return c;
  };
  auto r = (*cf)->Dial("tcp", "127.0.0.1:9", dial, (*cf)->ParseArgs({}).value());
  ASSERT_FALSE(r);
  std::uint8_t x;
  EXPECT_EQ(a->read(base::MutByteSpan(&x, 1)).error().kind(), base::ErrorKind::closed);
}

}  // namespace
}  // namespace zarn4::transports::zarn3
