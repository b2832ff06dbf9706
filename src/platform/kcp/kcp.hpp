#pragma once
// The KCP protocol engine: segments in and out, retransmission and windows, on a clock the
// caller passes in (milliseconds, wrapping 32-bit). No threads, no locks: KcpConn drives it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/watermark.hpp"

namespace platform::kcp {

inline constexpr std::size_t kOverhead = 24;
inline constexpr std::size_t kMtu = 1400;
inline constexpr std::size_t kMss = kMtu - kOverhead;  // 1376

inline constexpr std::uint8_t kCmdPush = 81;
inline constexpr std::uint8_t kCmdAck = 82;
inline constexpr std::uint8_t kCmdWask = 83;  // window probe request
inline constexpr std::uint8_t kCmdWins = 84;  // window size reply

inline constexpr std::uint32_t kRtoMin = 100;
inline constexpr std::uint32_t kRtoDefault = 200;
inline constexpr std::uint32_t kRtoMax = 60000;
inline constexpr std::uint32_t kInterval = 10;
inline constexpr std::uint32_t kProbeInit = 7000;
inline constexpr std::uint32_t kProbeLimit = 120000;
inline constexpr std::uint32_t kDeadLink = 20;
inline constexpr std::uint32_t kWndDefault = 65535;
inline constexpr std::uint32_t kRemoteWndDefault = 32;

// What the receive side may hold, in order and out of order, in bytes. A segment is charged
// its payload and kSegmentCost for its bookkeeping, so a flood of tiny segments is bounded too;
// the window advertised is what fits in full segments, so a peer that keeps to it is never
// refused.
inline constexpr std::size_t kRcvBufBytes = 8u << 20;
inline constexpr std::size_t kSegmentCost = 64;
inline constexpr std::size_t kSegmentCharge = kMss + kSegmentCost;
// A sent segment that this many later ones overtook is resent before its timer; one is
// enough when a flush has nothing new to send. Either way not again within a round trip and
// twice its spread.
inline constexpr std::uint32_t kEarlyResendSkips = 3;

// One segment's header as it stands on the wire (all fields little-endian).
struct SegmentHeader {
  std::uint32_t conv = 0;
  std::uint8_t cmd = 0;
  std::uint8_t frg = 0;
  std::uint16_t wnd = 0;
  std::uint32_t ts = 0;
  std::uint32_t sn = 0;
  std::uint32_t una = 0;
  std::uint32_t len = 0;
};
void encodeHeader(const SegmentHeader& h, base::Bytes& out);
// Splits a datagram into segments; false when a header is cut short or a length runs past
// the datagram. Trailing bytes shorter than a header are ignored.
bool decodeSegments(base::ByteSpan datagram,
                    std::vector<std::pair<SegmentHeader, base::ByteSpan>>& out);

// Sequence numbers and time stamps wrap; compare them by signed difference.
inline std::int32_t diff32(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b);
}

class Kcp {
 public:
  // Receives each datagram flush() builds, never shorter than one header nor longer than
  // the MTU. The buffer is the engine's: a receiver may swap it for an empty one and keep the
  // datagram without a copy.
  using Output = std::function<void(base::Bytes&)>;

  Kcp(std::uint32_t conv, Output out);

  std::uint32_t conv() const { return conv_; }

  // Queues bytes for sending; stream mode packs them into full segments.
  void send(base::ByteSpan data);
  // Moves received in-order bytes into buf; returns how many (0 when none wait).
  std::size_t recv(base::MutByteSpan buf);
  std::size_t readable() const { return rcvBytes_; }
  // The next expected sequence number while later segments wait behind it (a hole).
  std::optional<std::uint32_t> awaited() const {
    if (rcvBuf_.empty() || rcvBuf_.begin()->first == rcvNxt_) return std::nullopt;
    return rcvNxt_;
  }

  // Feeds one datagram. Segments before a bad one still count.
  base::Status input(base::ByteSpan datagram, std::uint32_t current);

  // Sends what is due: acknowledgements, probes, new data within the windows,
  // retransmissions.
  void flush(std::uint32_t current);
  // The datagrams now take a fresh path: what waits for an acknowledgement goes again at the
  // next flush, and the round-trip estimate and the timers' back-off start over, since the old
  // path's say nothing of the new one.
  void restartTimers(std::uint32_t current);
  // Flushes when the update interval has passed since the last flush.
  void update(std::uint32_t current);
  // When update() next has something to do, or nothing when the engine is idle.
  std::optional<std::uint32_t> check(std::uint32_t current) const;
  // Set by input() when a flush now beats the next interval: acknowledgements show a segment
  // lost that may go again, or a segment arrived past a new hole, which the sender should hear.
  bool flushDue() const { return flushDue_; }

  // Segments waiting to go out or to be acknowledged.
  std::size_t waitSnd() const { return sndQueue_.size() + sndBufLive_; }
  std::uint32_t sndWnd() const { return sndWnd_; }
  std::uint32_t remoteWnd() const { return rmtWnd_; }
  std::uint32_t rto() const { return rxRto_; }
  std::uint32_t probeWait() const { return probeWait_; }
  // Set once a segment was sent kDeadLink times; nothing acts on it.
  bool dead() const { return dead_; }
  std::uint64_t retransmissions() const { return xmitTotal_; }
  // Of those, the ones sent before the segment's timer ran out.
  std::uint64_t earlyRetransmissions() const { return xmitEarly_; }
  // Bytes held on the receive side, readable or waiting for a gap to fill.
  std::size_t rcvHeld() const { return rcvMark_.used(); }

 private:
  struct Segment {
    std::uint32_t sn = 0, ts = 0, resendts = 0, rto = 0, xmit = 0;
    std::uint32_t skips = 0;  // later segments, sent after this one's last copy, that got through
    bool acked = false;
    base::Bytes data;
  };
  struct SnLess {
    bool operator()(std::uint32_t a, std::uint32_t b) const { return diff32(a, b) < 0; }
  };

  std::uint16_t wndUnused() const;
  void parseUna(std::uint32_t una);
  void parseAck(std::uint32_t sn);
  void countSkips(std::uint32_t current);
  std::uint32_t resendGuard() const;
  void shrinkBuf();
  void updateAck(std::int32_t rtt);
  bool parseData(std::uint32_t sn, base::ByteSpan data);
  void moveToQueue();
  void deliver(base::Bytes&& b);
  void emit(base::Bytes& buf, const SegmentHeader& h, base::ByteSpan data);
  base::Bytes takeBuffer();
  void giveBuffer(base::Bytes&& b);

  std::uint32_t conv_;
  Output out_;
  std::uint32_t sndUna_ = 0, sndNxt_ = 0, rcvNxt_ = 0;
  std::uint32_t rcvTop_ = 0;  // one past the highest sequence number taken in
  std::uint32_t sndWnd_ = kWndDefault, rcvWnd_ = kWndDefault, rmtWnd_ = kRemoteWndDefault;
  std::int32_t srtt_ = 0, rttval_ = 0;
  std::uint32_t rxRto_ = kRtoDefault;
  std::optional<std::uint32_t> pathSince_;  // when restartTimers last ran
  std::uint32_t tsFlush_ = 0;
  bool updated_ = false;
  std::uint32_t tsProbe_ = 0, probeWait_ = 0;
  std::uint32_t nextResend_ = 0;  // earliest resend time seen by the last flush
  std::optional<std::uint32_t> earlyAt_;  // when a skipped segment may go again
  bool askSend_ = false, askTell_ = false;
  bool dead_ = false;
  bool flushDue_ = false;
  std::uint64_t xmitTotal_ = 0, xmitEarly_ = 0;
  base::Watermark rcvMark_{kRcvBufBytes, kRcvBufBytes / 2};
  bool rcvClosed_ = false;  // a zero window went out; it reopens at the low mark

  std::deque<Segment> sndQueue_;
  std::deque<Segment> sndBuf_;  // ordered by sn; acknowledged ones wait to be popped
  std::size_t sndBufLive_ = 0;
  std::map<std::uint32_t, base::Bytes, SnLess> rcvBuf_;
  std::deque<base::Bytes> rcvQueue_;
  std::size_t rcvHeadOff_ = 0, rcvBytes_ = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> acks_;  // (sn, ts) to send
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ackSeen_;  // (sn, ts) of one datagram
  base::Bytes flushBuf_;
  // Segment buffers of kMss bytes handed back for the next segment, rather than one
  // allocation each; bounded so that a burst does not stay allocated.
  std::vector<base::Bytes> pool_;
};

}  // namespace platform::kcp
