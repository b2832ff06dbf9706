// The DTLS and SCTP layers wired back to back in memory, fed junk by a peer that holds the
// link: each layer drops what it must and ends with an error otherwise, never crashes.

#include <gtest/gtest.h>

#include <malloc.h>
#include <usrsctp.h>

#include <cstring>
#include <random>
#include <thread>

#include "platform/webrtc/dtls.hpp"
#include "platform/webrtc/loop.hpp"
#include "platform/webrtc/sctp.hpp"
#include "tests/platform/webrtc/harness.hpp"

namespace {
using namespace webrtc_test;
using namespace platform::webrtc::detail;

// The generator is passed in with a fixed seed, so a failing run can be repeated with the same
// bytes.
base::Bytes random(std::mt19937& rng, std::size_t n) {
  base::Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

struct DtlsPair {
  std::shared_ptr<Loop> loop = Loop::acquire().value();
  std::unique_ptr<DtlsTransport> a, b;
  base::Event aOpen, bOpen, bFailed;
  base::Chan<base::Bytes> toB{4096};
  std::vector<base::Bytes> fromA;  // what a sent, for replays
  bool holdA = false;              // a's datagrams stay in fromA instead of reaching b

  void start() {
    auto ca = Certificate::generate().value(), cb = Certificate::generate().value();
    loop->run([&] {
      DtlsTransport::Callbacks ac, bc;
      ac.sendDown = [this](base::ByteSpan p) {
        base::Bytes d(p.begin(), p.end());
        fromA.push_back(d);
        if (!holdA) loop->post([this, d] { if (b) b->input(d); });
        return true;
      };
      ac.onOpen = [this] { aOpen.set(); };
      bc.sendDown = [this](base::ByteSpan p) {
        base::Bytes d(p.begin(), p.end());
        loop->post([this, d] { if (a) a->input(d); });
        return true;
      };
      bc.onOpen = [this] { bOpen.set(); };
      bc.onData = [this](base::ByteSpan p) { toB.trySend(base::Bytes(p.begin(), p.end())); };
      bc.onClosed = [this](std::optional<base::Error> e) {
        if (e) bFailed.set();
      };
      a = std::make_unique<DtlsTransport>(*loop, ca, true, cb->fingerprint(), ac);
      b = std::make_unique<DtlsTransport>(*loop, cb, false, ca->fingerprint(), bc);
      ASSERT_TRUE(a->init());
      ASSERT_TRUE(b->init());
      a->start();
      b->start();
    });
  }
  ~DtlsPair() {
    loop->run([&] {
      a.reset();
      b.reset();
    });
    // What the goodbyes posted runs before the pair goes; it finds neither end.
    loop->run([] {});
  }
};

TEST(Layers, DtlsDropsJunkRecordsFromThePeer) {
  DtlsPair p;
  p.start();
  ASSERT_TRUE(p.aOpen.waitFor(10s));
  ASSERT_TRUE(p.bOpen.waitFor(10s));
  std::mt19937 rng(3);
  std::vector<base::Bytes> junk;
  // Application data whose MAC fails, in the current and in other epochs; replays of
  // real records; truncated records. RFC 6347 section 4.1.2.7: discarded silently.
  for (std::uint8_t epoch : {1, 2, 7}) {
    // Header of 13 bytes plus 100 of noise, with the length field matching. The shortened copy
    // made below keeps that length but has only 17 body bytes.
    auto rec = random(rng, 13 + 100);
    rec[0] = 23;
    rec[1] = 0xfe;
    rec[2] = 0xfd;
    rec[3] = 0;
    rec[4] = epoch;
    rec[11] = 0;
    rec[12] = 100;
    junk.push_back(rec);
    rec.resize(30);
    junk.push_back(rec);
  }
  for (auto& old : p.fromA) junk.push_back(old);
  for (int i = 0; i < 20; ++i) junk.push_back(random(rng, rng() % 200));
  p.loop->run([&] {
    for (auto& j : junk) p.b->input(j);
  });
  // Still up: a real record gets through.
  p.loop->run([&] { ASSERT_TRUE(p.a->send(base::asBytes("after the junk"))); });
  std::optional<base::Bytes> got;
  // Messages that arrive ahead of the expected one are skipped, up to a fixed number so that the
  // test ends.
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(p.toB.recvFor(got, 10s, {}), base::RecvStatus::ok);
    if (base::asText(*got) == "after the junk") break;
  }
  EXPECT_EQ(base::asText(*got), "after the junk");
  EXPECT_FALSE(p.bFailed.isSet());
}

TEST(Layers, DtlsDatagramOfManyRecordsLeavesNoBacklog) {
  DtlsPair p;
  p.start();
  ASSERT_TRUE(p.aOpen.waitFor(10s));
  ASSERT_TRUE(p.bOpen.waitFor(10s));
  // What a peer of its own can make: a thousand one-byte records in one datagram, then a
  // datagram with a single record. That record must come out of its own input, and
  // nothing of the flood may still be held then.
  auto flood = [&](int round) {
    base::Bytes big, marker;
    p.loop->run([&] {
      p.holdA = true;
      p.fromA.clear();
      for (int i = 0; i < 1000; ++i) ASSERT_TRUE(p.a->send(base::asBytes("f")));
      for (auto& d : p.fromA) big.insert(big.end(), d.begin(), d.end());
      p.fromA.clear();
      ASSERT_TRUE(p.a->send(base::asBytes("marker " + std::to_string(round))));
      ASSERT_EQ(p.fromA.size(), 1u);
      marker = p.fromA[0];
      p.holdA = false;
    });
    std::size_t fromFlood = 0;
    std::vector<std::string> withMarker;
    p.loop->run([&] {
      p.b->input(big);
      while (p.toB.tryRecv()) ++fromFlood;
      p.b->input(marker);
      while (auto got = p.toB.tryRecv()) withMarker.emplace_back(base::asText(*got));
    });
    EXPECT_GT(fromFlood, 0u);
    EXPECT_EQ(withMarker, std::vector<std::string>{"marker " + std::to_string(round)})
        << "round " << round << ": records still held from the flood";
  };
  flood(0);
  const std::size_t before = mallinfo2().uordblks;
  for (int round = 1; round < 200 && !testing::Test::HasFailure(); ++round) flood(round);
  // 200 floods of about 36 KB each: a backlog would hold several megabytes.
  EXPECT_LT(mallinfo2().uordblks, before + 1024 * 1024);
  EXPECT_FALSE(p.bFailed.isSet());
}

TEST(Layers, DtlsHandshakeJunkEndsWithAnError) {
  auto loop = Loop::acquire().value();
  auto cert = Certificate::generate().value();
  base::Event failed;
  std::unique_ptr<DtlsTransport> server;
  std::mt19937 rng(5);
  loop->run([&] {
    DtlsTransport::Callbacks cb;
    // There is no peer: replies are reported as sent and dropped.
    cb.sendDown = [](base::ByteSpan) { return true; };
    cb.onClosed = [&](std::optional<base::Error> e) {
      if (e) failed.set();
    };
    // Its own fingerprint merely fills the parameter, as this handshake never gets as far as a
    // peer certificate.
    server = std::make_unique<DtlsTransport>(*loop, cert, false, cert->fingerprint(), cb);
    ASSERT_TRUE(server->init());
    // A ClientHello-shaped record whose body is noise.
    for (int i = 0; i < 8 && !failed.isSet(); ++i) {
      // Record header 13, handshake header 12, body 60. The record length of 72 is 12 + 60, so the
      // record is well formed and the noise reaches the handshake parser. More are sent only until
      // the failure is reported.
      auto rec = random(rng, 13 + 12 + 60);
      rec[0] = 22;
      rec[1] = 0xfe;
      rec[2] = 0xff;
      rec[3] = rec[4] = 0;
      rec[11] = 0;
      rec[12] = 72;
      rec[13] = 1;  // client_hello
      server->input(rec);
    }
  });
  EXPECT_TRUE(failed.waitFor(5s));
  loop->run([&] { server.reset(); });
}

struct SctpPair {
  std::shared_ptr<Loop> loop = Loop::acquire().value();
  std::unique_ptr<SctpTransport> a, b;
  base::Event aOpen, bOpen, bClosed;
  base::Chan<base::Bytes> toB{4096};
  // Overwritten by each packet a sends, so it holds just the latest; read it on the loop, where it
  // is written.
  base::Bytes lastFromA;

  void start() {
    loop->run([&] {
      SctpTransport::Callbacks ac, bc;
      ac.sendDown = [this](base::ByteSpan p) {
        base::Bytes d(p.begin(), p.end());
        lastFromA = d;
        loop->post([this, d] { if (b) b->input(d); });
        return true;
      };
      ac.onOpen = [this] { aOpen.set(); };
      bc.sendDown = [this](base::ByteSpan p) {
        base::Bytes d(p.begin(), p.end());
        loop->post([this, d] { if (a) a->input(d); });
        return true;
      };
      bc.onOpen = [this] { bOpen.set(); };
      bc.onMessage = [this](std::uint16_t, std::uint32_t, base::Bytes d, bool) {
        toB.trySend(std::move(d));
      };
      bc.onClosed = [this](std::optional<base::Error>) { bClosed.set(); };
      a = std::make_unique<SctpTransport>(*loop, 5000, 5000, ac);
      b = std::make_unique<SctpTransport>(*loop, 5000, 5000, bc);
      ASSERT_TRUE(a->start());
      ASSERT_TRUE(b->start());
    });
  }
  ~SctpPair() {
    loop->run([&] {
      a.reset();
      b.reset();
    });
    // What the goodbyes posted runs before the pair goes; it finds neither end.
    loop->run([] {});
  }
};

TEST(Layers, SctpTransportGoneAbortsTheAssociationAtOnce) {
  SctpPair p;
  p.start();
  ASSERT_TRUE(p.aOpen.waitFor(10s));
  ASSERT_TRUE(p.bOpen.waitFor(10s));
  base::Bytes last;
  p.loop->run([&] {
    p.a.reset();
    last = p.lastFromA;
  });
  ASSERT_GT(last.size(), 12u);
  EXPECT_EQ(last[12], 6) << "the last chunk a sent is not an ABORT";
  // Without the ABORT the peer would wait out its heartbeats, about 15 s.
  EXPECT_TRUE(p.bClosed.waitFor(2s));
}

// A packet of a's with its checksum set right for what it now holds.
base::Bytes sealed(base::Bytes d) {
  std::memset(d.data() + 8, 0, 4);
  std::uint32_t crc = usrsctp_crc32c(d.data(), d.size());
  std::memcpy(d.data() + 8, &crc, 4);  // the stack's byte order
  return d;
}

// The DATA packet that carried `text` from a to b.
base::Bytes sendAndCapture(SctpPair& p, std::string_view text) {
  base::Bytes d;
  p.loop->run([&] {
    ASSERT_EQ(p.a->send(1, 53, base::asBytes(text), {}), SctpTransport::SendResult::ok);
    d = p.lastFromA;
  });
  std::optional<base::Bytes> got;
  EXPECT_EQ(p.toB.recvFor(got, 10s, {}), base::RecvStatus::ok);
  if (got) {
    EXPECT_EQ(base::asText(*got), text);
  }
  return d;
}

bool stillCarries(SctpPair& p, std::string_view text) {
  bool sent = false;
  p.loop->run([&] {
    sent = p.a->established() && p.a->send(1, 53, base::asBytes(text), {}) ==
                                     SctpTransport::SendResult::ok;
  });
  std::optional<base::Bytes> got;
  return sent && p.toB.recvFor(got, 5s, {}) == base::RecvStatus::ok &&
         base::asText(*got) == text && !p.bClosed.isSet();
}

TEST(Layers, SctpDropsPacketsWithBadChecksumsAndSurvivesBadChunks) {
  SctpPair p;
  p.start();
  ASSERT_TRUE(p.aOpen.waitFor(10s));
  ASSERT_TRUE(p.bOpen.waitFor(10s));
  base::Bytes real = sendAndCapture(p, "first");
  ASSERT_GE(real.size(), 12u + 16u);
  ASSERT_EQ(sealed(real), real) << "the test's checksum is not the stack's";
  std::mt19937 rng(9);
  std::vector<base::Bytes> junk;
  for (std::size_t i = 0; i < real.size(); i += 3) {  // one flipped bit: checksum fails
    auto d = real;
    d[i] ^= static_cast<std::uint8_t>(1u << (i % 8));
    junk.push_back(d);
  }
  for (int i = 0; i < 20; ++i) junk.push_back(random(rng, rng() % 300));
  // Right checksum, chunks that are not understood: the high bits of the type say skip
  // them, or drop the packet, and either way the association stands.
  for (std::uint8_t type : {0x3f, 0x7f, 0xbf, 0xff}) {
    auto d = real;
    d.resize(12 + 8);
    d[12] = type;
    d[13] = 0;
    base::putU16be(d.data() + 14, 8);
    junk.push_back(sealed(d));
  }
  // Right checksum, chunk lengths that run past the packet.
  for (std::uint16_t len : {0xffff, 200}) {
    auto d = real;
    base::putU16be(d.data() + 14, len);
    junk.push_back(sealed(d));
  }
  p.loop->run([&] {
    for (auto& j : junk) p.b->input(j);
  });
  EXPECT_TRUE(stillCarries(p, "second"));
}

}  // namespace

namespace {
TEST(Loop, RapidUseFromManyThreadsNeverStartsASecondLoop) {
  std::weak_ptr<Loop> first;
  {
    auto l = Loop::acquire().value();
    first = l;
  }
  // With every user gone the loop stays, so nothing can start beside one winding down.
  ASSERT_FALSE(first.expired());
  std::atomic<int> others{0}, ran{0};
  std::vector<std::thread> users;
  for (int t = 0; t < 4; ++t) {
    users.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // What a connection's create and close do with the loop, then the loop itself.
        PeerConnection::create(loopbackConfig()).value()->close();
        auto l = Loop::acquire().value();
        if (l != first.lock()) others++;
        l->run([&] { ran++; });
      }
    });
  }
  for (auto& u : users) u.join();
  EXPECT_EQ(others.load(), 0);
  EXPECT_EQ(ran.load(), 800);
  EXPECT_FALSE(first.expired());
}
}  // namespace
