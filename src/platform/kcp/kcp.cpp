#include "platform/kcp/kcp.hpp"

#include <algorithm>
#include <cstring>

namespace platform::kcp {

void encodeHeader(const SegmentHeader& h, base::Bytes& out) {
  base::ByteWriter w(out);
  w.u32le(h.conv).u8(h.cmd).u8(h.frg).u16le(h.wnd).u32le(h.ts).u32le(h.sn).u32le(h.una).u32le(
      h.len);
}

bool decodeSegments(base::ByteSpan datagram,
                    std::vector<std::pair<SegmentHeader, base::ByteSpan>>& out) {
  base::ByteReader r(datagram);
  while (r.remaining() >= kOverhead) {
    SegmentHeader h;
    if (!r.u32le(h.conv) || !r.u8(h.cmd) || !r.u8(h.frg) || !r.u16le(h.wnd) || !r.u32le(h.ts) ||
        !r.u32le(h.sn) || !r.u32le(h.una) || !r.u32le(h.len))
      return false;
    base::ByteSpan data;
    if (!r.bytes(h.len, data)) return false;
    out.emplace_back(h, data);
  }
  return true;
}

Kcp::Kcp(std::uint32_t conv, Output out) : conv_(conv), out_(std::move(out)) {
  flushBuf_.reserve(kMtu);
}

base::Bytes Kcp::takeBuffer() {
  if (pool_.empty()) {
    base::Bytes b;
    b.reserve(kMss);
    return b;
  }
  base::Bytes b = std::move(pool_.back());
  pool_.pop_back();
  return b;
}

void Kcp::giveBuffer(base::Bytes&& b) {
  constexpr std::size_t kPoolMax = 256;  // at most 352 KiB kept per session
  if (pool_.size() >= kPoolMax || b.capacity() < kMss) return;
  b.clear();
  pool_.push_back(std::move(b));
}

void Kcp::send(base::ByteSpan data) {
  if (!sndQueue_.empty() && sndQueue_.back().data.size() < kMss) {
    auto& last = sndQueue_.back().data;
    std::size_t n = std::min(kMss - last.size(), data.size());
    last.insert(last.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    data = data.subspan(n);
  }
  while (!data.empty()) {
    std::size_t n = std::min(kMss, data.size());
    Segment s;
    s.data = takeBuffer();
    s.data.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    sndQueue_.push_back(std::move(s));
    data = data.subspan(n);
  }
}

std::size_t Kcp::recv(base::MutByteSpan buf) {
  std::size_t done = 0, popped = 0;
  while (done < buf.size() && !rcvQueue_.empty()) {
    const auto& front = rcvQueue_.front();
    std::size_t n = std::min(buf.size() - done, front.size() - rcvHeadOff_);
    std::memcpy(buf.data() + done, front.data() + rcvHeadOff_, n);
    done += n;
    rcvHeadOff_ += n;
    if (rcvHeadOff_ == front.size()) {
      giveBuffer(std::move(rcvQueue_.front()));
      rcvQueue_.pop_front();
      rcvHeadOff_ = 0;
      ++popped;
    }
  }
  rcvBytes_ -= done;
  rcvMark_.remove(done + popped * kSegmentCost);
  moveToQueue();
  // Announce the reopened window at once: the peer would otherwise probe only after seconds.
  if (rcvClosed_ && rcvMark_.used() <= rcvMark_.low()) {
    rcvClosed_ = false;
    askTell_ = true;
  }
  return done;
}

std::uint16_t Kcp::wndUnused() const {
  if (rcvClosed_ || rcvQueue_.size() >= rcvWnd_) return 0;
  // Room for full segments beside what waits for the reader; out-of-order segments are
  // inside the window, so they are not counted again.
  std::size_t queued = rcvBytes_ + rcvQueue_.size() * kSegmentCost;
  std::size_t slots = queued >= kRcvBufBytes ? 0 : (kRcvBufBytes - queued) / kSegmentCharge;
  return static_cast<std::uint16_t>(std::min<std::size_t>(slots, rcvWnd_ - rcvQueue_.size()));
}

void Kcp::parseUna(std::uint32_t una) {
  // An una past everything we sent would acknowledge data the peer never had.
  if (diff32(una, sndNxt_) > 0) return;
  while (!sndBuf_.empty() && diff32(sndBuf_.front().sn, una) < 0) {
    if (!sndBuf_.front().acked) --sndBufLive_;
    giveBuffer(std::move(sndBuf_.front().data));
    sndBuf_.pop_front();
  }
}

void Kcp::parseAck(std::uint32_t sn) {
  if (sndBuf_.empty() || diff32(sn, sndUna_) < 0 || diff32(sn, sndNxt_) >= 0) return;
  // The buffer holds every sn from its front to sndNxt_ - 1, so the index is the distance.
  std::size_t i = sn - sndBuf_.front().sn;
  if (i >= sndBuf_.size()) return;
  auto& s = sndBuf_[i];
  if (!s.acked) {
    s.acked = true;
    giveBuffer(std::move(s.data));
    s.data = {};
    --sndBufLive_;
  }
}

void Kcp::countSkips(std::uint32_t current) {
  // A segment counts as skipped once for every later one that got through although it was
  // sent no earlier than this one's last copy.
  std::uint32_t guard = resendGuard();
  std::uint32_t skipsNeeded = sndQueue_.empty() ? 1 : kEarlyResendSkips;
  std::uint32_t maxSn = ackSeen_.front().first;
  for (auto [sn, ts] : ackSeen_)
    if (diff32(sn, maxSn) > 0) maxSn = sn;
  for (auto& s : sndBuf_) {
    if (diff32(s.sn, maxSn) >= 0) break;
    if (s.acked) continue;
    std::uint32_t n = 0;
    for (auto [sn, ts] : ackSeen_)
      if (diff32(sn, s.sn) > 0 && diff32(ts, s.ts) >= 0) ++n;
    if (n == 0) continue;
    s.skips += n;
    if (s.skips >= skipsNeeded &&
        (s.xmit == 1 || diff32(current, s.ts) >= static_cast<std::int32_t>(guard)))
      flushDue_ = true;
    std::uint32_t at = s.ts + guard;
    if (!earlyAt_ || diff32(at, *earlyAt_) < 0) earlyAt_ = at;
  }
  ackSeen_.clear();
}

std::uint32_t Kcp::resendGuard() const {
  // A round trip and its spread: on a link that reorders, a late segment is not taken for lost.
  return srtt_ > 0 ? static_cast<std::uint32_t>(srtt_ + 2 * rttval_) : rxRto_;
}

void Kcp::shrinkBuf() {
  while (!sndBuf_.empty() && sndBuf_.front().acked) sndBuf_.pop_front();
  sndUna_ = sndBuf_.empty() ? sndNxt_ : sndBuf_.front().sn;
}

void Kcp::updateAck(std::int32_t rtt) {
  if (rtt < 0) return;
  // The time stamp is the peer's to echo: a forged or ancient one must not overflow the
  // estimate. No real sample exceeds the largest time-out.
  std::int64_t r = std::min<std::int64_t>(rtt, kRtoMax);
  // Samples of 100 and then 60 give first srtt 100 and rttval 50, a time-out of 300, then rttval
  // (150 + 40) / 4 = 47 and srtt (700 + 60) / 8 = 95, a time-out of 95 + 188 = 283.
  if (srtt_ == 0) {
    srtt_ = static_cast<std::int32_t>(r);
    rttval_ = static_cast<std::int32_t>(r / 2);
  } else {
    std::int64_t delta = r > srtt_ ? r - srtt_ : srtt_ - r;
    rttval_ = static_cast<std::int32_t>((3 * std::int64_t{rttval_} + delta) / 4);
    srtt_ = static_cast<std::int32_t>((7 * std::int64_t{srtt_} + r) / 8);
    if (srtt_ < 1) srtt_ = 1;
  }
  std::int64_t rto =
      std::int64_t{srtt_} + std::max<std::int64_t>(kInterval, 4 * std::int64_t{rttval_});
  rxRto_ = static_cast<std::uint32_t>(std::clamp<std::int64_t>(rto, kRtoMin, kRtoMax));
}

bool Kcp::parseData(std::uint32_t sn, base::ByteSpan data) {
  if (diff32(sn, rcvNxt_ + rcvWnd_) >= 0 || diff32(sn, rcvNxt_) < 0) return false;
  if (rcvBuf_.contains(sn)) return true;
  // Out of order, a segment must leave room for the one that fills the gap, or a peer that
  // withholds it could fill the bound and stall the session for good. A refused segment is
  // not acknowledged, so a peer that overran the window sends it again.
  std::size_t cost = data.size() + kSegmentCost;
  if (!rcvMark_.fits(sn == rcvNxt_ ? cost : cost + kSegmentCharge)) return false;
  rcvMark_.add(cost);
  base::Bytes b = takeBuffer();
  b.assign(data.begin(), data.end());
  if (sn == rcvNxt_ && rcvBuf_.empty() && rcvQueue_.size() < rcvWnd_) {
    deliver(std::move(b));  // in order with no gap: no map node
    return true;
  }
  rcvBuf_.try_emplace(sn, std::move(b));
  moveToQueue();
  return true;
}

void Kcp::moveToQueue() {
  while (!rcvBuf_.empty() && rcvBuf_.begin()->first == rcvNxt_ && rcvQueue_.size() < rcvWnd_) {
    auto node = rcvBuf_.extract(rcvBuf_.begin());
    deliver(std::move(node.mapped()));
  }
}

void Kcp::deliver(base::Bytes&& b) {
  rcvBytes_ += b.size();
  if (!b.empty()) {
    rcvQueue_.push_back(std::move(b));
  } else {
    rcvMark_.remove(kSegmentCost);
    giveBuffer(std::move(b));
  }
  ++rcvNxt_;
}

base::Status Kcp::input(base::ByteSpan datagram, std::uint32_t current) {
  if (datagram.size() < kOverhead) return base::fail(base::Error::protocol("kcp: short datagram"));
  base::ByteReader r(datagram);
  base::Status st;
  while (r.remaining() >= kOverhead) {
    SegmentHeader h;
    (void)(r.u32le(h.conv) && r.u8(h.cmd) && r.u8(h.frg) && r.u16le(h.wnd) && r.u32le(h.ts) &&
           r.u32le(h.sn) && r.u32le(h.una) && r.u32le(h.len));
    if (h.conv != conv_) {
      st = base::fail(base::Error::protocol("kcp: wrong conversation"));
      break;
    }
    base::ByteSpan data;
    if (!r.bytes(h.len, data)) {
      st = base::fail(base::Error::protocol("kcp: length past datagram"));
      break;
    }
    if (h.cmd < kCmdPush || h.cmd > kCmdWins) {
      st = base::fail(base::Error::protocol("kcp: unknown command"));
      break;
    }
    if (h.cmd == kCmdPush && h.len > kMss) {
      st = base::fail(base::Error::protocol("kcp: segment longer than the MSS"));
      break;
    }
    rmtWnd_ = h.wnd;
    parseUna(h.una);
    shrinkBuf();
    switch (h.cmd) {
      case kCmdAck:
        // A copy sent before the path changed tells nothing of the new one's round trip.
        if (diff32(current, h.ts) >= 0 && (!pathSince_ || diff32(h.ts, *pathSince_) >= 0))
          updateAck(diff32(current, h.ts));
        if (diff32(h.sn, sndUna_) >= 0 && diff32(h.sn, sndNxt_) < 0)
          ackSeen_.emplace_back(h.sn, h.ts);
        parseAck(h.sn);
        shrinkBuf();
        break;
      case kCmdPush: {
        // Acknowledgements wait for the next flush: a flood of old numbers must not pile them up.
        if (diff32(h.sn, rcvNxt_ + rcvWnd_) < 0 && acks_.size() < kWndDefault &&
            (diff32(h.sn, rcvNxt_) < 0 || parseData(h.sn, data))) {
          acks_.emplace_back(h.sn, h.ts);
          // The first segment past a new hole, wherever it opens, is news the sender acts on.
          if (diff32(rcvTop_, rcvNxt_) < 0) rcvTop_ = rcvNxt_;
          if (diff32(h.sn, rcvTop_) > 0) flushDue_ = true;
          if (diff32(h.sn, rcvTop_) >= 0) rcvTop_ = h.sn + 1;
        }
        break;
      }
      case kCmdWask:
        askTell_ = true;
        break;
      default:  // window size reply: the window was taken above
        break;
    }
  }
  if (!ackSeen_.empty()) countSkips(current);
  return st;
}

void Kcp::emit(base::Bytes& buf, const SegmentHeader& h, base::ByteSpan data) {
  if (buf.size() + kOverhead + data.size() > kMtu) {
    out_(buf);
    buf.clear();
    buf.reserve(kMtu);
  }
  encodeHeader(h, buf);
  buf.insert(buf.end(), data.begin(), data.end());
}

void Kcp::flush(std::uint32_t current) {
  base::Bytes& buf = flushBuf_;
  buf.clear();
  SegmentHeader h;
  h.conv = conv_;
  h.cmd = kCmdAck;
  h.wnd = wndUnused();
  if (h.wnd == 0) rcvClosed_ = true;
  h.una = rcvNxt_;
  for (auto [sn, ts] : acks_) {
    h.sn = sn;
    h.ts = ts;
    emit(buf, h, {});
  }
  acks_.clear();

  if (rmtWnd_ == 0) {
    if (probeWait_ == 0) {
      probeWait_ = kProbeInit;
      tsProbe_ = current + probeWait_;
    } else if (diff32(current, tsProbe_) >= 0) {
      probeWait_ = std::min(probeWait_ + probeWait_ / 2, kProbeLimit);
      tsProbe_ = current + probeWait_;
      askSend_ = true;
    }
  } else {
    tsProbe_ = 0;
    probeWait_ = 0;
  }
  h.sn = 0;
  h.ts = 0;
  if (askSend_) {
    h.cmd = kCmdWask;
    emit(buf, h, {});
  }
  if (askTell_) {
    h.cmd = kCmdWins;
    emit(buf, h, {});
  }
  askSend_ = askTell_ = false;

  // No congestion window: only the two windows limit what is in flight.
  std::uint32_t cwnd = std::min(sndWnd_, rmtWnd_);
  bool newData = false;
  while (!sndQueue_.empty() && diff32(sndNxt_, sndUna_ + cwnd) < 0) {
    Segment s = std::move(sndQueue_.front());
    sndQueue_.pop_front();
    s.sn = sndNxt_++;
    sndBuf_.push_back(std::move(s));
    ++sndBufLive_;
    newData = true;
  }

  h.cmd = kCmdPush;
  bool anyLive = false;
  std::uint32_t skipsNeeded = newData ? kEarlyResendSkips : 1;
  std::uint32_t guard = resendGuard();
  earlyAt_.reset();
  flushDue_ = false;
  for (auto& s : sndBuf_) {
    if (s.acked) continue;
    bool need = false;
    if (s.xmit == 0) {
      need = true;
      s.xmit = 1;
      s.rto = rxRto_;
      s.resendts = current + s.rto;
    } else if (diff32(current, s.resendts) >= 0) {
      need = true;
      ++s.xmit;
      ++xmitTotal_;
      s.rto += rxRto_;
      s.resendts = current + s.rto;
    } else if (s.skips >= skipsNeeded &&
               (s.xmit == 1 || diff32(current, s.ts) >= static_cast<std::int32_t>(guard))) {
      // Later segments got through and this one did not: no need to wait for the timer. A
      // copy already resent is given a round trip before it counts as lost too.
      need = true;
      ++s.xmit;
      ++xmitTotal_;
      ++xmitEarly_;
      // Should this copy be lost too while nothing later goes out to show it, its timer comes
      // after a round trip, its spread and an interval, not a whole time-out.
      s.resendts = current + std::min(s.rto, guard + kInterval);
    }
    if (need) {
      s.ts = current;
      s.skips = 0;
      h.ts = current;
      h.sn = s.sn;
      h.len = static_cast<std::uint32_t>(s.data.size());
      emit(buf, h, s.data);
      if (s.xmit >= kDeadLink) dead_ = true;
    } else if (s.skips > 0) {
      std::uint32_t at = s.ts + guard;
      if (!earlyAt_ || diff32(at, *earlyAt_) < 0) earlyAt_ = at;
    }
    if (!anyLive || diff32(s.resendts, nextResend_) < 0) nextResend_ = s.resendts;
    anyLive = true;
  }
  h.len = 0;
  if (!buf.empty()) {
    out_(buf);
    buf.clear();
    buf.reserve(kMtu);
  }
}

void Kcp::restartTimers(std::uint32_t current) {
  for (auto& s : sndBuf_) {
    if (s.acked || s.xmit == 0) continue;
    s.resendts = current;
    s.rto = 0;  // the resend adds the estimate
    s.skips = 0;
  }
  if (sndBufLive_ > 0) nextResend_ = current;
  // The estimate starts over too: what the old path took, or a wait for any path at all,
  // would stretch every timer on the new one.
  srtt_ = rttval_ = 0;
  rxRto_ = kRtoDefault;
  pathSince_ = current;
}

void Kcp::update(std::uint32_t current) {
  if (!updated_) {
    updated_ = true;
    tsFlush_ = current;
  }
  if (diff32(current, tsFlush_) >= 0) {
    flush(current);
    tsFlush_ = current + kInterval;
  }
}

std::optional<std::uint32_t> Kcp::check(std::uint32_t current) const {
  std::uint32_t next = updated_ && diff32(tsFlush_, current) > 0 ? tsFlush_ : current;
  bool cwndOpen = diff32(sndNxt_, sndUna_ + std::min(sndWnd_, rmtWnd_)) < 0;
  if (!acks_.empty() || askSend_ || askTell_ || (!sndQueue_.empty() && cwndOpen) ||
      (rmtWnd_ == 0 && probeWait_ == 0))
    return next;
  std::optional<std::uint32_t> due;
  auto consider = [&](std::uint32_t t) {
    if (!due || diff32(t, *due) < 0) due = t;
  };
  if (rmtWnd_ == 0) consider(tsProbe_);
  // Acknowledgements only remove segments, so the earliest resend time of the last flush is
  // never later than the true one: at worst the timer fires early once.
  if (sndBufLive_ > 0) consider(nextResend_);
  if (sndBufLive_ > 0 && earlyAt_) consider(*earlyAt_);
  if (!due) return std::nullopt;
  return diff32(*due, next) < 0 ? next : *due;
}

}  // namespace platform::kcp
