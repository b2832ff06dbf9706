#include "wendle/client/lib/session.hpp"

#include <algorithm>

#include "base/thread.hpp"
#include "base/timer.hpp"
#include "platform/crypto/crypto.hpp"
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
  base::TimerService::Id watch = 0;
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
      if (use->watch) (void)base::TimerService::shared().cancel(use->watch);
      use->watch = 0;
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
  platform::kcp::Options kopts;
  kopts.localAddr = dummyAddr;
  kopts.remoteAddr = dummyAddr;
  auto kcp = platform::kcp::KcpConn::dial(pconn, conv, kopts);
  if (!kcp) {
    (void)pconn->close();
    return base::fail(kcp.error());
  }
  auto sess = platform::mux::Session::client(*kcp, muxConfig());
  if (!sess) {
    (void)(*kcp)->close();
    (void)pconn->close();
    return base::fail(sess.error());
  }
  {
    std::lock_guard lk(inUse->mu);
    inUse->kcp = *kcp;
    inUse->watch = base::TimerService::shared().every(
        kWatchPeriod, [weakUse = std::weak_ptr<PeerInUse>(inUse),
                       weakKcp = std::weak_ptr<platform::kcp::KcpConn>(*kcp),
                       weakPool = std::weak_ptr<WendleCollector>(wendles),
                       limit = opts.noProgress] {
          watchProgress(weakUse, weakKcp, weakPool, limit);
        });
  }
  return Session{pconn, *kcp, *sess, inUse};
}

void stopWatch(Session& s) {
  if (!s.inUse) return;
  base::TimerService::Id id;
  {
    std::lock_guard lk(s.inUse->mu);
    id = std::exchange(s.inUse->watch, 0);
    s.inUse->peer = nullptr;
  }
  // Outside the lock: cancel waits for a running callback, which takes it.
  if (id) (void)base::TimerService::shared().cancel(id);
}

void connectLoop(std::shared_ptr<WendleCollector> wendles) {
  for (;;) {
    base::Deadline next = base::deadlineIn(10s);
    if (auto r = wendles->Collect(); !r) log::printf("WebRTC: {}  Retrying...", r.error().text());
    (void)base::waitAny({&wendles->Melted(), &wendles->Wanted()}, next);
    if (wendles->Melted().isSet()) {
      log::print("ConnectLoop: stopped.");
      return;
    }
    (void)wendles->Wanted().tryRecv();
  }
}

WendleConn::WendleConn(platform::mux::StreamPtr stream, Session s, std::shared_ptr<Peers> wendles,
                       base::Duration closeLinger)
    : stream_(std::move(stream)), s_(std::move(s)), wendles_(std::move(wendles)),
      linger_(closeLinger) {}

base::Status WendleConn::write(base::ByteSpan b) {
  if (writeClosed_) return base::fail(base::Error::closed());
  return stream_->write(b);
}

base::Status WendleConn::closeWrite() {
  writeClosed_ = true;
  return {};
}

namespace {

// Until the far end has acknowledged everything written (the stream's end included), while
// acknowledgements keep coming at least once per linger.
void deliverWritten(const Session& s, base::Duration linger) {
  if (!s.sess->flush(base::deadlineIn(linger))) return;
  if (!s.kcp) return;
  const base::Deadline start = base::Clock::now();
  for (;;) {
    base::Deadline idleEnd = std::max(start, s.kcp->lastAcknowledged()) + linger;
    if (base::Clock::now() >= idleEnd) return;
    auto st = s.kcp->drain(idleEnd);
    if (st || !st.error().isTimeout()) return;
  }
}

}  // namespace

base::Status WendleConn::close() {
  std::call_once(closed_, [&] {
    log::printf("---- WendleConn: closed stream {} ---", stream_->id());
    (void)stream_->close();
    // The pool lives on meanwhile, so a peer lost now is still replaced.
    deliverWritten(s_, linger_);
    log::print("---- WendleConn: end collecting wendles ---");
    stopWatch(s_);
    wendles_->End();
    (void)s_.pconn->close();
    log::print("---- WendleConn: discarding finished session ---");
    (void)s_.sess->close();
  });
  return {};
}

base::Result<std::shared_ptr<WendleConn>> dialWithPeers(std::shared_ptr<Peers> wendles,
                                                        const SessionOptions& opts) {
  wendles->setBytesLogger(newBytesSyncLogger());
  log::print("---- WendleConn: begin collecting wendles ---");
  if (auto st = base::spawnDetached([wendles] { connectLoop(wendles); }); !st) {
    wendles->End();
    return base::fail(st.error());
  }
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
  return std::make_shared<WendleConn>(*stream, std::move(*s), wendles, opts.closeLinger);
}

}  // namespace wendle::client::lib
