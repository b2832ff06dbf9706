/*
 * Carries many streams over one connection, with a receive path and a send path that run as two
 * threads or, given an awaitable face, as two coroutines. The receive path reads a header, checks
 * it, reads the body and files it with the stream of that id; readers take the bytes out, give the
 * room back to the session's budget and announce it with UPD frames. Writers cut their data into
 * frames on one shared queue, which the send path empties in order. Streams keep no lock of their
 * own: their state and the session's are guarded by the session's mu_, and die() ends everything
 * once.
 */
#include "platform/mux/mux.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/thread.hpp"

namespace platform::mux {

namespace {

base::Error closedPipe() {
  return base::Error("read/write on closed pipe", base::ErrorKind::closed);
}
base::Error invalidProtocol() { return base::Error::protocol("invalid protocol"); }

// Waits once, without testing what the caller waits for, so callers loop and check again. d is a
// reference to a field that may change during the wait; reading it again afterwards lets a moved
// deadline take effect. False means that the deadline has passed.
bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
               const base::Deadline& d) {
  if (!base::hasDeadline(d)) {
    cv.wait(lk);
    return true;
  }
  if (base::Clock::now() >= d) return false;
  cv.wait_until(lk, d);
  return !(base::hasDeadline(d) && base::Clock::now() >= d);
}

}  // namespace

// The length field has 16 bits, so body must not exceed 65535 bytes. Five bytes of PSH data for
// stream 3 become 13 bytes: 02 02 05 00 03 00 00 00, then the data.
base::Bytes encodeFrame(std::uint8_t cmd, std::uint32_t sid, base::ByteSpan body) {
  base::Bytes out;
  out.reserve(kHeaderSize + body.size());
  base::ByteWriter w(out);
  w.u8(kVersion).u8(cmd).u16le(static_cast<std::uint16_t>(body.size())).u32le(sid).bytes(body);
  return out;
}

// p must point to kHeaderSize readable bytes; the fields take 1 + 1 + 2 + 4 = 8, so no read runs
// short. The values are not judged here but in checkHeader.
FrameHeader decodeHeader(const std::uint8_t* p) {
  FrameHeader h;
  base::ByteReader r(base::ByteSpan(p, kHeaderSize));
  (void)(r.u8(h.version) && r.u8(h.cmd) && r.u16le(h.length) && r.u32le(h.sid));
  return h;
}

// ---- Stream ----

Stream::Stream(std::shared_ptr<Session> s, std::uint32_t id, std::uint32_t peerWindow)
    : sess_(std::move(s)), id_(id), peerWindow_(peerWindow) {}

// Readers and writers wait on the same cv_, so all are woken and each checks its own condition.
// The flag is cleared before the call, so further events before the next wait do not call waker_
// again.
void Stream::notifyLocked() {
  cv_.notify_all();
  if (asyncWaiting_ && waker_) {
    asyncWaiting_ = false;
    waker_();
  }
}

std::optional<base::Result<std::size_t>> Stream::readLocked(base::MutByteSpan buf) {
  Session& s = *sess_;
  if (closed_) return base::fail(closedPipe());
  // Buffered bytes come before the peer's FIN and the session's end, so data that has already
  // arrived can still be read after either. Only this side's own close() cuts it off.
  if (bufBytes_ == 0) {
    if (finRecv_) return base::fail(base::Error::eof());
    if (s.closed_) return base::fail(closedPipe());
    return std::nullopt;
  }
  if (buf.empty()) return std::size_t{0};
  std::size_t n = 0;
  // headOff_ marks how much of the front chunk is used. With chunks of 6 and 8 bytes and room for
  // 10, the first is popped whole, 4 bytes come from the second and headOff_ stays at 4.
  while (n < buf.size() && !buf_.empty()) {
    auto& front = buf_.front();
    std::size_t k = std::min(buf.size() - n, front.size() - headOff_);
    std::memcpy(buf.data() + n, front.data() + headOff_, k);
    n += k;
    headOff_ += k;
    if (headOff_ == front.size()) {
      buf_.pop_front();
      headOff_ = 0;
    }
  }
  bufBytes_ -= n;
  // The receive path may be asleep because the budget ran out. It waits on bucketCv_ as a thread
  // and on wake_ as a coroutine, so both are signalled.
  s.bucket_ += static_cast<std::int64_t>(n);
  s.bucketCv_.notify_all();
  s.wakeLocked(0);
  numRead_ += static_cast<std::uint32_t>(n);
  incr_ += static_cast<std::uint32_t>(n);
  // An UPD goes out after every half buffer read, and on the first read, when numRead_ equals n.
  // With the defaults a peer may send 262144 bytes at first, less than the half of 524288, so
  // without that early UPD it would stall before the threshold is reached.
  if (incr_ >= s.cfg_.maxStreamBuffer / 2 || numRead_ == n) {
    base::Bytes body;
    base::ByteWriter(body).u32le(numRead_).u32le(s.cfg_.maxStreamBuffer);
    s.pushFrameLocked(encodeFrame(kCmdUpd, id_, body));
    incr_ = 0;
  }
  return n;
}

// The state is checked before the deadline, so bytes already buffered are returned even when the
// deadline has passed.
base::Result<std::size_t> Stream::read(base::MutByteSpan buf) {
  std::unique_lock lk(sess_->mu_);
  for (;;) {
    if (auto r = readLocked(buf)) return std::move(*r);
    if (!waitUntil(cv_, lk, readDeadline_)) return base::fail(base::Error::timeout());
  }
}

std::optional<base::Status> Stream::writeChunkLocked(base::ByteSpan& buf, std::shared_ptr<bool>& done,
                                                     std::unique_lock<std::mutex>& lk) {
  Session& s = *sess_;
  if (closed_ || finSent_ || s.closed_) return base::fail(closedPipe());
  // The peer will read no more once it has closed its end.
  if (finRecv_) return base::fail(base::Error::eof());
  // The counters wrap at 32 bits and the subtraction wraps with them: 10 written after a wrap
  // minus 4294967290 consumed gives 16 in flight. A negative result means the peer claims bytes
  // that were not sent.
  auto inflight = static_cast<std::int32_t>(numWritten_ - peerConsumed_);
  if (inflight < 0) {
    // die() takes mu_ itself, so the lock must be let go first. It is taken again because the
    // caller expects to hold it on return.
    lk.unlock();
    s.die(base::Error::protocol("peer consumed more than sent"));
    lk.lock();
    return base::fail(closedPipe());
  }
  // With a window of 262144 and 200000 bytes in flight, 62144 may go. The sum is done in 64 bits
  // and may be negative, as the peer can announce a smaller window than before.
  std::int64_t win = std::int64_t{peerWindow_} - inflight;
  if (win <= 0) return std::nullopt;
  // A passed deadline fails the write before any of it is queued, so nothing half-meant leaves.
  if (base::hasDeadline(writeDeadline_) && base::Clock::now() >= writeDeadline_) {
    return base::fail(base::Error::timeout());
  }
  std::size_t n = std::min<std::size_t>(buf.size(), static_cast<std::size_t>(win));
  done = std::make_shared<bool>(false);
  // 70000 bytes with the default frame size go as 32768, 32768 and 4464. The queue keeps its
  // order, so done on the last frame covers them all. buf must not be empty, or no frame would
  // carry done; maxFrameSize must be above zero and fit the 16-bit length.
  for (std::size_t off = 0; off < n; off += s.cfg_.maxFrameSize) {
    std::size_t k = std::min(s.cfg_.maxFrameSize, n - off);
    bool last = off + k == n;
    s.pushFrameLocked(encodeFrame(kCmdPsh, id_, buf.subspan(off, k)), last ? done : nullptr,
                      last && waker_ ? self_ : std::weak_ptr<Stream>{});
  }
  numWritten_ += static_cast<std::uint32_t>(n);
  buf = buf.subspan(n);
  return std::nullopt;
}

// Sends one window's worth at a time and waits until its last frame is handed on before cutting
// the next, so a large buf does not pile up in the queue. An empty buf succeeds at once.
base::Status Stream::write(base::ByteSpan buf) {
  Session& s = *sess_;
  std::unique_lock lk(s.mu_);
  while (!buf.empty()) {
    std::shared_ptr<bool> done;
    if (auto st = writeChunkLocked(buf, done, lk)) return *st;
    // No done means the window is shut. An UPD from the peer, a close or a new deadline signals
    // cv_, and the next round looks again.
    if (!done) {
      if (!waitUntil(cv_, lk, writeDeadline_)) return base::fail(base::Error::timeout());
      continue;
    }
    while (!*done && !s.closed_) {
      // The frames stay queued: like any write that times out, part of it may still leave.
      if (!waitUntil(s.writtenCv_, lk, writeDeadline_)) return base::fail(base::Error::timeout());
    }
    if (!*done) return base::fail(closedPipe());
  }
  return {};
}

// A second call fails with the closed pipe error. The stream's readers and writers are woken and
// find closed_ set.
base::Status Stream::close() {
  Session& s = *sess_;
  {
    std::lock_guard lk(s.mu_);
    if (closed_) return base::fail(closedPipe());
    closed_ = true;
    notifyLocked();
    // After closeWrite() the FIN is already queued, so none is added here.
    if (!s.closed_ && !finSent_) s.pushFrameLocked(encodeFrame(kCmdFin, id_));
    finSent_ = true;
    // Unread bytes no longer count against the session's budget.
    s.bucket_ += static_cast<std::int64_t>(bufBytes_);
    s.bucketCv_.notify_all();
    s.wakeLocked(0);
    buf_.clear();
    bufBytes_ = 0;
    // Frames that still arrive for this id find no stream, so they are dropped without being
    // charged to the budget.
    s.streams_.erase(id_);
  }
  return {};
}

// The stream stays in streams_, so the peer's data still reaches it. Data queued earlier leaves
// before the FIN, and a writer waiting for window wakes to find finSent_. Calling it again
// succeeds without effect.
base::Status Stream::closeWrite() {
  Session& s = *sess_;
  std::lock_guard lk(s.mu_);
  if (closed_) return base::fail(closedPipe());
  if (finSent_) return {};
  finSent_ = true;
  notifyLocked();
  if (!s.closed_) s.pushFrameLocked(encodeFrame(kCmdFin, id_));
  return {};
}

net::Addr Stream::localAddr() const { return sess_->conn_->localAddr(); }
net::Addr Stream::remoteAddr() const { return sess_->conn_->remoteAddr(); }

// The wake-up makes a read already waiting look at the new deadline, so one set in the past ends
// it with a timeout.
base::Status Stream::setReadDeadline(base::Deadline d) {
  std::lock_guard lk(sess_->mu_);
  readDeadline_ = d;
  notifyLocked();
  return {};
}

base::Status Stream::setWriteDeadline(base::Deadline d) {
  std::lock_guard lk(sess_->mu_);
  writeDeadline_ = d;
  notifyLocked();
  // A writer waits on cv_ for window but on writtenCv_ for its frames to be handed on, so both
  // need the signal.
  sess_->writtenCv_.notify_all();
  return {};
}

// ---- Session ----

base::Result<std::shared_ptr<Session>> Session::client(net::ConnPtr conn, Config cfg) {
  // start() uses shared_from_this(), which works only once a shared_ptr owns the session, so it
  // cannot be part of the constructor.
  auto s = std::make_shared<Session>(std::move(conn), cfg, true);
  TRY(s->start());
  return s;
}

base::Result<std::shared_ptr<Session>> Session::server(net::ConnPtr conn, Config cfg) {
  auto s = std::make_shared<Session>(std::move(conn), cfg, false);
  TRY(s->start());
  return s;
}

base::Result<std::shared_ptr<Session>> Session::client(net::ConnPtr conn, exec::AsyncConnPtr face,
                                                       Config cfg) {
  auto s = std::make_shared<Session>(std::move(conn), cfg, true, std::move(face));
  TRY(s->start());
  return s;
}

base::Result<std::shared_ptr<Session>> Session::server(net::ConnPtr conn, exec::AsyncConnPtr face,
                                                       Config cfg) {
  auto s = std::make_shared<Session>(std::move(conn), cfg, false, std::move(face));
  TRY(s->start());
  return s;
}

// nextId_ is raised by 2 before use, so a client's first stream is 3 and a server's is 2. The two
// sides never pick the same id.
Session::Session(net::ConnPtr conn, Config cfg, bool client, exec::AsyncConnPtr face)
    : conn_(std::move(conn)),
      face_(std::move(face)),
      cfg_(cfg),
      sched_(cfg.scheduler ? *cfg.scheduler : sched::systemScheduler()),
      client_(client),
      backlog_(cfg.acceptBacklog, cfg.acceptBacklog / 2),
      bucket_(static_cast<std::int64_t>(cfg.maxReceiveBuffer)),
      nextId_(client ? 1 : 0) {}

// The receive and send paths each hold a shared_ptr to the session, so this cannot run while
// either is active. die() cancels the timers too, but start() may arm them after an early die().
Session::~Session() {
  cancelTimer(keepAliveTimer_);
  cancelTimer(timeoutTimer_);
}

// The id belongs to whichever timer source made it, so cancelTimer() must choose by face_ in the
// same way.
sched::TimerId Session::after(base::Duration d, std::function<void()> fn) {
  return face_ ? face_->loop().after(d, std::move(fn)) : sched_.after(d, std::move(fn));
}

void Session::cancelTimer(sched::TimerId& id) {
  if (!id) return;
  if (face_) {
    face_->loop().cancel(id);
  } else {
    sched_.cancel(id);
  }
  id = 0;
}

// Does nothing for a threaded session, which has no wake_. Clearing the flag gives one wake for
// each wait the coroutine announced.
void Session::wakeLocked(int dir) {
  if (!waiting_[dir] || !wake_) return;
  waiting_[dir] = false;
  exec::Wakeups::wake(wake_, face_->loop(), dir);
}

base::Status Session::start() {
  auto self = shared_from_this();
  if (face_) {
    wake_ = std::make_shared<exec::Wakeups>(face_->loop());
    face_->loop().spawn(recvTask(self));
    face_->loop().spawn(sendTask(self));
    std::lock_guard lk(mu_);
    armKeepAlive();
    armTimeout();
    return {};
  }
  for (auto loop : {&Session::recvLoop, &Session::sendLoop}) {
    if (auto st = base::spawnDetached([self, loop] { (self.get()->*loop)(); }, 64 * 1024); !st) {
      // If the second thread fails to start, this also ends the first, which is already running.
      die(st.error());
      return st;
    }
  }
  std::lock_guard lk(mu_);
  armKeepAlive();
  armTimeout();
  return {};
}

// Call with mu_ held, as die() cancels the timer id under it. The timer fires once, so each NOP
// arms the next; the weak pointer keeps a pending timer from holding the session alive.
void Session::armKeepAlive() {
  keepAliveTimer_ = after(cfg_.keepAliveInterval, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lk(self->mu_);
    if (self->closed_) return;
    self->pushFrameLocked(encodeFrame(kCmdNop, 0));
    self->armKeepAlive();
  });
}

// Each check clears dataReady_, so the session ends after one full interval without a header. With
// 600 seconds and a last header at second 5, the check at 600 passes and the one at 1200 ends it.
// An exhausted budget is excused, since the receive path then stops reading and silence says
// nothing about the peer.
void Session::armTimeout() {
  timeoutTimer_ = after(cfg_.keepAliveTimeout, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lk(self->mu_);
      if (self->closed_) return;
      if (self->dataReady_ || self->bucket_ <= 0) {
        self->dataReady_ = false;
        self->armTimeout();
        return;
      }
    }
    // Outside the block above because die() locks mu_, which is not recursive.
    self->die(base::Error::timeout());
  });
}

void Session::pushFrameLocked(base::Bytes frame, std::shared_ptr<bool> done,
                              std::weak_ptr<Stream> notify) {
  sendQ_.push_back({std::move(frame), std::move(done), std::move(notify)});
  // Frames leave in queue order, so this count serves as a mark: once framesWritten_ reaches it,
  // every frame queued before has been handed on.
  ++framesQueued_;
  sendCv_.notify_one();
  wakeLocked(1);
}

base::Result<StreamPtr> Session::openStream() {
  std::lock_guard lk(mu_);
  if (closed_) return base::fail(closedPipe());
  nextId_ += 2;
  std::uint32_t id = nextId_;
  auto st = std::make_shared<Stream>(shared_from_this(), id, cfg_.initialPeerWindow);
  streams_[id] = st;
  // The SYN is queued under the same lock hold that creates the stream, so it goes ahead of the
  // stream's data.
  pushFrameLocked(encodeFrame(kCmdSyn, id));
  return st;
}

// A stream whose FIN has already arrived is still handed out, and its buffered data can be read.
base::Result<StreamPtr> Session::acceptStream(base::Deadline d) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (!accepts_.empty()) {
      auto st = std::move(accepts_.front());
      accepts_.pop_front();
      backlog_.remove(1);
      return st;
    }
    if (closed_) return base::fail(closedPipe());
    if (!waitUntil(acceptCv_, lk, d)) return base::fail(base::Error::timeout());
  }
}

base::Status Session::close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return base::fail(closedPipe());
  }
  // The lock is released first, since die() takes it. If the session ends in between, die()
  // returns without effect and the earlier reason stands.
  die(closedPipe());
  return {};
}

bool Session::flush(base::Deadline d) {
  std::unique_lock lk(mu_);
  const std::uint64_t target = framesQueued_;
  // frameHandedOn() signals frames without a done flag only while this is above zero. The target
  // is fixed beforehand: with 10 queued and 7 written it waits for 3 more, whatever is queued
  // later.
  ++flushWaiters_;
  while (framesWritten_ < target && !closed_) {
    if (!waitUntil(writtenCv_, lk, d)) break;
  }
  --flushWaiters_;
  return framesWritten_ >= target && !closed_;
}

std::uint64_t Session::framesQueued() const {
  std::lock_guard lk(mu_);
  return framesQueued_;
}

bool Session::handedOn(std::uint64_t mark) const {
  std::lock_guard lk(mu_);
  return framesWritten_ >= mark && !closed_;
}

bool Session::isClosed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

std::optional<base::Error> Session::closeReason() const {
  std::lock_guard lk(mu_);
  return reason_;
}

std::size_t Session::numStreams() const {
  std::lock_guard lk(mu_);
  return streams_.size();
}

// Call without mu_ held. The first caller sets the reason and later calls do nothing. closed_ is
// set before any waiter is signalled, so each one wakes to see it. The streams move to a local
// outside the locked block, so their references are dropped after mu_ is released.
void Session::die(base::Error why) {
  std::map<std::uint32_t, StreamPtr> streams;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    reason_ = std::move(why);
    for (auto& [id, st] : streams_) st->notifyLocked();
    streams.swap(streams_);  // breaks the session <-> stream cycle
    accepts_.clear();
    cancelTimer(keepAliveTimer_);
    cancelTimer(timeoutTimer_);
    sendCv_.notify_all();
    wakeLocked(0);
    wakeLocked(1);
    bucketCv_.notify_all();
    acceptCv_.notify_all();
    writtenCv_.notify_all();
  }
  (void)conn_->close();
  // Set last, so whoever waits for it finds closed_ and reason_ in place.
  dead_.set();
}

std::optional<base::Error> Session::checkHeader(const FrameHeader& h) {
  {
    std::lock_guard lk(mu_);
    // Set before the checks: any complete header counts as a sign of life for armTimeout().
    dataReady_ = true;
  }
  if (h.version != kVersion) return invalidProtocol();
  if (h.cmd > kCmdUpd) return invalidProtocol();
  // onFrame() reads two 32-bit numbers from an UPD body, so fewer than 8 bytes is an error. A
  // longer body passes and its rest is ignored.
  if (h.cmd == kCmdUpd && h.length < kUpdSize) return invalidProtocol();
  return std::nullopt;
}

void Session::onFrame(const FrameHeader& h, base::Bytes& body) {
  std::lock_guard lk(mu_);
  switch (h.cmd) {
    case kCmdSyn:
      // Unknown to us, a stream's data and FIN are skipped and hold nothing.
      if (!client_ && !streams_.contains(h.sid) && backlog_.fits(1) && !backlog_.full()) {
        auto st = std::make_shared<Stream>(shared_from_this(), h.sid, cfg_.initialPeerWindow);
        streams_[h.sid] = st;
        accepts_.push_back(st);
        backlog_.add(1);
        acceptCv_.notify_one();
      }
      break;
    case kCmdFin:
      if (auto it = streams_.find(h.sid); it != streams_.end()) {
        // The stream stays in streams_, so its reader can drain the buffer before it sees the end.
        it->second->finRecv_ = true;
        it->second->notifyLocked();
      }
      break;
    case kCmdPsh:
      if (auto it = streams_.find(h.sid); it != streams_.end()) {
        Stream& st = *it->second;
        st.bufBytes_ += body.size();
        // The budget is charged after the frame is read, so it can go below zero: with 1 left, a
        // frame of 32768 makes it -32767. The receive path then pauses until reads or closes bring
        // it above zero.
        bucket_ -= static_cast<std::int64_t>(body.size());
        st.buf_.push_back(std::move(body));
        st.notifyLocked();
      }
      break;
    case kCmdUpd: {
      base::ByteReader r(body);
      std::uint32_t consumed = 0, window = 0;
      (void)(r.u32le(consumed) && r.u32le(window));
      if (auto it = streams_.find(h.sid); it != streams_.end()) {
        // The number is the peer's running total, not an increment, so it replaces the old one.
        it->second->peerConsumed_ = consumed;
        it->second->peerWindow_ = window;
        it->second->notifyLocked();
      }
      break;
    }
    default:
      break;
  }
}

// The budget is checked before each header, so when it is used up, reading stops for all streams
// until room returns. mu_ is not held during the connection's reads, so streams can work
// meanwhile.
void Session::recvLoop() {
  std::uint8_t hdr[kHeaderSize];
  base::Bytes scratch;
  for (;;) {
    {
      std::unique_lock lk(mu_);
      bucketCv_.wait(lk, [&] { return closed_ || bucket_ > 0; });
      if (closed_) return;
    }
    if (auto st = net::readFull(*conn_, hdr); !st) return die(st.error());
    FrameHeader h = decodeHeader(hdr);
    if (auto bad = checkHeader(h)) return die(*bad);
    // An empty chunk must not enter a stream's buf_, which counts on every chunk holding bytes.
    if (h.cmd == kCmdPsh && h.length == 0) continue;
    // Data is kept as it came; the other bodies go through one buffer.
    base::Bytes body;
    base::Bytes& into = h.cmd == kCmdPsh ? body : scratch;
    into.resize(h.length);
    if (auto st = net::readFull(*conn_, into); !st) return die(st.error());
    onFrame(h, into);
  }
}

// The coroutine form of recvLoop(), with the same steps. self is taken by value so that the
// session lives as long as the coroutine.
exec::Task<void> Session::recvTask(std::shared_ptr<Session> self) {
  Session& s = *self;
  std::uint8_t hdr[kHeaderSize];
  base::Bytes scratch;
  for (;;) {
    bool room;
    {
      std::lock_guard lk(s.mu_);
      if (s.closed_) co_return;
      room = s.bucket_ > 0;
      // Set under the same lock hold as the test, so bytes given back right after it find the flag
      // and wake the coroutine.
      if (!room) s.waiting_[0] = true;
    }
    if (!room) {
      (void)co_await s.wake_->wait(0);
      continue;
    }
    auto got = co_await exec::readFull(*s.face_, hdr);
    if (!got) {
      s.die(got.error());
      co_return;
    }
    FrameHeader h = decodeHeader(hdr);
    if (auto bad = s.checkHeader(h)) {
      s.die(*bad);
      co_return;
    }
    if (h.cmd == kCmdPsh && h.length == 0) continue;
    base::Bytes body;
    base::Bytes& into = h.cmd == kCmdPsh ? body : scratch;
    into.resize(h.length);
    if (h.length > 0) {
      auto read = co_await exec::readFull(*s.face_, into);
      if (!read) {
        s.die(read.error());
        co_return;
      }
    }
    s.onFrame(h, into);
  }
}

exec::Task<void> Session::sendTask(std::shared_ptr<Session> self) {
  Session& s = *self;
  // What has queued up goes in one write: one flush of the connection rather than one a frame.
  constexpr std::size_t kBatchBytes = 64 * 1024;
  std::vector<Pending> batch;
  std::vector<base::ByteSpan> pieces;
  for (;;) {
    batch.clear();
    pieces.clear();
    {
      std::lock_guard lk(s.mu_);
      if (s.closed_) {
        // The done flags of dropped frames stay false; a blocked write ends on closed_ instead.
        s.sendQ_.clear();
        co_return;
      }
      std::size_t bytes = 0;
      // The limit is tested before a frame is added, so a batch may pass it by part of one frame.
      // Full default frames take 32776 bytes with the header, so two make 65552 and end the batch.
      while (!s.sendQ_.empty() && (batch.empty() || bytes < kBatchBytes)) {
        bytes += s.sendQ_.front().frame.size();
        batch.push_back(std::move(s.sendQ_.front()));
        s.sendQ_.pop_front();
      }
      if (batch.empty()) s.waiting_[1] = true;
    }
    if (batch.empty()) {
      (void)co_await s.wake_->wait(1);
      continue;
    }
    // The spans point into the frames held by batch, which must stay unchanged until the write has
    // finished.
    for (auto& p : batch) pieces.emplace_back(p.frame);
    auto st = co_await s.face_->writeGather(pieces);
    for (auto& p : batch) s.frameHandedOn(p);
    if (!st) {
      s.die(st.error());
      co_return;
    }
  }
}

// Takes one frame per write and releases mu_ before it, so others can queue frames while the
// connection blocks.
void Session::sendLoop() {
  for (;;) {
    Pending p;
    {
      std::unique_lock lk(mu_);
      sendCv_.wait(lk, [&] { return closed_ || !sendQ_.empty(); });
      if (closed_) {
        sendQ_.clear();
        return;
      }
      p = std::move(sendQ_.front());
      sendQ_.pop_front();
    }
    auto st = conn_->write(p.frame);
    frameHandedOn(p);
    if (!st) return die(st.error());
  }
}

// Both write() and flush() wait on writtenCv_, so all are woken, and only when someone may be
// waiting. notify is weak because the stream may be gone by now.
void Session::frameHandedOn(const Pending& p) {
  std::lock_guard lk(mu_);
  ++framesWritten_;
  if (p.done) *p.done = true;
  if (p.done || flushWaiters_ > 0) writtenCv_.notify_all();
  if (auto st = p.notify.lock()) st->notifyLocked();
}

}  // namespace platform::mux
