#include "wendle/client/lib/session.hpp"

#include <algorithm>

#include <asio/experimental/as_tuple.hpp>

#include "base/thread.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/exec/wait.hpp"
#include "platform/kcp/conn.hpp"
#include "wendle/client/lib/bytes_logger.hpp"
#include "wendle/client/lib/encapsulation_conn.hpp"
#include "wendle/common/log/log.hpp"
#include "wendle/common/turbotunnel/clientid.hpp"

namespace wendle::client::lib {

namespace tt = common::turbotunnel;
using namespace std::chrono_literals;

platform::mux::Config muxConfig() { return platform::mux::Config{}; }

struct PeerInUse {
  std::mutex mu;
  WendlePtr peer;
  base::Deadline since{};
  platform::exec::Loop* loop = nullptr;  // the watch's
  platform::exec::TimerId watch = 0;
  std::weak_ptr<platform::kcp::KcpConn> kcp;
  // The peer in use while a replacement for it is collected; it carries on meanwhile.
  WendlePtr suspect;
  // Suspicions in the last kSuspicionMemory, each doubling the wait for the next, so that a
  // path that is merely slow costs the broker fewer and fewer collections.
  int suspicions = 0;
  base::Deadline lastSuspicion{};
};

namespace {

constexpr auto kWatchPeriod = 250ms;
constexpr auto kSuspicionFloor = 1s;
constexpr int kSuspicionRtos = 4;
constexpr auto kSuspicionMemory = 60s;

// How long data may wait unacknowledged, or behind a missing segment, before the peer in use
// is suspected: a few retransmission time-outs (so a slow path is given its due), at least a
// second, doubled for each recent suspicion.
base::Duration suspicionAfter(std::uint32_t rtoMs, int recent) {
  base::Duration d =
      std::max<base::Duration>(kSuspicionFloor, std::chrono::milliseconds(kSuspicionRtos * rtoMs));
  return d * (1 << std::min(recent, 6));
}

// The suspect's replacement waits in the pool: drop the suspect, so that the packet
// connection moves to the replacement, unless progress has cleared it meanwhile.
void replaceSuspect(const std::weak_ptr<PeerInUse>& weakUse, const WendlePtr& suspect) {
  auto use = weakUse.lock();
  if (!use) return;
  {
    std::lock_guard lk(use->mu);
    if (!suspect || use->suspect != suspect || use->peer != suspect) return;
    // A peer's close may block (the stack says goodbye); this may run on a timer's thread.
    if (!base::spawnDetached([suspect] { (void)suspect->close(); })) return;
    use->suspect = nullptr;
    use->peer = nullptr;
  }
  log::print("WebRTC: the proxy in use went quiet -- moving to a fresh one.");
}

// Watches the peer in use. Once data has waited without any acknowledgement, or what arrived
// has waited behind the same missing segment, for a few round trips (counted from the peer's
// assignment at the earliest), the peer is suspect: a replacement is collected at once and
// taken as soon as it is there, unless progress resumes first. For the limit, the peer is
// dropped whatever else happens: a proxy that keeps the channel alive with a trickle, loses
// what we send or withholds what comes back is as useless as a silent one.
void watchProgress(const std::weak_ptr<PeerInUse>& weakUse,
                   const std::weak_ptr<platform::kcp::KcpConn>& weakKcp,
                   const std::weak_ptr<WendleCollector>& weakPool, base::Duration limit) {
  auto use = weakUse.lock();
  if (!use) return;
  auto kcp = weakKcp.lock();
  auto pool = weakPool.lock();
  enum { kNothing, kSuspect, kClear, kDrop } act = kNothing;
  WendlePtr p;
  {
    std::lock_guard lk(use->mu);
    if (!kcp || kcp->closed()) {
      use->loop->cancel(std::exchange(use->watch, 0));
      return;
    }
    p = use->peer;
    if (!p || p->Closed()) return;
    auto now = base::Clock::now();
    base::Duration stalled{0};
    if (kcp->unacknowledged() > 0)
      stalled = now - std::max(use->since, kcp->lastAcknowledged());
    if (auto hole = kcp->holeSince(); hole != base::Deadline{})
      stalled = std::max<base::Duration>(stalled, now - std::max(use->since, hole));
    if (use->suspicions > 0 && now - use->lastSuspicion >= kSuspicionMemory) use->suspicions = 0;
    if (stalled >= limit) {
      // A peer's close may block (the stack says goodbye), which a timer callback must not;
      // without a thread, the next tick tries again.
      if (!base::spawnDetached([p] { (void)p->close(); })) return;
      use->peer = nullptr;
      act = kDrop;
    } else if (use->suspect) {
      // The wait that raised the suspicion is over: keep the peer, and whatever comes.
      if (stalled < suspicionAfter(kcp->rto(), 0)) act = kClear;
    } else if (stalled >= suspicionAfter(kcp->rto(), use->suspicions)) {
      act = kSuspect;
      ++use->suspicions;
      use->lastSuspicion = now;
    }
    if (act != kNothing) use->suspect = act == kSuspect ? p : nullptr;
  }
  switch (act) {
    case kNothing:
      break;
    case kSuspect:
      log::print("WebRTC: no progress on the proxy in use -- collecting a replacement.");
      if (pool) pool->WantReplacement([weakUse, p] { replaceSuspect(weakUse, p); });
      break;
    case kClear:
      if (pool) pool->CancelReplacement();
      break;
    case kDrop:
      if (pool) pool->CancelReplacement();
      log::printf("WebRTC: no progress for {}s -- dropping the proxy.",
                  std::chrono::duration_cast<std::chrono::seconds>(limit).count());
      break;
  }
}

}  // namespace

base::Result<Session> newSession(std::shared_ptr<WendleCollector> wendles,
                                 const SessionOptions& opts) {
  tt::ClientID id = tt::NewClientID();
  auto inUse = std::make_shared<PeerInUse>();
  auto pconn = tt::NewRedialPacketConn(
      dummyAddr, dummyAddr,
      [wendles, id, inUse, first = std::make_shared<std::atomic<bool>>(true)](
          std::shared_ptr<base::Event>) -> base::Result<platform::net::PacketConnPtr> {
        if (!first->exchange(false)) wendles->WantPeer();
        WendlePtr peer;
        auto pc = dialWendle(*wendles, id, &peer);
        if (!pc) return pc;
        std::shared_ptr<platform::kcp::KcpConn> kcp;
        {
          std::lock_guard lk(inUse->mu);
          inUse->peer = std::move(peer);
          inUse->since = base::Clock::now();
          inUse->suspect = nullptr;
          kcp = inUse->kcp.lock();
        }
        wendles->CancelReplacement();
        // What went to the old peer (or waited for the first) is lost or late; the new one
        // needs neither a backed-off timer nor the wait in its round trip.
        if (kcp) kcp->pathChanged();
        return pc;
      });
  std::uint8_t c[4];
  platform::crypto::randomBytes(c);
  std::uint32_t conv = c[0] | c[1] << 8 | c[2] << 16 | static_cast<std::uint32_t>(c[3]) << 24;
  auto& loop = platform::exec::Executor::get().next();
  platform::kcp::Options kopts;
  kopts.localAddr = dummyAddr;
  kopts.remoteAddr = dummyAddr;
  kopts.loop = &loop;
  // Fed straight from the thread that reads the peer: no queue and no thread of its own.
  auto kcp = platform::kcp::KcpConn::fed(pconn, conv, kopts);
  pconn->setReceiver([weak = std::weak_ptr<platform::kcp::KcpConn>(kcp)](base::ByteSpan d) {
    if (auto k = weak.lock()) (void)k->input(d);
  });
  // The multiplexer reads and writes the session on its loop, without threads of its own.
  auto sess = platform::mux::Session::client(kcp, platform::kcp::asyncConn(kcp, loop), muxConfig());
  if (!sess) {
    (void)kcp->close();
    (void)pconn->close();
    return base::fail(sess.error());
  }
  {
    std::lock_guard lk(inUse->mu);
    inUse->kcp = kcp;
    inUse->loop = &loop;
    inUse->watch = inUse->loop->every(
        kWatchPeriod, [weakUse = std::weak_ptr<PeerInUse>(inUse),
                       weakKcp = std::weak_ptr<platform::kcp::KcpConn>(kcp),
                       weakPool = std::weak_ptr<WendleCollector>(wendles),
                       limit = opts.noProgress] {
          watchProgress(weakUse, weakKcp, weakPool, limit);
        });
  }
  return Session{pconn, kcp, *sess, inUse};
}

void stopWatch(Session& s) {
  if (!s.inUse) return;
  std::lock_guard lk(s.inUse->mu);
  if (s.inUse->loop) s.inUse->loop->cancel(std::exchange(s.inUse->watch, 0));
  s.inUse->peer = nullptr;
}

namespace {

constexpr auto kCollectPeriod = 10s;

// The connect loop on a loop's timers. A collection waits for the broker and the peer, so it
// runs on a thread of its own, only while it lasts; the pool's wake and the ticks land here.
struct Connector : std::enable_shared_from_this<Connector> {
  Connector(std::shared_ptr<WendleCollector> w, platform::exec::Loop& l)
      : wendles(std::move(w)), loop(l) {}

  // On the loop: collects now, unless a collection is under way (then once it ends).
  void step() {
    if (stopped) return;
    if (wendles->Melted().isSet()) {
      stopped = true;
      loop.cancel(tick);
      wendles->setWake(nullptr);
      log::print("ConnectLoop: stopped.");
      return;
    }
    if (collecting) {
      again = true;
      return;
    }
    (void)wendles->Wanted().tryRecv();
    loop.cancel(tick);
    tick = loop.after(kCollectPeriod, [self = shared_from_this()] { self->step(); });
    if (auto why = wendles->wouldNotCollect()) {
      log::printf("WebRTC: {}  Retrying...", *why);
      return;
    }
    collecting = true;
    auto started = base::spawnDetached([self = shared_from_this()] {
      if (auto r = self->wendles->Collect(); !r) log::printf("WebRTC: {}  Retrying...", r.error().text());
      self->loop.post([self] {
        self->collecting = false;
        if (std::exchange(self->again, false) || self->wendles->Melted().isSet()) self->step();
      });
    });
    // Without a thread, the next tick tries again.
    if (!started) collecting = false;
  }

  std::shared_ptr<WendleCollector> wendles;
  platform::exec::Loop& loop;
  platform::exec::TimerId tick = 0;
  bool collecting = false, again = false, stopped = false;
};

}  // namespace

void startConnectLoop(std::shared_ptr<WendleCollector> wendles, platform::exec::Loop& loop) {
  auto c = std::make_shared<Connector>(wendles, loop);
  wendles->setWake([weak = std::weak_ptr<Connector>(c), &loop] {
    loop.post([weak] {
      if (auto c = weak.lock()) c->step();
    });
  });
  loop.post([c] { c->step(); });
}

WendleStream::WendleStream(platform::mux::StreamPtr stream, Session s,
                           std::shared_ptr<Peers> wendles, platform::exec::Loop& loop,
                           base::Duration closeLinger)
    : stream_(platform::mux::asyncStream(stream, loop)), id_(stream->id()), s_(std::move(s)),
      wendles_(std::move(wendles)), loop_(loop), linger_(closeLinger), closedWake_(loop.context()) {
  closedWake_.expires_at(asio::steady_timer::time_point::max());
}

WendleStream::~WendleStream() {
  if (!closeStarted_) (void)stream_->close();
  tearDown();
}

platform::exec::Task<base::Status> WendleStream::write(base::ByteSpan b) {
  if (writeClosed_) co_return base::fail(base::Error::closed());
  co_return co_await stream_->write(b);
}

base::Status WendleStream::closeWrite() {
  writeClosed_ = true;
  return {};
}

base::Status WendleStream::close() {
  if (closeStarted_.exchange(true)) return {};
  loop_.spawn(closing(shared_from_this()));
  return {};
}

platform::exec::Task<base::Status> WendleStream::closeAndDeliver() {
  // The caller holds this stream; another close under way ends by waking closedWake_.
  if (!closeStarted_.exchange(true)) co_await closing(shared_from_this());
  while (!closedDone_) (void)co_await closedWake_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return base::Status{};
}

namespace {

constexpr auto kDeliveryPoll = 10ms;

// Until the far end has acknowledged everything written (the stream's end included), while
// acknowledgements keep coming at least once per linger. The session's threads tell nobody
// when they hand a frame on or see an acknowledgement, so the loop looks at their counts
// as often as KCP flushes.
platform::exec::Task<void> deliverWritten(const Session& s, base::Duration linger) {
  const base::Deadline start = base::Clock::now();
  const std::uint64_t mark = s.sess->framesQueued();
  while (!s.sess->handedOn(mark)) {
    if (s.sess->isClosed() || base::Clock::now() >= start + linger) co_return;
    co_await platform::exec::sleepUntil(base::Clock::now() + kDeliveryPoll);
  }
  if (!s.kcp) co_return;
  while (!s.kcp->closed() && s.kcp->unacknowledged() > 0) {
    if (base::Clock::now() >= std::max(start, s.kcp->lastAcknowledged()) + linger) co_return;
    co_await platform::exec::sleepUntil(base::Clock::now() + kDeliveryPoll);
  }
}

}  // namespace

platform::exec::Task<void> WendleStream::closing(std::shared_ptr<WendleStream> self) {
  log::printf("---- WendleConn: closed stream {} ---", self->id_);
  (void)self->stream_->close();
  // The pool lives on meanwhile, so a peer lost now is still replaced.
  co_await deliverWritten(self->s_, self->linger_);
  // Ending the pool closes its peers, which may wait for the stack. A named job: g++ 12
  // destroys a temporary of a co_await's operand twice.
  auto tearDown = [self] { self->tearDown(); };
  co_await platform::exec::offload(tearDown);
  self->closedDone_ = true;
  self->closedWake_.cancel();
}

void WendleStream::tearDown() {
  if (tornDown_.exchange(true)) return;
  log::print("---- WendleConn: end collecting wendles ---");
  stopWatch(s_);
  wendles_->End();
  (void)s_.pconn->close();
  log::print("---- WendleConn: discarding finished session ---");
  (void)s_.sess->close();
}

WendleConn::WendleConn(platform::mux::StreamPtr stream, Session s, std::shared_ptr<Peers> wendles,
                       base::Duration closeLinger)
    : c_(std::make_shared<WendleStream>(std::move(stream), std::move(s), std::move(wendles),
                                        platform::exec::Executor::get().next(), closeLinger)) {}

base::Result<std::size_t> WendleConn::read(base::MutByteSpan b) {
  return platform::exec::runAndWait(c_->loop(), c_->read(b));
}

base::Status WendleConn::write(base::ByteSpan b) {
  return platform::exec::runAndWait(c_->loop(), c_->write(b));
}

base::Status WendleConn::close() {
  return platform::exec::runAndWait(c_->loop(), c_->closeAndDeliver());
}

base::Result<std::shared_ptr<WendleStream>> dialWithPeersOn(std::shared_ptr<Peers> wendles,
                                                            platform::exec::Loop& loop,
                                                            const SessionOptions& opts) {
  wendles->setBytesLogger(newBytesSyncLogger());
  log::print("---- WendleConn: begin collecting wendles ---");
  startConnectLoop(wendles, loop);
  log::print("---- WendleConn: starting a new session ---");
  auto s = newSession(wendles, opts);
  if (!s) {
    wendles->End();
    return base::fail(s.error());
  }
  auto stream = s->sess->openStream();
  if (!stream) {
    stopWatch(*s);
    (void)s->pconn->close();
    (void)s->sess->close();
    wendles->End();
    return base::fail(stream.error());
  }
  log::printf("---- WendleConn: begin stream {} ---", (*stream)->id());
  return std::make_shared<WendleStream>(*stream, std::move(*s), wendles, loop, opts.closeLinger);
}

base::Result<std::shared_ptr<WendleConn>> dialWithPeers(std::shared_ptr<Peers> wendles,
                                                        const SessionOptions& opts) {
  auto c = TRY(dialWithPeersOn(std::move(wendles), platform::exec::Executor::get().next(), opts));
  return std::make_shared<WendleConn>(std::move(c));
}

}  // namespace wendle::client::lib
