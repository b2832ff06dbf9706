// The session end to end without WebRTC: peers are TCP connections to wendle-bridge, whose
// streams reach an echoing OR port. Bulk both ways while the peer under the session is
// killed again and again; what every peer carried; a write before any peer exists; the close.

#include "wendle/client/lib/session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>

#include "base/thread.hpp"
#include "platform/net/tcp.hpp"
#include "testbed/kelvo/checks.hpp"
#include "testbed/kelvo/kelvo.hpp"
#include "testbed/wendle_bridge/bridge.hpp"
#include "tests/wendle/client/lib/session/helpers.hpp"
#include "wendle/common/encapsulation/encapsulation.hpp"
#include "wendle/client/lib/bytes_logger.hpp"
#include "wendle/common/log/log.hpp"

namespace wendle::client::lib {
namespace {

using namespace std::chrono_literals;
using base::Bytes;
using testing::BridgeTongue;

std::uint8_t pat(std::uint64_t i) { return static_cast<std::uint8_t>((i * 2654435761u) >> 11); }

struct Rig {
  std::unique_ptr<testbed::kelvo::OrPort> orPort;
  std::shared_ptr<testbed::wendle_bridge::Bridge> bridge;
  std::shared_ptr<BridgeTongue> tongue;
  std::shared_ptr<Peers> pool;
  // The OR port echoes unless given a handler.
  explicit Rig(int max, testbed::kelvo::ConnHandler orHandler = {})
      : orPort(orHandler ? testbed::kelvo::OrPort::start(std::move(orHandler)).value()
                         : testbed::kelvo::OrPort::echo().value()) {
    testbed::wendle_bridge::Config cfg;
    cfg.dialOr = [addr = orPort->addr().toString()] { return platform::net::dial("tcp", addr); };
    bridge = testbed::wendle_bridge::Bridge::start(cfg).value();
    tongue = std::make_shared<BridgeTongue>(bridge->addr().text, max);
    pool = Peers::NewPeers(tongue).value();
  }
  ~Rig() { bridge->close(); }
};

// The record bodies of a peer's messages after the first two; every message must be exactly
// one data record.
std::vector<Bytes> datagrams(const std::vector<Bytes>& msgs) {
  std::vector<Bytes> out;
  for (std::size_t i = 2; i < msgs.size(); ++i) {
    struct Once {
      base::ByteReader r;
      base::Result<std::size_t> read(base::MutByteSpan b) {
        if (r.empty()) return base::fail(base::Error::eof());
        std::size_t n = std::min(b.size(), r.remaining());
        (void)r.copy(b.first(n));
        return n;
      }
    } src{base::ByteReader(msgs[i])};
    EXPECT_GE(msgs[i][0], 0x80) << "message " << i << " is not a data record";
    auto d = common::encapsulation::ReadData(src);
    EXPECT_TRUE(d);
    EXPECT_TRUE(src.r.empty()) << "message " << i << " holds more than one record";
    if (d) out.push_back(*d);
  }
  return out;
}

TEST(WendleSession, BulkBothWaysWhileThePeerUnderneathKeepsDying) {
  log::discard();
  Rig rig(2);
  auto conn = dialWithPeers(rig.pool).value();
  EXPECT_EQ(conn->streamId(), 3u);
  constexpr std::size_t kBytes = 32u << 20;
  auto w = base::spawn([&] {
             Bytes chunk(50000);
             for (std::size_t off = 0; off < kBytes; off += chunk.size()) {
               std::size_t n = std::min(chunk.size(), kBytes - off);
               for (std::size_t j = 0; j < n; ++j) chunk[j] = pat(off + j);
               ASSERT_TRUE(conn->write(base::ByteSpan(chunk.data(), n)));
             }
           }).value();
  // Every 4 MiB echoed, or every 2 seconds, a fresh peer joins the pool and the one in use dies.
  base::Chan<int> progress(64);
  base::Event done;
  std::atomic<int> kills{0};
  auto killer = base::spawn([&] {
                  while (!done.isSet() && kills < 40) {
                    std::optional<int> p;
                    auto st = progress.recvFor(p, 2s, {&done});
                    if (st == base::RecvStatus::canceled || st == base::RecvStatus::closed) return;
                    // At capacity a spare already waits; either way the peer in use may go.
                    (void)rig.pool->Collect();
                    std::lock_guard lk(rig.tongue->mu);
                    for (auto& peer : rig.tongue->made) {
                      if (!peer->Closed() && peer->messages().size() > 2) {
                        (void)peer->close();
                        ++kills;
                        break;
                      }
                    }
                  }
                }).value();
  Bytes buf(65536);
  std::size_t got = 0, nextMark = 4u << 20;
  ASSERT_TRUE(conn->setReadDeadline(base::deadlineIn(120s)));
  while (got < kBytes) {
    auto n = conn->read(buf);
    ASSERT_TRUE(n) << n.error().text() << " after " << got;
    for (std::size_t j = 0; j < *n; ++j) ASSERT_EQ(buf[j], pat(got + j)) << "at " << got + j;
    got += *n;
    if (got >= nextMark) {
      (void)progress.trySend(1);
      nextMark += 4u << 20;
    }
  }
  done.set();
  killer.join();
  w.join();
  EXPECT_GE(kills.load(), 3);
  std::printf("peers killed under the transfer: %d\n", kills.load());

  // Every peer opened with Token and the same client id; then one data record per message,
  // each a KCP datagram of the same conversation.
  std::set<Bytes> ids;
  std::set<std::uint32_t> convs;
  std::size_t used = 0;
  std::vector<std::shared_ptr<testing::StreamWendle>> made;
  {
    std::lock_guard lk(rig.tongue->mu);
    made = rig.tongue->made;
  }
  for (auto& peer : made) {
    auto msgs = peer->messages();
    if (msgs.empty()) continue;
    ++used;
    ASSERT_GE(msgs.size(), 2u);
    EXPECT_EQ(msgs[0], Bytes(common::turbotunnel::Token.begin(), common::turbotunnel::Token.end()));
    EXPECT_EQ(msgs[1].size(), 8u);
    ids.insert(msgs[1]);
    for (const auto& d : datagrams(msgs)) {
      ASSERT_GE(d.size(), 24u);
      ASSERT_LE(d.size(), 1400u);
      base::ByteReader r(d);
      std::uint32_t conv;
      ASSERT_TRUE(r.u32le(conv));
      convs.insert(conv);
    }
  }
  EXPECT_GE(used, 4u);
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(convs.size(), 1u);
  EXPECT_EQ(rig.bridge->clients(), 1u);
  EXPECT_TRUE(conn->close());
}

TEST(WendleSession, AWriteBeforeAnyPeerWaitsForTheFirstOne) {
  log::discard();
  Rig rig(1);
  rig.tongue->held = true;
  auto conn = dialWithPeers(rig.pool).value();
  ASSERT_TRUE(conn->write(base::asBytes("early bytes")));
  rig.tongue->release.set();
  Bytes buf(64);
  ASSERT_TRUE(conn->setReadDeadline(base::deadlineIn(30s)));
  std::string got;
  while (got.size() < 11) {
    auto n = conn->read(buf);
    ASSERT_TRUE(n) << n.error().text();
    got.append(base::asText(base::ByteSpan(buf.data(), *n)));
  }
  EXPECT_EQ(got, "early bytes");
  EXPECT_TRUE(conn->close());
}

TEST(WendleSession, EachConnectionHasItsOwnClientIdAndCloseTearsDownInOrder) {
  std::mutex mu;
  std::vector<std::string> lines;
  base::Event stopped;
  log::setOutput([&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
    if (l.find("ConnectLoop: stopped.") != std::string_view::npos) stopped.set();
  });
  Rig rig(1);
  Rig rig2(1);
  auto a = dialWithPeers(rig.pool).value();
  auto b = dialWithPeers(rig2.pool).value();
  Bytes buf(8);
  for (auto* c : {a.get(), b.get()}) {
    ASSERT_TRUE(c->write(base::asBytes("x")));
    ASSERT_TRUE(c->setReadDeadline(base::deadlineIn(30s)));
    ASSERT_TRUE(c->read(buf));
  }
  auto idOf = [](Rig& r) {
    std::lock_guard lk(r.tongue->mu);
    return r.tongue->made.at(0)->messages().at(1);
  };
  EXPECT_NE(idOf(rig), idOf(rig2));
  {
    std::lock_guard lk(mu);
    // One peer dialled per connection, each announced once.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                              return l.find("redialing on same connection") != std::string::npos;
                            }),
              2);
    lines.clear();
  }
  EXPECT_TRUE(a->close());
  EXPECT_TRUE(stopped.waitFor(10s));
  EXPECT_TRUE(a->close());  // a second close is harmless
  // The close's own lines in order; the connect loop stops once the pool has ended.
  std::vector<std::string> seen;
  {
    std::lock_guard lk(mu);
    for (auto& l : lines)
      for (const char* want :
           {"---- WendleConn: closed stream 3 ---", "---- WendleConn: end collecting wendles ---",
            "---- WendleConn: discarding finished session ---", "ConnectLoop: stopped."})
        if (l.find(want) != std::string::npos) seen.push_back(want);
  }
  auto at = [&](const char* l) { return std::find(seen.begin(), seen.end(), l) - seen.begin(); };
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(at("---- WendleConn: closed stream 3 ---"), 0);
  EXPECT_EQ(at("---- WendleConn: end collecting wendles ---"), 1);
  EXPECT_GT(at("---- WendleConn: discarding finished session ---"), 1);
  EXPECT_GT(at("ConnectLoop: stopped."), 1);
  EXPECT_TRUE(rig.tongue->made.at(0)->Closed());
  EXPECT_FALSE(a->write(base::asBytes("late")));
  EXPECT_TRUE(b->close());
  log::resetOutput();
}

// What the far end's application saw of one stream: the bytes (checked against the
// pattern) and whether it got the stream's end after them.
struct FarEnd {
  std::mutex mu;
  std::size_t got = 0;
  bool intact = true, ended = false;
  base::Event done;

  // Reads to the end; or, given `answer`, reads that many bytes, sends them back and closes.
  testbed::kelvo::ConnHandler handler(std::optional<std::size_t> answer = std::nullopt) {
    return [this, answer](platform::net::ConnPtr c) {
      (void)c->setReadDeadline(base::deadlineIn(120s));
      Bytes buf(64 * 1024), back;
      for (;;) {
        std::size_t want = answer ? std::min(buf.size(), *answer - got) : buf.size();
        if (want == 0) break;
        auto n = c->read(base::MutByteSpan(buf.data(), want));
        std::lock_guard lk(mu);
        if (!n) {
          ended = n.error().isEof();
          break;
        }
        for (std::size_t j = 0; j < *n; ++j) intact = intact && buf[j] == pat(got + j);
        if (answer) back.insert(back.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
        got += *n;
      }
      if (answer) (void)c->write(back);
      (void)c->close();
      done.set();
    };
  }
};

void writePattern(platform::net::Conn& c, std::size_t bytes) {
  Bytes chunk(256 * 1024);
  for (std::size_t off = 0; off < bytes; off += chunk.size()) {
    std::size_t n = std::min(chunk.size(), bytes - off);
    for (std::size_t j = 0; j < n; ++j) chunk[j] = pat(off + j);
    ASSERT_TRUE(c.write(base::ByteSpan(chunk.data(), n)));
  }
}

// Bytes written right before the application ends its side must all reach the far end,
// followed by the stream's end, whether it closes at once or half-closes to read an answer.
TEST(WendleSession, WhatWasWrittenBeforeACloseOrAHalfCloseArrivesAndThenTheEnd) {
  log::discard();
  for (std::size_t bytes : {std::size_t{1} << 10, std::size_t{1} << 20, std::size_t{8} << 20}) {
    for (bool half : {false, true}) {
      SCOPED_TRACE(::testing::Message() << bytes << " bytes, " << (half ? "half-close" : "close"));
      FarEnd far;
      Rig rig(1, far.handler(half ? std::optional(bytes) : std::nullopt));
      auto conn = dialWithPeers(rig.pool).value();
      writePattern(*conn, bytes);
      if (half) {
        ASSERT_TRUE(conn->closeWrite());
        EXPECT_FALSE(conn->write(base::asBytes("late")));
        ASSERT_TRUE(conn->setReadDeadline(base::deadlineIn(120s)));
        Bytes buf(64 * 1024);
        std::size_t got = 0;
        bool intact = true;
        base::Result<std::size_t> n;
        while ((n = conn->read(buf))) {
          for (std::size_t j = 0; j < *n; ++j) intact = intact && buf[j] == pat(got + j);
          got += *n;
        }
        EXPECT_TRUE(n.error().isEof()) << n.error().text();
        EXPECT_EQ(got, bytes);
        EXPECT_TRUE(intact);
      }
      EXPECT_TRUE(conn->close());
      ASSERT_TRUE(far.done.waitFor(60s));
      {
        std::lock_guard lk(far.mu);
        EXPECT_EQ(far.got, bytes);
        EXPECT_TRUE(far.intact);
        if (!half) {
          EXPECT_TRUE(far.ended);
        }
      }
      EXPECT_TRUE(testbed::kelvo::eventually(
          [&] { return rig.bridge->stats().streamEnds == 1; }, 10s));
    }
  }
}

// Writes a word and waits for its echo.
base::Status echoes(platform::net::Conn& c, std::string_view word, base::Duration limit) {
  TRY(c.write(base::asBytes(word)));
  TRY(c.setReadDeadline(base::deadlineIn(limit)));
  std::string got;
  Bytes buf(64);
  while (got.size() < word.size()) {
    auto n = TRY(c.read(buf));
    got.append(base::asText(base::ByteSpan(buf.data(), n)));
  }
  if (got != word) return base::fail("echoed " + got);
  return {};
}

// With one peer allowed, the session goes on over a replacement as soon as the peer in use
// ends (well before the connect loop's 10 s tick), or soon after the peer in use has let
// nothing through or withheld one of the segments, while passing enough to never look silent.
TEST(WendleSession, ALostOrUselessPeerIsReplacedAtOnce) {
  log::discard();
  const SessionOptions opts{.noProgress = 2s};
  using Side = testing::WithholdingWendle::Side;
  enum Kind { kKilled, kHole, kWithholding, kWithholdingOurs };
  for (Kind kind : {kKilled, kHole, kWithholding, kWithholdingOurs}) {
    const char* name = kind == kKilled ? "killed peer"
                       : kind == kHole ? "hole"
                       : kind == kWithholding ? "peer withholding the bridge's segment"
                                              : "peer withholding our segment";
    SCOPED_TRACE(name);
    Rig rig(1);
    if (kind == kHole) rig.tongue->holes = 1;
    if (kind == kWithholding) rig.tongue->withhold = Side::bridges;
    if (kind == kWithholdingOurs) rig.tongue->withhold = Side::ours;
    auto conn = dialWithPeers(rig.pool, opts).value();
    auto t0 = base::Clock::now();
    if (kind != kHole) {
      ASSERT_TRUE(echoes(*conn, "first", 30s));
      t0 = base::Clock::now();
    }
    if (kind == kKilled) {
      std::lock_guard lk(rig.tongue->mu);
      ASSERT_EQ(rig.tongue->made.size(), 1u);
      (void)rig.tongue->made[0]->close();
    }
    // Below the tick, so that only a collection at once can pass; long enough to need more
    // than one segment back.
    std::string word(20000, 'a');
    for (std::size_t i = 0; i < word.size(); ++i) word[i] = static_cast<char>('a' + i % 26);
    auto st = echoes(*conn, word, (kind == kKilled ? 0s : opts.noProgress) + 8s);
    ASSERT_TRUE(st) << st.error().text();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - t0);
    std::printf("%s: bytes flow again %lld ms after it %s\n", name,
                static_cast<long long>(ms.count()),
                kind == kKilled ? "was closed" : kind == kHole ? "came" : "began to withhold");
    EXPECT_TRUE(conn->close());
    std::lock_guard lk(rig.tongue->mu);
    if (kind == kHole) {
      ASSERT_EQ(rig.tongue->madeHoles.size(), 1u);
      EXPECT_TRUE(rig.tongue->madeHoles[0]->Closed());
    }
    if (kind == kWithholding || kind == kWithholdingOurs) {
      ASSERT_EQ(rig.tongue->madeWithholding.size(), 1u);
      EXPECT_TRUE(rig.tongue->madeWithholding[0]->Closed());
    }
  }
}

void silentPeerIsReplaced(bool lateFirstPeer) {
  log::discard();
  Rig rig(1);
  rig.tongue->held = lateFirstPeer;
  auto conn = dialWithPeers(rig.pool).value();
  // The first peer comes 2 s after the first bytes, which wait (and are resent) meanwhile.
  auto releaser = base::spawn([&] {
                    if (lateFirstPeer) base::Event().waitFor(2s);
                    rig.tongue->release.set();
                  }).value();
  auto first = echoes(*conn, "first", 30s);
  releaser.join();
  ASSERT_TRUE(first) << first.error().text();
  std::shared_ptr<testing::StreamWendle> silent;
  {
    std::lock_guard lk(rig.tongue->mu);
    ASSERT_EQ(rig.tongue->made.size(), 1u);
    silent = rig.tongue->made[0];
  }
  silent->mute();
  auto t0 = base::Clock::now();
  std::string word(20000, 'a');
  for (std::size_t i = 0; i < word.size(); ++i) word[i] = static_cast<char>('a' + i % 26);
  // Half the no-progress limit: only a replacement taken on suspicion passes.
  auto st = echoes(*conn, word, 5s);
  ASSERT_TRUE(st) << st.error().text();
  std::printf("silent peer: bytes flow again %lld ms after it fell silent\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - t0)
                      .count()));
  EXPECT_TRUE(silent->Closed());
  {
    std::lock_guard lk(rig.tongue->mu);
    EXPECT_EQ(rig.tongue->made.size(), 2u) << "one collection for one suspicion";
  }
  EXPECT_TRUE(conn->close());
}

// A proxy that vanishes (its process killed) neither closes nor answers. With one peer
// allowed and the no-progress limit at its 10 s, the session suspects it within a few round
// trips, collects a replacement beside it and moves there; what waited is sent again at once.
// Also when the first bytes had to wait for the first peer: that wait is no round trip.
TEST(WendleSession, APeerThatFallsSilentIsReplacedLongBeforeTheNoProgressLimit) {
  for (bool lateFirstPeer : {false, true}) {
    SCOPED_TRACE(lateFirstPeer ? "first peer late" : "first peer at once");
    silentPeerIsReplaced(lateFirstPeer);
  }
}

// A path where nothing ever gets through must not turn into a stream of collections: each
// suspicion costs one, and the wait for the next one doubles (1, 2, 4 s: about 7 s until the
// fourth peer, where a fixed wait would take about 3).
TEST(WendleSession, RepeatedSuspicionsBackOff) {
  log::discard();
  Rig rig(1);
  rig.tongue->holes = 1000;
  const SessionOptions opts{.noProgress = 120s, .closeLinger = 1s};
  auto conn = dialWithPeers(rig.pool, opts).value();
  ASSERT_TRUE(conn->write(base::asBytes("lost")));
  ASSERT_TRUE(testbed::kelvo::eventually(
      [&] {
        std::lock_guard lk(rig.tongue->mu);
        return rig.tongue->caught.size() >= 4;
      },
      60s));
  {
    std::lock_guard lk(rig.tongue->mu);
    auto span = rig.tongue->caught[3] - rig.tongue->caught[0];
    std::printf("four peers collected over %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(span).count()));
    EXPECT_GE(span, 5s);
  }
  // The suspect goes once its replacement is in use, a moment after the collection.
  EXPECT_TRUE(testbed::kelvo::eventually(
      [&] {
        std::lock_guard lk(rig.tongue->mu);
        for (std::size_t i = 0; i + 1 < rig.tongue->madeHoles.size(); ++i)
          if (!rig.tongue->madeHoles[i]->Closed()) return false;
        return true;
      },
      10s))
      << "a suspect is dropped once replaced";
}

// A session that cannot deliver (every proxy a hole) lingers on close for no longer than its
// linger, and then nothing of it is left: no session, no KCP, no packet connection, no peer.
TEST(WendleSession, CloseOfAStuckSessionEndsEverythingAfterTheLinger) {
  log::discard();
  Rig rig(2);
  rig.tongue->holes = 1000;
  // The watch looks once a second: a linger of several looks lets it replace a useless peer
  // at least once even on a loaded machine.
  const SessionOptions opts{.noProgress = 1s, .closeLinger = 5s};
  rig.pool->setBytesLogger(newBytesSyncLogger());
  startConnectLoop(rig.pool, platform::exec::Executor::get().next());
  auto s = newSession(rig.pool, opts).value();
  std::weak_ptr<platform::mux::Session> sess = s.sess;
  std::weak_ptr<platform::kcp::KcpConn> kcp = s.kcp;
  std::weak_ptr<common::turbotunnel::RedialPacketConn> pconn = s.pconn;
  auto stream = s.sess->openStream().value();
  auto conn = std::make_shared<WendleConn>(stream, std::move(s), rig.pool, opts.closeLinger);
  stream.reset();
  writePattern(*conn, 200 * 1024);  // within the window a new stream may use unanswered
  auto t0 = base::Clock::now();
  EXPECT_TRUE(conn->close());
  std::printf("a stuck session's close took %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         base::Clock::now() - t0)
                                         .count()));
  conn.reset();
  EXPECT_TRUE(testbed::kelvo::eventually(
      [&] { return sess.expired() && kcp.expired() && pconn.expired(); }, 10s))
      << "session " << !sess.expired() << ", KCP " << !kcp.expired() << ", packet connection "
      << !pconn.expired();
  std::lock_guard lk(rig.tongue->mu);
  EXPECT_GE(rig.tongue->madeHoles.size(), 2u) << "useless peers are replaced meanwhile";
  for (auto& h : rig.tongue->madeHoles) EXPECT_TRUE(h->Closed());
}

}  // namespace
}  // namespace wendle::client::lib
