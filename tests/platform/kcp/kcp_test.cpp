// The engine on a clock the test drives: wire bytes of captured segments, retransmission
// and probe schedules, bad input, and bulk transfer over a lossy, reordering, duplicating
// link simulated in the same thread.

#include "platform/kcp/kcp.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

namespace platform::kcp {
namespace {

using base::Bytes;
using base::ByteSpan;

// Collects what an engine sends. The sink holds this object's address, so the object has to stay
// in place and outlive the engine, which is why tests declare it first.
struct Captured {
  std::vector<Bytes> datagrams;
  Kcp::Output sink() {
    // The span is only lent for the call, so the bytes are copied.
    return [this](ByteSpan d) { datagrams.emplace_back(d.begin(), d.end()); };
  }
  // Splits each datagram into its segments, in sending order. The decoded spans point into the
  // datagrams, so payloads are copied and the result survives clearing them.
  std::vector<std::pair<SegmentHeader, Bytes>> segments() const {
    std::vector<std::pair<SegmentHeader, Bytes>> out;
    for (const auto& d : datagrams) {
      std::vector<std::pair<SegmentHeader, ByteSpan>> segs;
      EXPECT_TRUE(decodeSegments(d, segs));
      for (auto& [h, b] : segs) out.emplace_back(h, Bytes(b.begin(), b.end()));
    }
    return out;
  }
};

Bytes le32(std::uint32_t v) {
  // Lowest byte first: 0x11223344 becomes 44 33 22 11.
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Builds a segment as the peer would send it, with fragment number 0 and the length taken from the
// data. Tests that need a false length overwrite the bytes afterwards.
Bytes segment(std::uint32_t conv, std::uint8_t cmd, std::uint16_t wnd, std::uint32_t ts,
              std::uint32_t sn, std::uint32_t una, ByteSpan data) {
  Bytes d;
  encodeHeader({conv, cmd, 0, wnd, ts, sn, una, static_cast<std::uint32_t>(data.size())}, d);
  d.insert(d.end(), data.begin(), data.end());
  return d;
}

constexpr std::uint32_t kConv = 0x11223344;
// An empty receive side offers its byte bound in full segments.
constexpr std::uint16_t kEmptyWnd = kRcvBufBytes / kSegmentCharge;
static_assert(kEmptyWnd == 0x16C1);

TEST(KcpWire, DataSegmentBytesMatchTheHeaderTable) {
  Captured cap;
  Kcp k(kConv, cap.sink());
  k.send(base::asBytes("hello"));
  k.flush(0x0A0B0C0D);
  ASSERT_EQ(cap.datagrams.size(), 1u);
  Bytes want = cat({{0x44, 0x33, 0x22, 0x11},  // conv, little-endian
                    {81},                      // cmd: data
                    {0},                       // frg: stream mode
                    {0xC1, 0x16},              // wnd: free full segments
                    {0x0D, 0x0C, 0x0B, 0x0A},  // ts
                    {0, 0, 0, 0},              // sn
                    {0, 0, 0, 0},              // una
                    {5, 0, 0, 0},              // len
                    base::toBytes("hello")});
  EXPECT_EQ(cap.datagrams[0], want);
}

TEST(KcpWire, AckEchoesTheTimestampAndCarriesUnaAndWindow) {
  Captured cap;
  Kcp k(kConv, cap.sink());
  auto seg0 = segment(kConv, kCmdPush, 32, 0xCAFE0001, 0, 0, base::asBytes("ab"));
  auto seg1 = segment(kConv, kCmdPush, 32, 0xCAFE0002, 1, 0, base::asBytes("cd"));
  ASSERT_TRUE(k.input(cat({seg0, seg1}), 5000));
  k.flush(5010);
  ASSERT_EQ(cap.datagrams.size(), 1u);  // both acks in one datagram
  Bytes ack0 = cat({le32(kConv), {82, 0, 0xC1, 0x16}, le32(0xCAFE0001), le32(0), le32(2), le32(0)});
  Bytes ack1 = cat({le32(kConv), {82, 0, 0xC1, 0x16}, le32(0xCAFE0002), le32(1), le32(2), le32(0)});
  EXPECT_EQ(cap.datagrams[0], cat({ack0, ack1}));
  std::uint8_t buf[8];
  EXPECT_EQ(k.recv(buf), 4u);
  EXPECT_EQ(base::asText(ByteSpan(buf, 4)), "abcd");
}

TEST(KcpWire, StreamModePacksWritesIntoFullSegmentsAndDatagramsStayWithinTheMtu) {
  Captured cap;
  Kcp k(kConv, cap.sink());
  k.send(Bytes(1000, 'a'));
  k.send(Bytes(1000, 'b'));  // tops up the first segment, the rest starts a second
  k.send(Bytes(10, 'c'));
  k.flush(0);
  auto segs = cap.segments();
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].first.len, kMss);
  // 2010 bytes were written in three calls, but only two segments result: one full, the other with
  // the rest.
  EXPECT_EQ(segs[1].first.len, 2010u - kMss);
  for (std::size_t i = 0; i < segs.size(); ++i) {
    EXPECT_EQ(segs[i].first.frg, 0);
    EXPECT_EQ(segs[i].first.sn, i);
    EXPECT_EQ(segs[i].first.conv, kConv);
  }
  for (const auto& d : cap.datagrams) {
    EXPECT_GE(d.size(), kOverhead);
    EXPECT_LE(d.size(), kMtu);
  }
  EXPECT_EQ(cap.datagrams[0].size(), kMtu);  // a full segment fills a datagram exactly
}

TEST(KcpWire, AcksAndSmallSegmentsShareDatagramsUpToTheMtu) {
  Captured cap;
  Kcp k(kConv, cap.sink());
  Bytes many;
  for (std::uint32_t sn = 0; sn < 100; ++sn) {
    auto s = segment(kConv, kCmdPush, 32, sn, sn, 0, base::asBytes("x"));
    many.insert(many.end(), s.begin(), s.end());
    // Each segment takes 25 bytes, so the first batch goes in at 53 segments, 1325 bytes, and the
    // remaining 47 follow after the loop. No flush comes between them, so all the acks wait for
    // the one below.
    if (many.size() > 1300) {
      ASSERT_TRUE(k.input(many, 10));
      many.clear();
    }
  }
  if (!many.empty()) {
    ASSERT_TRUE(k.input(many, 10));
  }
  k.flush(20);
  std::size_t acks = 0;
  for (const auto& d : cap.datagrams) {
    EXPECT_LE(d.size(), kMtu);
    // Acks carry no payload, so each datagram has to be a whole number of headers.
    EXPECT_EQ(d.size() % kOverhead, 0u);
  }
  for (auto& [h, b] : cap.segments()) {
    EXPECT_EQ(h.cmd, kCmdAck);
    // Segment n was sent with both number and timestamp n, so this checks that acks leave in order
    // of arrival and echo the right time.
    EXPECT_EQ(h.sn, acks);
    EXPECT_EQ(h.ts, acks);
    EXPECT_EQ(h.una, 100u);
    ++acks;
  }
  EXPECT_EQ(acks, 100u);
  // The division rounds up: 2400 bytes of acks take two datagrams, with 58 and 42 acks.
  EXPECT_EQ(cap.datagrams.size(), (100 * kOverhead + kMtu - 1) / kMtu);  // packed: 58 per datagram
}

// Drives update() every millisecond and records when data segments leave.
std::vector<std::uint32_t> sendTimes(Kcp& k, Captured& cap, std::uint32_t from,
                                     std::uint32_t until) {
  // Both ends of the range are included. A time appears once per data segment, so two segments
  // sent in the same millisecond give it twice.
  std::vector<std::uint32_t> times;
  for (std::uint32_t t = from; t <= until; ++t) {
    // Marks where this update's datagrams begin, so earlier ones are not counted again.
    std::size_t before = cap.datagrams.size();
    k.update(t);
    for (std::size_t i = before; i < cap.datagrams.size(); ++i) {
      std::vector<std::pair<SegmentHeader, ByteSpan>> segs;
      EXPECT_TRUE(decodeSegments(cap.datagrams[i], segs));
      for (auto& [h, b] : segs)
        if (h.cmd == kCmdPush) times.push_back(t);
    }
  }
  return times;
}

TEST(KcpTimers, RetransmissionBacksOffByTheEstimateAndMarksTheLinkDeadAfter20Sends) {
  Captured cap;
  Kcp k(kConv, cap.sink());
  k.send(base::asBytes("x"));
  // Initial RTO 200 ms; each time-out adds the current estimate (200): 200, 400, 600, ...
  auto times = sendTimes(k, cap, 0, 2000);
  // The waits between these sends are 200, 400, 600 and 800 ms.
  EXPECT_EQ(times, (std::vector<std::uint32_t>{0, 200, 600, 1200, 2000}));
  EXPECT_FALSE(k.dead());
  // Five sends are done and the next wait is 1000 ms.
  std::uint32_t t = 2000, rto = 1000;
  for (int sends = 5; sends < 20; ++sends) {
    t += rto;
    rto += 200;
    // The start is the millisecond after the previous send. In the first round t is 3000 and rto
    // is already 1200, so the range runs from 3000 - 1200 + 201 = 2001 to 3000.
    auto more = sendTimes(k, cap, t - rto + 201, t);
    ASSERT_EQ(more, std::vector<std::uint32_t>{t}) << "send " << sends + 1;
    // The engine has to stay alive through the 19th send and turn dead with the 20th.
    EXPECT_EQ(k.dead(), sends + 1 >= 20);
  }
}

TEST(KcpTimers, RttEstimateHasAFloorOf100Ms) {
  Captured cap;
  Kcp k(kConv, cap.sink());
  EXPECT_EQ(k.rto(), 200u);
  k.send(base::asBytes("x"));
  k.update(1000);
  // The ack echoes 1000 and arrives at 1002, which makes a round trip of 2 ms.
  ASSERT_TRUE(k.input(segment(kConv, kCmdAck, 32, 1000, 0, 1, {}), 1002));
  EXPECT_EQ(k.rto(), 100u);  // 2 + max(10, 4) would be 12
  EXPECT_EQ(k.waitSnd(), 0u);
  k.send(base::asBytes("y"));
  k.update(2000);
  // Sent at 2000 and acknowledged at 2300, so the sample is 300 ms, enough to lift the result
  // above the floor.
  ASSERT_TRUE(k.input(segment(kConv, kCmdAck, 32, 2000, 1, 2, {}), 2300));
  // srtt (7*2+300)/8 = 39, rttval (3*1+298)/4 = 75: 39 + 300
  EXPECT_EQ(k.rto(), 339u);
}

TEST(KcpTimers, AForgedTimestampCannotBreakTheEstimate) {
  Captured cap;
  Kcp k(kConv, cap.sink());
  // Four rounds, because later samples are averaged with the earlier estimate and take a different
  // path from the first.
  for (std::uint32_t sn = 0; sn < 4; ++sn) {
    k.send(base::asBytes("x"));
    k.flush(0x7FFFFFF0u);
    // Echoes a time stamp a billion milliseconds old.
    ASSERT_TRUE(k.input(segment(kConv, kCmdAck, 32, 0x3FFFFFF0u, sn, sn + 1, {}), 0x7FFFFFF0u));
    // The sample is 0x40000000, or 1073741824 ms. Seven times that, as the averaging needs, no
    // longer fits in 32 bits, yet the result has to stay between the limits.
    EXPECT_LE(k.rto(), kRtoMax);
    EXPECT_GE(k.rto(), kRtoMin);
  }
}

TEST(KcpTimers, WindowProbesStartAfter7sAndGrowByHalfUpTo120s) {
  Captured cap;
  Kcp k(kConv, cap.sink());
  // The peer reports a full receive window.
  ASSERT_TRUE(k.input(segment(kConv, kCmdWins, 0, 0, 0, 0, {}), 0));
  k.send(base::asBytes("held back"));
  std::vector<std::uint32_t> probes;
  // The clock runs in steps of 10 ms, and 700 seconds are long enough to reach the upper limit and
  // repeat it.
  for (std::uint32_t t = 0; t <= 700000; t += 10) {
    std::size_t before = cap.datagrams.size();
    k.update(t);
    for (std::size_t i = before; i < cap.datagrams.size(); ++i) {
      std::vector<std::pair<SegmentHeader, ByteSpan>> segs;
      ASSERT_TRUE(decodeSegments(cap.datagrams[i], segs));
      for (auto& [h, b] : segs) {
        // With the peer's window at zero no data may leave, so each segment seen here has to be a
        // probe.
        ASSERT_EQ(h.cmd, kCmdWask);
        EXPECT_EQ(h.len, 0u);
        probes.push_back(t);
      }
    }
  }
  std::vector<std::uint32_t> gaps;
  for (std::size_t i = 0; i < probes.size(); ++i)
    gaps.push_back(probes[i] - (i ? probes[i - 1] : 0));
  // 7 s, then each wait half again as long (7000, 10500, 15750, 23625, ...), at most 120 s,
  // each rounded up to the 10 ms update.
  ASSERT_GE(gaps.size(), 8u);
  EXPECT_EQ(gaps[0], 7000u);
  EXPECT_EQ(gaps[1], 10500u);
  EXPECT_EQ(gaps[2], 15750u);
  EXPECT_EQ(gaps[3], 23630u);
  // The wait grows from its exact value and not from the rounded gap: 23625 + 11812 = 35437, seen
  // as 35440. Growing from 23630 would have given 35450.
  EXPECT_EQ(gaps[4], 35440u);
  EXPECT_EQ(gaps[5], 53160u);
  EXPECT_EQ(gaps[6], 79740u);
  EXPECT_EQ(gaps[7], 119600u);  // 119598 rounded up to the update
  EXPECT_EQ(gaps.back(), 120000u);
  // A window reply lets the data go.
  cap.datagrams.clear();
  ASSERT_TRUE(k.input(segment(kConv, kCmdWins, 100, 0, 0, 0, {}), 700010));
  // The data leaves with the first update after the window opens and does not wait for the next
  // probe time.
  k.update(700010);
  auto segs = cap.segments();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].first.cmd, kCmdPush);
}

TEST(KcpTimers, AProbeIsAnsweredWithTheWindowAndAFullQueueReopensWithAReply) {
  Captured cap;
  Kcp k(kConv, cap.sink());
  ASSERT_TRUE(k.input(segment(kConv, kCmdWask, 32, 0, 0, 0, {}), 0));
  k.flush(10);
  auto segs = cap.segments();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].first.cmd, kCmdWins);
  EXPECT_EQ(segs[0].first.wnd, kEmptyWnd);

  // A peer that keeps to the window until it closes is never refused.
  Bytes full(kMss, 'q');
  std::uint32_t sn = 0;
  std::uint16_t wnd = kEmptyWnd;
  while (wnd > 0) {
    for (std::uint16_t i = 0; i < wnd; ++i, ++sn)
      ASSERT_TRUE(k.input(segment(kConv, kCmdPush, 32, 0, sn, 0, full), 20));
    cap.datagrams.clear();
    k.flush(20);
    segs = cap.segments();
    ASSERT_EQ(segs.size(), wnd);
    EXPECT_EQ(segs.back().first.una, sn);  // all taken
    wnd = segs.back().first.wnd;
  }
  EXPECT_LE(k.rcvHeld(), kRcvBufBytes);
  // Closed, it stays closed until the reader drains it to half, then says so at once.
  Bytes sink(kMss);
  std::size_t drained = 0;
  bool reopened = false;
  while (!reopened && k.recv(sink) > 0) {
    drained += kMss;
    cap.datagrams.clear();
    k.flush(30);
    for (auto& [h, b] : cap.segments()) {
      ASSERT_EQ(h.cmd, kCmdWins);
      EXPECT_GT(h.wnd, 0);
      reopened = true;
    }
  }
  EXPECT_TRUE(reopened);
  EXPECT_LE(k.rcvHeld(), kRcvBufBytes / 2);
  EXPECT_GT(k.rcvHeld() + kSegmentCharge, kRcvBufBytes / 2);
}

TEST(KcpTimers, ASegmentShownMissingIsResentBeforeItsTimerAtMostOncePerRoundTrip) {
  Captured cap;
  Kcp k(kConv, cap.sink());
  k.send(Bytes(2 * kMss, 'm'));
  k.flush(0);
  auto pushesAt = [&](std::uint32_t t) {
    cap.datagrams.clear();
    k.flush(t);
    std::vector<std::uint32_t> sns;
    for (auto& [h, b] : cap.segments())
      if (h.cmd == kCmdPush) sns.push_back(h.sn);
    return sns;
  };
  // sn 0 is lost, 1 arrives and is acknowledged 50 ms later (una stays 0): a round trip of
  // 50 ms, spread 25. An idle sender needs one skip, and the first copy no wait. The input
  // says so, for the caller to flush at once rather than at the next interval.
  ASSERT_TRUE(k.input(segment(kConv, kCmdAck, 32, 0, 1, 0, {}), 50));
  EXPECT_TRUE(k.flushDue());
  EXPECT_EQ(pushesAt(50), std::vector<std::uint32_t>{0});
  EXPECT_FALSE(k.flushDue());
  // Later data gets through at once, but the copy is given a round trip and twice the spread.
  k.send(Bytes(kMss, 'n'));
  EXPECT_EQ(pushesAt(60), std::vector<std::uint32_t>{2});
  ASSERT_TRUE(k.input(segment(kConv, kCmdAck, 32, 60, 2, 0, {}), 70));  // 45 ms, spread 28
  EXPECT_FALSE(k.flushDue());
  EXPECT_TRUE(pushesAt(70).empty());
  EXPECT_TRUE(pushesAt(150).empty());
  EXPECT_EQ(pushesAt(151), std::vector<std::uint32_t>{0});
  // Acknowledgements of segments sent before that copy prove nothing about it.
  ASSERT_TRUE(k.input(segment(kConv, kCmdAck, 32, 60, 2, 0, {}), 160));
  EXPECT_FALSE(k.flushDue());
  EXPECT_TRUE(pushesAt(250).empty());
  EXPECT_EQ(k.earlyRetransmissions(), 2u);
  EXPECT_EQ(k.retransmissions(), 2u);
  // With nothing sent after it to show it lost, that copy's timer runs out after the round
  // trip, twice the spread and an interval (151 + 101 + 10), well before a time-out (200).
  EXPECT_TRUE(pushesAt(261).empty());
  EXPECT_EQ(pushesAt(262), std::vector<std::uint32_t>{0});
  EXPECT_EQ(k.retransmissions(), 3u);
  EXPECT_EQ(k.earlyRetransmissions(), 2u);

  // While new data goes out in the same flush, it takes three skips.
  std::uint32_t sn = 3;
  for (std::uint32_t t = 400; t <= 420; t += 10, ++sn) {
    k.send(Bytes(kMss, 'o'));
    EXPECT_EQ(pushesAt(t), std::vector<std::uint32_t>{sn});
    ASSERT_TRUE(k.input(segment(kConv, kCmdAck, 32, t, sn, 0, {}), t + 10));
  }
  k.send(Bytes(kMss, 'p'));
  EXPECT_EQ(pushesAt(430), (std::vector<std::uint32_t>{0, 6}));
  EXPECT_EQ(k.earlyRetransmissions(), 3u);
}

// A fresh path under the session: whatever waits goes again at once, and the estimate and
// the timers start over instead of keeping the old path's round trip and back-off.
TEST(KcpTimers, AFreshPathResendsAtOnceAndForgetsTheBackOffAndTheRoundTrip) {
  Captured cap;
  Kcp k(kConv, cap.sink());
  // A round trip of 900 ms on the old path (or while no path existed).
  k.send(base::asBytes("w"));
  k.flush(0);
  ASSERT_TRUE(k.input(segment(kConv, kCmdAck, 32, 0, 0, 1, {}), 900));
  EXPECT_EQ(k.rto(), 900u + 4 * 450u);
  k.send(base::asBytes("x"));
  k.restartTimers(1000);
  EXPECT_EQ(k.rto(), kRtoDefault);
  cap.datagrams.clear();
  EXPECT_EQ(sendTimes(k, cap, 1000, 2300),
            (std::vector<std::uint32_t>{1000, 1200, 1600, 2200}));
  cap.datagrams.clear();
  k.restartTimers(2300);
  k.flush(2300);  // what the connection does on a new path
  ASSERT_EQ(cap.segments().size(), 1u);
  EXPECT_EQ(cap.segments()[0].first.cmd, kCmdPush);
  EXPECT_EQ(sendTimes(k, cap, 2301, 3100), (std::vector<std::uint32_t>{2500, 2900}));
  // The acknowledgement of a copy sent before the change gives no sample; it still counts.
  ASSERT_TRUE(k.input(segment(kConv, kCmdAck, 32, 2200, 1, 2, {}), 3150));
  EXPECT_EQ(k.rto(), kRtoDefault);
  EXPECT_EQ(k.waitSnd(), 0u);
}

// The receiver asks for an early flush once per hole, not for every segment behind it.
TEST(KcpTimers, ASegmentPastANewHoleAsksForOneEarlyFlush) {
  Captured cap;
  Kcp k(kConv, cap.sink());
  struct Step {
    std::uint32_t sn;
    bool due;
  };
  // 9 opens a second hole while 5 is still missing.
  for (auto [sn, due] : {Step{0, false}, Step{2, true}, Step{3, false}, Step{1, false},
                         Step{4, false}, Step{6, true}, Step{7, false}, Step{9, true},
                         Step{10, false}, Step{8, false}}) {
    SCOPED_TRACE(sn);
    ASSERT_TRUE(k.input(segment(kConv, kCmdPush, 32, 0, sn, 0, base::asBytes("x")), 1));
    EXPECT_EQ(k.flushDue(), due);
    if (due) k.flush(1);  // what the session does
    EXPECT_FALSE(k.flushDue());
  }
  EXPECT_EQ(k.readable(), 5u);
}

TEST(KcpTimers, IdleEngineNeedsNoUpdates) {
  Captured cap;
  Kcp k(kConv, cap.sink());
  // An empty result means that no update is needed until something is sent or received.
  EXPECT_FALSE(k.check(0).has_value());
  k.send(base::asBytes("x"));
  // Queued data is due at once.
  EXPECT_EQ(k.check(0), 0u);
  k.update(0);
  // The result is a point in time, not a wait: sent at 0 with a time-out of 200 ms, it is due at
  // 200 even when asked at 1.
  EXPECT_EQ(k.check(1), 200u);  // only the retransmission is pending
  ASSERT_TRUE(k.input(segment(kConv, kCmdAck, 32, 0, 0, 1, {}), 5));
  // The ack removed the last unacknowledged segment, so the retransmission timer goes with it.
  EXPECT_FALSE(k.check(5).has_value());
  ASSERT_TRUE(k.input(segment(kConv, kCmdPush, 32, 0, 0, 0, base::asBytes("y")), 6));
  EXPECT_EQ(k.check(6), 10u);  // the acknowledgement goes with the next update
}

struct BadCase {
  const char* name;
  Bytes datagram;
};

TEST(KcpInput, BadDatagramsAreRefusedWithoutHarm) {
  Bytes good = segment(kConv, kCmdPush, 32, 0, 0, 0, base::asBytes("ok"));
  Bytes longLen = segment(kConv, kCmdPush, 32, 0, 0, 0, base::asBytes("ok"));
  longLen[20] = 3;
  std::vector<BadCase> cases = {
      {"short", Bytes(23, 0)},
      {"wrong conv", segment(kConv + 1, kCmdPush, 32, 0, 0, 0, base::asBytes("zz"))},
      {"length past datagram", longLen},
      {"huge length",
       [] {
         Bytes d = segment(kConv, kCmdPush, 32, 0, 0, 0, {});
         d[23] = 0xFF;
         return d;
       }()},
      {"unknown command 80", segment(kConv, 80, 32, 0, 0, 0, {})},
      {"unknown command 85", segment(kConv, 85, 32, 0, 0, 0, {})},
      {"longer than the MSS", segment(kConv, kCmdPush, 32, 0, 0, 0, Bytes(kMss + 1, 'L'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Captured cap;
    Kcp k(kConv, cap.sink());
    EXPECT_FALSE(k.input(c.datagram, 0));
    EXPECT_EQ(k.readable(), 0u);
    // Still works afterwards.
    EXPECT_TRUE(k.input(good, 0));
    EXPECT_EQ(k.readable(), 2u);
  }
}

TEST(KcpInput, OutOfWindowNumbersNeitherBufferNorAcknowledgeNorLoseData) {
  Captured cap;
  Kcp k(kConv, cap.sink());
  k.send(Bytes(3000, 'd'));
  k.flush(0);
  // 3000 bytes make three segments, numbered 0 to 2.
  ASSERT_EQ(k.waitSnd(), 3u);
  // An una far beyond what was sent would discard unacknowledged data: ignored.
  ASSERT_TRUE(k.input(segment(kConv, kCmdAck, 32, 0, 0x80000000u, 0x7FFFFFFFu, {}), 1));
  EXPECT_EQ(k.waitSnd(), 3u);
  // Data far ahead of the receive window: neither kept nor acknowledged.
  cap.datagrams.clear();
  // Number 70000 lies beyond the 65535 slots that start at 0.
  ASSERT_TRUE(k.input(segment(kConv, kCmdPush, 32, 0, 70000, 0, base::asBytes("far")), 2));
  // Numbers wrap around, so against an expected 0 this one counts as 16 behind and not as far
  // ahead.
  ASSERT_TRUE(k.input(segment(kConv, kCmdPush, 32, 0, 0xFFFFFFF0u, 0, base::asBytes("old")), 2));
  k.flush(10);
  EXPECT_EQ(k.readable(), 0u);
  for (auto& [h, b] : cap.segments())
    if (h.cmd == kCmdAck) {  // an old one is acknowledged again
      EXPECT_EQ(h.sn, 0xFFFFFFF0u);
    }
  // A proper una acknowledges exactly what it covers.
  ASSERT_TRUE(k.input(segment(kConv, kCmdAck, 32, 0, 1, 2, {}), 20));
  // An una of 2 covers segments 0 and 1, and only segment 2 is left waiting.
  EXPECT_EQ(k.waitSnd(), 1u);
}

struct FloodCase {
  const char* name;
  std::size_t len;
};

TEST(KcpInput, APeerThatWithholdsOneSegmentAndFloodsTheRestStaysWithinTheBound) {
  for (FloodCase c : {FloodCase{"full segments", kMss}, FloodCase{"one byte each", 1},
                      FloodCase{"empty", 0}}) {
    SCOPED_TRACE(c.name);
    Captured cap;
    Kcp k(kConv, cap.sink());
    Bytes data(c.len, 'f');
    std::vector<std::uint32_t> taken;
    // Everything the window allows and far more, all but sn 0.
    for (std::uint32_t sn = 1; sn < kWndDefault; ++sn) {
      ASSERT_TRUE(k.input(segment(kConv, kCmdPush, 32, sn, sn, 0, data), 1));
      if (sn % 1000 == 0 || sn + 1 == kWndDefault) {
        k.flush(2);
        for (auto& [h, b] : cap.segments())
          if (h.cmd == kCmdAck) taken.push_back(h.sn);
        cap.datagrams.clear();
      }
      ASSERT_LE(k.rcvHeld(), kRcvBufBytes);
    }
    EXPECT_EQ(k.readable(), 0u);
    // Room is left for the missing one, and then everything taken is read in order.
    ASSERT_TRUE(k.input(segment(kConv, kCmdPush, 32, 0, 0, 0, data), 3));
    std::size_t want = (taken.size() + 1) * c.len;
    EXPECT_EQ(k.readable(), want);
    ASSERT_FALSE(taken.empty());
    // Only what was kept is acknowledged: the refused rest comes again once there is room.
    for (std::size_t i = 0; i < taken.size(); ++i) ASSERT_EQ(taken[i], i + 1);
    Bytes buf(1 << 16);
    std::size_t got = 0;
    while (std::size_t n = k.recv(buf)) got += n;
    EXPECT_EQ(got, want);
    EXPECT_EQ(k.rcvHeld(), 0u);
    std::uint32_t next = static_cast<std::uint32_t>(taken.size() + 1);
    ASSERT_TRUE(k.input(segment(kConv, kCmdPush, 32, 0, next, 0, data), 4));
    EXPECT_EQ(k.readable(), c.len);
  }
}

TEST(KcpInput, AFloodOfOldNumbersQueuesAtMostAWindowOfAcknowledgements) {
  Captured cap;
  Kcp k(kConv, cap.sink());
  Bytes flood;
  for (int i = 0; i < 58; ++i) {
    auto seg = segment(kConv, kCmdPush, 32, 0, 0xFFFFFF00u + i, 0, {});
    flood.insert(flood.end(), seg.begin(), seg.end());
  }
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(k.input(flood, 1));  // 116,000 before a flush
  k.flush(10);
  EXPECT_EQ(cap.segments().size(), kWndDefault);
}

// ---- bulk transfer over a simulated link ----

struct LinkProfile {
  const char* name;
  double loss, dup;
  std::uint32_t jitter;  // ms of random extra delay: reorders
};

// A reproducible byte stream whose period (a prime) is no multiple of any segment size, so a
// segment delivered in the wrong place cannot match.
class Pattern {
 public:
  static constexpr std::size_t kPeriod = 1048573;
  // The table is filled once from the seed, so both the sending and the checking side can get the
  // bytes for any offset from it.
  explicit Pattern(std::uint64_t seed) : table_(kPeriod) {
    std::mt19937_64 g(seed);
    for (auto& b : table_) b = static_cast<std::uint8_t>(g());
  }
  void fill(std::uint64_t at, base::MutByteSpan out) const {
    walk(at, out.size(), [&](std::size_t o, const std::uint8_t* p, std::size_t n) {
      std::memcpy(out.data() + o, p, n);
      return true;
    });
  }
  bool matches(std::uint64_t at, ByteSpan in) const {
    return walk(at, in.size(), [&](std::size_t o, const std::uint8_t* p, std::size_t n) {
      return std::memcmp(in.data() + o, p, n) == 0;
    });
  }

 private:
  // Splits a range wherever the table ends and calls fn with the offset in the range, the table
  // bytes and their count. For example, 10 bytes at 1048570 give 3 from the end of the table and
  // then 7 from its start. It stops at the first false from fn, and an empty range gives true.
  template <class Fn>
  bool walk(std::uint64_t at, std::size_t n, Fn&& fn) const {
    std::size_t off = 0;
    while (off < n) {
      std::size_t pos = (at + off) % kPeriod;
      std::size_t k = std::min(n - off, kPeriod - pos);
      if (!fn(off, table_.data() + pos, k)) return false;
      off += k;
    }
    return true;
  }
  Bytes table_;
};

// GoogleTest finds this by its name and argument type and prints the profile's name instead of its
// raw bytes.
void PrintTo(const LinkProfile& p, std::ostream* os) { *os << p.name; }

class KcpLinkTest : public ::testing::TestWithParam<LinkProfile> {};

TEST_P(KcpLinkTest, BulkBothWaysArrivesIntact) {
  const auto p = GetParam();
  constexpr std::size_t kBytes = 32u << 20;
  std::mt19937_64 rng(12345);
  std::uniform_real_distribution<double> u(0, 1);
  std::multimap<std::uint32_t, std::pair<int, Bytes>> inFlight;  // due time -> (dest, datagram)
  std::uint32_t now = 0;
  auto sendVia = [&](int dest) {
    return [&, dest](ByteSpan d) {
      ASSERT_GE(d.size(), kOverhead);
      ASSERT_LE(d.size(), kMtu);
      int copies = u(rng) < p.dup ? 2 : 1;
      for (int i = 0; i < copies; ++i) {
        if (u(rng) < p.loss) continue;
        std::uint32_t delay = 2 + (p.jitter ? static_cast<std::uint32_t>(rng() % p.jitter) : 0);
        inFlight.emplace(now + delay, std::make_pair(dest, Bytes(d.begin(), d.end())));
      }
    };
  };
  Kcp a(7, sendVia(1)), b(7, sendVia(0));
  Kcp* ends[2] = {&a, &b};
  static const Pattern pattern[2] = {Pattern(1), Pattern(2)};
  std::size_t sent[2] = {0, 0}, got[2] = {0, 0};
  Bytes chunk(16 * kMss), rbuf(64 * 1024);
  for (; now < 600000 && (got[0] < kBytes || got[1] < kBytes); ++now) {
    while (!inFlight.empty() && inFlight.begin()->first <= now) {
      auto node = inFlight.extract(inFlight.begin());
      ASSERT_TRUE(ends[node.mapped().first]->input(node.mapped().second, now));
    }
    for (int i = 0; i < 2; ++i) {
      Kcp& k = *ends[i];
      while (sent[i] < kBytes && k.waitSnd() < 1024) {
        std::size_t n = std::min(chunk.size(), kBytes - sent[i]);
        pattern[i].fill(sent[i], base::MutByteSpan(chunk.data(), n));
        k.send(ByteSpan(chunk.data(), n));
        sent[i] += n;
      }
      // The other end reads what end i sent.
      Kcp& r = *ends[1 - i];
      while (std::size_t n = r.recv(rbuf)) {
        ASSERT_TRUE(pattern[i].matches(got[i], ByteSpan(rbuf.data(), n))) << "at " << got[i];
        got[i] += n;
      }
      k.update(now);
    }
  }
  EXPECT_EQ(got[0], kBytes);
  EXPECT_EQ(got[1], kBytes);
  if (p.loss > 0) {
    EXPECT_GT(a.retransmissions(), 0u);
  }
  // Resent early, not by the timer, and never a storm: fewer copies than segments.
  for (const Kcp* k : ends) {
    EXPECT_LT(k->retransmissions(), kBytes / kMss);
    if (p.loss > 0 && p.jitter == 0) {
      EXPECT_GT(k->earlyRetransmissions(), k->retransmissions() * 9 / 10);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, KcpLinkTest,
    ::testing::Values(LinkProfile{"clean", 0, 0, 0}, LinkProfile{"loss5", 0.05, 0, 0},
                      LinkProfile{"loss20", 0.20, 0, 0}, LinkProfile{"reorder", 0, 0, 30},
                      LinkProfile{"duplicate", 0, 0.3, 0}, LinkProfile{"all", 0.05, 0.1, 30}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace platform::kcp
