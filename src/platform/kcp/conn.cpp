#include "platform/kcp/conn.hpp"

#include <algorithm>
#include <chrono>

#include "base/thread.hpp"

namespace platform::kcp {

namespace {

base::Error closedErr() {
  return base::Error("read/write on closed pipe", base::ErrorKind::closed);
}

// Waits for a change; false once the deadline has passed.
bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
               const base::Deadline& d) {
  if (!base::hasDeadline(d)) {
    // May also wake without cause, so callers test their condition again in a loop.
    cv.wait(lk);
    return true;
  }
  if (base::Clock::now() >= d) return false;
  cv.wait_until(lk, d);
  // d refers to the connection's own field, so a deadline moved or cleared during the wait is the
  // one judged here.
  return !(base::hasDeadline(d) && base::Clock::now() >= d);
}

}  // namespace

base::Result<std::shared_ptr<KcpConn>> KcpConn::dial(net::PacketConnPtr pc, std::uint32_t conv,
                                                     Options opts) {
  auto c = std::make_shared<KcpConn>(pc, conv, std::move(opts));
  TRY(base::spawnDetached([weak = std::weak_ptr<KcpConn>(c), pc] { readLoop(weak, pc); },
                          64 * 1024));
  return c;
}

// Starts no read loop: the caller must pass received datagrams to input().
std::shared_ptr<KcpConn> KcpConn::fed(net::PacketConnPtr pc, std::uint32_t conv, Options opts) {
  return std::make_shared<KcpConn>(std::move(pc), conv, std::move(opts));
}

KcpConn::KcpConn(net::PacketConnPtr pc, std::uint32_t conv, Options opts)
    : conv_(conv),
      pc_(std::move(pc)),
      opts_(std::move(opts)),
      sched_(opts_.scheduler ? *opts_.scheduler : sched::systemScheduler()),
      kcp_(conv, [this](base::Bytes& d) {
        // Keep the engine's buffer and hand it a spent one.
        outbox_.push_back(std::move(d));
        d.clear();
        if (!spare_.empty()) {
          d = std::move(spare_.back());
          spare_.pop_back();
          d.clear();
        }
      }) {}

KcpConn::~KcpConn() { cancelTimerLocked(); }

void KcpConn::cancelTimerLocked() {
  if (!timer_) return;
  if (opts_.loop) {
    opts_.loop->cancel(timer_);
  } else {
    sched_.cancel(timer_);
  }
  timer_ = 0;
}

void KcpConn::notifyLocked() {
  readable_.notify_all();
  writable_.notify_all();
  if (asyncWaiting_ && waker_) {
    asyncWaiting_ = false;
    waker_();
  }
}

base::Deadline KcpConn::now() const { return opts_.loop ? base::Clock::now() : sched_.now(); }

void KcpConn::readLoop(std::weak_ptr<KcpConn> weak, net::PacketConnPtr pc) {
  // One wake-up takes every datagram that has arrived, so the session's lock, and the wake-up
  // of its reader, are paid once per batch rather than once per datagram.
  constexpr std::size_t kBatch = 64, kSize = kMtu + 128;
  base::Bytes store(kBatch * kSize);
  std::vector<base::MutByteSpan> bufs;
  for (std::size_t i = 0; i < kBatch; ++i) bufs.emplace_back(store.data() + i * kSize, kSize);
  std::vector<std::size_t> lens(kBatch);
  std::vector<base::ByteSpan> got;
  for (;;) {
    auto n = pc->readBatch(bufs, lens, {});
    if (!n) return;
    auto self = weak.lock();
    if (!self || self->closed()) return;
    got.clear();
    for (std::size_t i = 0; i < *n; ++i) got.emplace_back(bufs[i].data(), lens[i]);
    self->inputBatch(got);
  }
}

std::uint32_t KcpConn::nowMs() const {
  using namespace std::chrono;
  return static_cast<std::uint32_t>(
      duration_cast<milliseconds>(now().time_since_epoch()).count());
}

void KcpConn::scheduleLocked() {
  if (closed_) return;
  std::uint32_t ms = nowMs();
  auto next = kcp_.check(ms);
  if (!next) {
    cancelTimerLocked();
    return;
  }
  if (timer_ && diff32(timerAt_, *next) <= 0) return;  // an earlier wake-up is armed
  cancelTimerLocked();
  timerAt_ = *next;
  auto when = now() + std::chrono::milliseconds(diff32(*next, ms));
  std::uint64_t gen = ++timerGen_;
  auto fire = [weak = weak_from_this(), gen] {
    if (auto self = weak.lock()) self->onTimer(gen);
  };
  timer_ = opts_.loop ? opts_.loop->at(when, std::move(fire)) : sched_.at(when, std::move(fire));
}

void KcpConn::onTimer(std::uint64_t gen) {
  {
    std::lock_guard lk(mu_);
    if (gen == timerGen_) timer_ = 0;
    if (closed_) return;
    kcp_.update(nowMs());
    scheduleLocked();
  }
  sendOutbox();
}

void KcpConn::sendOutbox() {
  std::vector<base::Bytes> out;
  {
    std::lock_guard lk(mu_);
    if (outbox_.empty()) return;
    out.swap(outbox_);
  }
  std::vector<base::ByteSpan> pkts(out.begin(), out.end());
  // Dropping is fine: KCP resends.
  (void)pc_->writeBatch(pkts, opts_.remoteAddr);
  std::lock_guard lk(mu_);
  // A flush rarely makes more than a window's worth; keep that many buffers, not a peak's.
  constexpr std::size_t kSpare = 256;
  for (auto& d : out) {
    if (spare_.size() >= kSpare) break;
    spare_.push_back(std::move(d));
  }
}

base::Status KcpConn::input(base::ByteSpan datagram) {
  base::Status st;
  {
    std::lock_guard lk(mu_);
    if (closed_) return base::fail(closedErr());
    std::size_t waitBefore = kcp_.waitSnd();
    st = kcp_.input(datagram, nowMs());
    afterInputLocked(waitBefore);
  }
  sendOutbox();
  return st;
}

void KcpConn::inputBatch(std::span<const base::ByteSpan> datagrams) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    std::size_t waitBefore = kcp_.waitSnd();
    std::uint32_t now = nowMs();
    for (auto d : datagrams) (void)kcp_.input(d, now);
    afterInputLocked(waitBefore);
  }
  sendOutbox();
}

void KcpConn::afterInputLocked(std::size_t waitBefore) {
  bool wake = false;
  if (kcp_.readable() > 0) {
    readable_.notify_all();
    wake = true;
  }
  if (kcp_.waitSnd() < waitBefore) {
    lastAck_ = base::Clock::now();
    writable_.notify_all();
    wake = true;
  }
  if (wake && asyncWaiting_ && waker_) {
    asyncWaiting_ = false;
    waker_();
  }
  noteHoleLocked();
  if (kcp_.flushDue()) kcp_.flush(nowMs());
  scheduleLocked();
}

base::Result<std::size_t> KcpConn::read(base::MutByteSpan buf) {
  std::size_t n;
  {
    std::unique_lock lk(mu_);
    for (;;) {
      if (closed_) return base::fail(closedErr());
      if (kcp_.readable() > 0) break;
      if (!waitUntil(readable_, lk, readDeadline_)) return base::fail(base::Error::timeout());
    }
    if (buf.empty()) return std::size_t{0};
    n = kcp_.recv(buf);
    noteHoleLocked();  // reading makes room, which may bring a hole to the front
    scheduleLocked();  // a window that reopened is announced by the next update
  }
  return n;
}

base::Status KcpConn::write(base::ByteSpan buf) {
  std::unique_lock lk(mu_);
  while (!buf.empty()) {
    if (closed_) return base::fail(closedErr());
    std::size_t wait = kcp_.waitSnd();
    if (wait >= kcp_.sndWnd()) {
      if (!waitUntil(writable_, lk, writeDeadline_)) return base::fail(base::Error::timeout());
      continue;
    }
    std::size_t n = std::min(buf.size(), (kcp_.sndWnd() - wait) * kMss);
    // After a quiet spell the wait for an acknowledgement starts now, not at the last one.
    if (wait == 0) lastAck_ = base::Clock::now();
    kcp_.send(buf.first(n));
    buf = buf.subspan(n);
    kcp_.flush(nowMs());
    scheduleLocked();
    lk.unlock();
    sendOutbox();
    lk.lock();
  }
  return {};
}

base::Status KcpConn::close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return base::fail(closedErr());
    closed_ = true;
    cancelTimerLocked();
    notifyLocked();
  }
  if (opts_.ownLink) (void)pc_->close();
  return {};
}

base::Status KcpConn::setReadDeadline(base::Deadline d) {
  std::lock_guard lk(mu_);
  readDeadline_ = d;
  notifyLocked();
  return {};
}

base::Status KcpConn::setWriteDeadline(base::Deadline d) {
  std::lock_guard lk(mu_);
  writeDeadline_ = d;
  notifyLocked();
  return {};
}

base::Status KcpConn::drain(base::Deadline d) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) return base::fail(closedErr());
    if (kcp_.waitSnd() == 0) return {};
    if (!waitUntil(writable_, lk, d)) return base::fail(base::Error::timeout());
  }
}

std::size_t KcpConn::unacknowledged() const {
  std::lock_guard lk(mu_);
  return kcp_.waitSnd();
}

base::Deadline KcpConn::lastAcknowledged() const {
  std::lock_guard lk(mu_);
  return lastAck_;
}

std::uint32_t KcpConn::rto() const {
  std::lock_guard lk(mu_);
  return kcp_.rto();
}

void KcpConn::pathChanged() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    std::uint32_t now = nowMs();
    kcp_.restartTimers(now);
    kcp_.flush(now);
    scheduleLocked();
  }
  sendOutbox();
}

void KcpConn::noteHoleLocked() {
  auto h = kcp_.awaited();
  if (h != hole_) holeSince_ = h ? base::Clock::now() : base::Deadline{};
  hole_ = h;
}

base::Deadline KcpConn::holeSince() const {
  std::lock_guard lk(mu_);
  return holeSince_;
}

bool KcpConn::dead() const {
  std::lock_guard lk(mu_);
  return kcp_.dead();
}

bool KcpConn::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

std::uint64_t KcpConn::retransmissions() const {
  std::lock_guard lk(mu_);
  return kcp_.retransmissions();
}

std::uint64_t KcpConn::earlyRetransmissions() const {
  std::lock_guard lk(mu_);
  return kcp_.earlyRetransmissions();
}

}  // namespace platform::kcp
