/*
 * Runs one WebRTC peer connection that carries data channels, from SDP exchange to message
 * delivery. PeerConnection and DataChannel are thin handles; their calls go to a shared Core,
 * which stacks ICE, DTLS and SCTP on the loop thread. Outgoing messages pass through send(), a
 * bounded queue and flush() down to SCTP; incoming datagrams climb from onIcePacket() to
 * onSctpMessage() and reach the user's callbacks through a Dispatcher. Fields are split between
 * those guarded by mu_ and those touched on the loop thread only. A role must exist before an
 * answer is made or a remote answer applied, and DTLS starts once both the remote description and
 * an ICE pair are there.
 */
#include "platform/webrtc/peer_connection.hpp"

#include <arpa/inet.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/sync.hpp"
#include "base/thread.hpp"
#include "base/watermark.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/webrtc/dcep.hpp"
#include "platform/webrtc/dtls.hpp"
#include "platform/webrtc/ice.hpp"
#include "platform/webrtc/loop.hpp"
#include "platform/webrtc/sctp.hpp"
#include "platform/webrtc/sdp.hpp"

namespace platform::webrtc {
namespace detail {
namespace {

// Received bytes handed to the delivery thread and not yet taken by callbacks; past
// this SCTP stops reading, so the receive window throttles the peer.
constexpr std::size_t kRecvBudget = 4 * 1024 * 1024;
// Bytes sent and not yet handed to SCTP, over all channels of a connection; past this
// send() refuses, so a peer that stops reading cannot make a sender that ignores
// bufferedAmount hold without end.
constexpr std::size_t kSendQueueBytes = 16 * 1024 * 1024;
// What a queued message costs besides its bytes; both bounds charge it, so that a flood of
// empty or one-byte messages meets them too.
constexpr std::size_t kMessageCost = 256;
// From the remote description to an open SCTP association.
constexpr unsigned kConnectTimeoutMs = 30000;
// From ICE connectivity to the end of the DTLS handshake.
constexpr unsigned kHandshakeTimeoutMs = 10000;
// What a peer that announces no a=max-message-size accepts (RFC 8841 section 6).
constexpr std::size_t kDefaultRemoteMax = 64 * 1024;
// DTLS datagrams that arrive before the answer is applied (libnice answers checks early).
constexpr std::size_t kMaxEarlyPackets = 32;
// Our own SCTP port, both announced in the local description and given to SctpTransport, so the
// two have to agree.
constexpr std::uint16_t kSctpPort = 5000;
// How long close() waits for a callback in progress to return.
constexpr auto kDeliveryExitWait = std::chrono::seconds(5);

// Tells DTLS from STUN on the shared socket by the first byte, as in RFC 7983: a handshake record
// starts with 22 and passes, a STUN message starts with 0 or 1 and does not. The empty test comes
// first because p[0] is read after it.
bool isDtls(base::ByteSpan p) { return !p.empty() && p[0] >= 20 && p[0] <= 63; }

}  // namespace

// Runs the user's callbacks in order, one at a time: on a thread of the connection's own,
// or, given a poster, as jobs posted through it, one job per run of queued callbacks.
class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  // A null poster selects the mode with a thread of its own; the choice is fixed for the object's
  // life.
  explicit Dispatcher(Poster poster = nullptr) : poster_(std::move(poster)) {}
  // The detached thread holds a reference to the dispatcher, which therefore lives until run()
  // returns. The object has to be owned by a shared_ptr before this is called.
  base::Status start() {
    if (poster_) return {};
    auto self = shared_from_this();
    return base::spawnDetached([self] { self->run(); });
  }
  void post(std::function<void()> fn) {
    bool schedule = false;
    {
      std::lock_guard lk(mu_);
      // After stop() a callback is dropped without notice, so nothing reaches the user once a
      // close has begun to wait.
      if (stop_) return;
      q_.push_back(std::move(fn));
      // At most one posted job is outstanding: the first post() schedules it, and posts made while
      // it runs only join the queue it is emptying.
      if (poster_ && !running_) schedule = running_ = true;
    }
    if (schedule) {
      // Called without mu_, which the job itself has to take.
      poster_([self = shared_from_this()] { self->drain(); });
    } else if (!poster_) {
      cv_.notify_one();
    }
  }
  // Drops what is queued; the callback in progress finishes.
  void stop() {
    // Takes the queued closures out so that they are destroyed after mu_ is released; what they
    // hold may run destructors of its own.
    std::deque<std::function<void()>> drop;
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      drop.swap(q_);
    }
    // Two kinds of waiter share cv_: the delivery thread waiting for work and a caller of
    // waitExited().
    cv_.notify_all();
  }
  // Lets close() notice that it was called from inside a callback, where waiting for that callback
  // would mean waiting for itself.
  bool onThread() const { return current == this; }
  // Until the callback in progress has returned. A posted job not begun yet runs none: it
  // need not be waited for (the poster's threads may all be waiting here).
  bool waitExited(base::Duration d) {
    // With an own thread the wait is for the thread to leave run(), which happens only after
    // stop(). With a poster there is no thread to end, so the callback flag is watched.
    if (!poster_) return exited_.waitFor(d);
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return !inCallback_; });
  }

 private:
  // Both ways: until stopped (a thread) or until the queue is empty (a posted job).
  void runQueued() {
    current = this;
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lk(mu_);
        // Only the own thread sleeps on an empty queue; a posted job falls through and gives its
        // borrowed thread back.
        if (!poster_) cv_.wait(lk, [&] { return stop_ || !q_.empty(); });
        if (stop_ || q_.empty()) {
          // Cleared under the same lock that saw the queue empty. A post() that comes just after
          // therefore finds running_ false and schedules a new job, and no callback is left
          // stranded.
          running_ = false;
          break;
        }
        fn = std::move(q_.front());
        q_.pop_front();
        // Set before the lock is dropped, so waitExited() cannot slip in between taking a callback
        // and running it.
        inCallback_ = true;
      }
      // Runs without mu_, so the callback may cause further post() calls.
      fn();
      fn = nullptr;  // what it holds goes before a close stops waiting
      {
        std::lock_guard lk(mu_);
        inCallback_ = false;
      }
      cv_.notify_all();
    }
    // A poster's thread goes on to other work and must not keep looking like the delivery thread.
    current = nullptr;
  }
  void run() {
    runQueued();
    exited_.set();
  }
  void drain() { runQueued(); }

  // One slot per thread, shared by all dispatchers; its value says which of them is running a
  // callback there.
  static inline thread_local const Dispatcher* current = nullptr;
  const Poster poster_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  bool stop_ = false, running_ = false, inCallback_ = false;
  base::Event exited_;
};

// The state of one data channel, shared by Core and the user's DataChannel handles. It holds Core
// strongly, so a handle stays usable after the PeerConnection is gone. Core points back through
// channels_, pending_ and outq_; that cycle is broken when ended() or close() empties them.
struct Channel {
  std::shared_ptr<Core> core;
  std::string label;
  DataChannelInit init;
  // Guarded by the core's mutex.
  std::optional<std::uint16_t> sid;
  DataChannel::State state = DataChannel::State::connecting;
  // buffered counts payload bytes accepted by send() and not yet taken by SCTP, without the
  // per-message cost; low is the threshold at which onLow fires.
  std::size_t buffered = 0, low = 0;
  // Our side has reset its outgoing stream, so a reset from the peer needs no answer.
  bool resetSent = false;
  // Events that came before their callback was set: delivered once it is, so a channel
  // that opens (or a message that arrives) before the caller attached loses nothing.
  bool openPending = false, closePending = false, closeReported = false;
  // Filled and emptied on the delivery thread. Messages that wait here for a callback stay charged
  // to recvBound_, so a channel without a reader ends up throttling the peer.
  std::deque<Message> inbox;
  std::function<void()> onOpen, onClose, onLow;
  std::function<void(base::Error)> onError;
  std::function<void(Message)> onMessage;
};

// Joins the public handles to the transports. mu_ may be held while the dispatcher's lock is
// taken, never the reverse: the dispatcher runs callbacks with its own lock released. Calls that
// wait for the loop must be made without mu_, because the work they wait for takes it.
class Core : public std::enable_shared_from_this<Core> {
 public:
  static base::Result<std::shared_ptr<Core>> make(const Configuration& config);
  ~Core();

  base::Result<std::shared_ptr<Channel>> createChannel(const std::string& label,
                                                       const DataChannelInit& init);
  base::Result<SessionDescription> createDescription(bool offer);
  base::Status setLocal(const SessionDescription& d);
  base::Status setRemote(const SessionDescription& d);
  std::optional<SessionDescription> localDescription();
  bool gathered() const {
    std::lock_guard lk(mu_);
    return gathered_;
  }
  // Wakes on the end of gathering, on close() or at the deadline, and returns true only for the
  // first of these.
  bool waitGathered(base::Deadline d) {
    std::unique_lock lk(mu_);
    auto done = [&] { return gathered_ || closed_; };
    if (!base::hasDeadline(d)) cv_.wait(lk, done);
    else cv_.wait_until(lk, d, done);
    return gathered_;
  }
  PeerConnection::State state() const {
    std::lock_guard lk(mu_);
    return state_;
  }
  void close();
  // Runs fn on the delivery thread.
  void emit(std::function<void()> fn);
  // On the delivery thread: hands queued messages to the callback, in order.
  static void drain(const std::shared_ptr<Channel>& ch);
  static void reportOpen(const std::shared_ptr<Channel>& ch);
  static void reportClose(const std::shared_ptr<Channel>& ch);

  base::Status send(const std::shared_ptr<Channel>& ch, base::ByteSpan data, bool isString);
  void closeChannel(const std::shared_ptr<Channel>& ch);
  std::size_t remoteMax() const {
    std::lock_guard lk(mu_);
    return remoteMax_;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  // The handlers are read under mu_ at delivery time, copied and called without the lock, so a
  // handler may call back into the connection.
  std::function<void(std::shared_ptr<DataChannel>)> onDataChannel_;
  std::function<void()> onGathered_;
  std::function<void(PeerConnection::State)> onState_;
  std::function<void(base::Error)> onError_;

 private:
  // Set by the first offer, whether made here or received, and not changed afterwards.
  enum class Role { none, offerer, answerer };
  // One entry of the send queue: a user message, a DCEP message, or, with reset set, a marker that
  // closes the stream once everything ahead of it has left.
  struct Outgoing {
    std::shared_ptr<Channel> ch;
    std::uint32_t ppid = 0;
    base::Bytes data;
    bool reset = false;
  };

  Core() = default;
  // Runs fn on the loop unless the connection is closed; false when it was.
  bool onLoop(const std::function<void()>& fn);
  void setState(PeerConnection::State s);
  void ensureIce(bool controlling);
  void startDtls();
  void onIceState(IceTransport::State s);
  void onIcePacket(base::ByteSpan p);
  void onDtlsOpen();
  void onSctpOpen();
  void onSctpMessage(std::uint16_t sid, std::uint32_t ppid, base::Bytes data, bool oversized);
  void onControl(std::uint16_t sid, base::ByteSpan data);
  void onIncomingReset(std::uint16_t sid);
  void openChannel(const std::shared_ptr<Channel>& ch);
  std::uint16_t allocateSid();
  void queueControl(const std::shared_ptr<Channel>& ch, base::Bytes msg);
  void scheduleFlush();
  void flush();
  void channelClosed(const std::shared_ptr<Channel>& ch);
  void fireOpen(const std::shared_ptr<Channel>& ch);
  void fail(base::Error e);
  void ended(std::optional<base::Error> e);
  void teardown();
  void delivered(std::size_t n);

  // Set once by make(), then read-only.
  std::shared_ptr<Loop> loop_;
  std::shared_ptr<Dispatcher> dispatcher_;
  std::shared_ptr<Certificate> cert_;
  IceConfig iceConfig_;
  std::uint64_t sessionId_ = 0;

  // Guarded by mu_.
  bool closed_ = false;
  bool gathered_ = false;
  PeerConnection::State state_ = PeerConnection::State::idle;
  // Empty until an offer or answer has been created; localDescription() has nothing to return
  // before that.
  std::optional<SdpType> localType_;
  bool localSet_ = false;
  // Copies of what ICE produced, so that a description can still be written after teardown() has
  // destroyed ice_.
  std::string ufrag_, pwd_;
  std::vector<std::string> candidates_;
  std::size_t remoteMax_ = kDefaultRemoteMax;
  std::deque<Outgoing> outq_;
  base::Watermark sendBound_{kSendQueueBytes, kSendQueueBytes / 2};
  // flushPosted_ keeps send() from posting a second flush while one is on its way. writeBlocked_
  // means SCTP refused the head of the queue, and the transport's onWritable restarts the work.
  bool flushPosted_ = false, writeBlocked_ = false;
  base::Watermark recvBound_{kRecvBudget, kRecvBudget / 2};
  // readPaused_ records that SCTP was told to stop reading; resumePosted_ limits the way back to
  // one job at a time.
  bool readPaused_ = false, resumePosted_ = false;

  // Loop thread only.
  Role role_ = Role::none;
  std::optional<sdp::Description> remote_;
  // Decides who opens the DTLS handshake and also which stream ids are ours: even for the client,
  // odd for the server.
  bool dtlsClient_ = false;
  // ended_ goes from false to true once and stops the handlers from below, before closed_ shuts
  // out calls from above.
  bool iceConnected_ = false, ended_ = false, gatherStarted_ = false;
  std::unique_ptr<IceTransport> ice_;
  std::unique_ptr<DtlsTransport> dtls_;
  std::unique_ptr<SctpTransport> sctp_;
  std::deque<base::Bytes> early_;
  std::map<std::uint16_t, std::shared_ptr<Channel>> channels_;
  // Channels created before the SCTP association is up. They have no stream id yet, since the
  // parity depends on the DTLS role.
  std::vector<std::shared_ptr<Channel>> pending_;
  Timer connectDeadline_, handshakeDeadline_;
};

// Builds a Core or fails on the first bad entry. Server names are resolved here on the caller's
// thread, so this can block. The loop is acquired only after the configuration has been accepted.
base::Result<std::shared_ptr<Core>> Core::make(const Configuration& config) {
  std::shared_ptr<Core> c(new Core());
  for (auto& s : config.iceServers) {
    if (s.urls.empty()) return base::fail("webrtc: ICE server without a URL");
    for (auto& u : s.urls) {
      c->iceConfig_.servers.push_back(TRY(resolveIceServer(u, s.username, s.credential)));
    }
  }
  for (auto& a : config.localAddresses) {
    // Sized for IPv6, so the 4 bytes of an IPv4 address fit as well; the parsed value itself is
    // not used.
    in6_addr buf;
    if (inet_pton(AF_INET, a.c_str(), &buf) != 1 && inet_pton(AF_INET6, a.c_str(), &buf) != 1) {
      return base::fail(base::Error::invalidAddress("webrtc: local address " + a));
    }
    c->iceConfig_.localAddresses.push_back(a);
  }
  c->cert_ = TRY(Certificate::generate());
  std::uint8_t sid[8];
  crypto::randomBytes(sid);
  c->sessionId_ = base::getU64be(sid) >> 2;  // a positive 62-bit number, as browsers write
  c->loop_ = TRY(Loop::acquire());
  c->dispatcher_ = std::make_shared<Dispatcher>(config.deliver);
  if (auto st = c->dispatcher_->start(); !st) {
    c->closed_ = true;  // nothing to tear down but the loop reference
    return base::fail(st.error());
  }
  return c;
}

Core::~Core() = default;

// Blocks until fn has run, so it must not be called with mu_ held. Called on the loop thread
// itself, it runs fn inline.
bool Core::onLoop(const std::function<void()>& fn) {
  std::shared_ptr<Loop> loop;
  {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    // A copy of our own, because close() resets loop_ while this call may still be using it.
    loop = loop_;
  }
  bool ran = false;
  loop->run([&] {
    {
      std::lock_guard lk(mu_);
      // Checked again on the loop: a close() may have finished between the first check and this
      // job's turn.
      if (closed_) return;
    }
    ran = true;
    fn();
  });
  return ran;
}

// Some callers, such as the setters of DataChannel, hold mu_ here. A poster therefore has to hand
// the job on and not run it inline, since the job takes mu_ too.
void Core::emit(std::function<void()> fn) { dispatcher_->post(std::move(fn)); }

// Repeated states and changes after close() raise no event. The new state travels with the job, so
// a quick connecting then connected is reported as two steps even if state_ has already moved on.
void Core::setState(PeerConnection::State s) {
  {
    std::lock_guard lk(mu_);
    if (state_ == s || closed_) return;
    state_ = s;
  }
  emit([self = shared_from_this(), s] {
    std::function<void(PeerConnection::State)> cb;
    {
      std::lock_guard lk(self->mu_);
      cb = self->onState_;
    }
    if (cb) cb(s);
  });
}

base::Result<std::shared_ptr<Channel>> Core::createChannel(const std::string& label,
                                                           const DataChannelInit& init) {
  // DCEP carries both lengths in 16-bit fields.
  if (label.size() > 65535 || init.protocol.size() > 65535) {
    return base::fail("webrtc: data channel label or protocol too long");
  }
  // The DCEP OPEN message has a single reliability parameter, which can hold one limit or the
  // other.
  if (init.maxRetransmits && init.maxPacketLifeTimeMs) {
    return base::fail("webrtc: maxRetransmits and maxPacketLifeTime are exclusive");
  }
  auto ch = std::make_shared<Channel>();
  ch->core = shared_from_this();
  ch->label = label;
  ch->init = init;
  if (!onLoop([&] {
        // The connection failed or the peer closed it, but close() was not called: the caller gets
        // a channel that is already closed instead of an error.
        if (ended_) {
          ch->state = DataChannel::State::closed;
          return;
        }
        // sctp_ exists while its handshake is still running, so its presence alone is not enough.
        // Channels put in pending_ are opened by onSctpOpen().
        if (sctp_ && sctp_->established()) openChannel(ch);
        else pending_.push_back(ch);
      })) {
    return base::fail(base::Error::closed());
  }
  return ch;
}

// Creates the agent on the first call; later calls keep it, together with the controlling role it
// was given. The offerer controls, the answerer does not.
void Core::ensureIce(bool controlling) {
  if (ice_) return;
  auto weak = weak_from_this();
  IceTransport::Callbacks cbs;
  cbs.onPacket = [this](base::ByteSpan p) { onIcePacket(p); };
  cbs.onState = [this](IceTransport::State s) { onIceState(s); };
  cbs.onGatheringDone = [this] {
    auto cands = ice_->localCandidates();
    {
      // The flag and the list change under one lock, so whoever sees gathered_ also sees the full
      // candidate list.
      std::lock_guard lk(mu_);
      gathered_ = true;
      candidates_ = std::move(cands);
    }
    cv_.notify_all();
    emit([self = shared_from_this()] {
      std::function<void()> cb;
      {
        std::lock_guard lk(self->mu_);
        cb = self->onGathered_;
      }
      if (cb) cb();
    });
  };
  ice_ = std::make_unique<IceTransport>(*loop_, iceConfig_, controlling, std::move(cbs));
  std::lock_guard lk(mu_);
  ufrag_ = ice_->ufrag();
  pwd_ = ice_->pwd();
}

// Makes an offer or an answer and starts gathering, without waiting for it: the result lists the
// candidates known so far. Callers that need them all wait and then ask for localDescription(). A
// second createOffer() returns the current description and does not gather again.
base::Result<SessionDescription> Core::createDescription(bool offer) {
  base::Status st;
  bool ran = onLoop([&] {
    if (offer) {
      if (role_ == Role::answerer) {
        st = base::fail("webrtc: cannot offer after a remote offer");
        return;
      }
      role_ = Role::offerer;
      ensureIce(true);
    } else if (role_ != Role::answerer) {
      st = base::fail("webrtc: cannot answer without a remote offer");
      return;
    }
    {
      std::lock_guard lk(mu_);
      localType_ = offer ? SdpType::offer : SdpType::answer;
    }
    if (!gatherStarted_) {
      gatherStarted_ = true;
      st = ice_->gather();
    }
  });
  if (!ran) return base::fail(base::Error::closed());
  if (!st) return base::fail(st.error());
  auto d = localDescription();
  if (!d) return base::fail(base::Error::closed());
  return *d;
}

// Writes the description afresh on each call, so it gains candidates as gathering goes on. Empty
// before a description was created and after close().
std::optional<SessionDescription> Core::localDescription() {
  sdp::LocalParams p;
  SdpType type;
  {
    std::lock_guard lk(mu_);
    if (!localType_) return std::nullopt;
    type = *localType_;
  }
  bool ran = onLoop([&] {
    p.offer = type == SdpType::offer;
    p.sessionId = sessionId_;
    p.fingerprint = cert_->fingerprint();
    p.sctpPort = kSctpPort;
    p.maxMessageSize = kMaxMessageSize;
    if (p.offer) {
      // An offer leaves the DTLS role to the peer; an answer has to name the one picked in
      // setRemote().
      p.setup = sdp::Setup::actpass;
    } else if (remote_) {
      p.setup = dtlsClient_ ? sdp::Setup::active : sdp::Setup::passive;
      // The answer repeats the offer's media id, and "0" stands in when the offer had none.
      p.mid = remote_->mid.empty() ? "0" : remote_->mid;
      p.legacySctpmap = remote_->legacySctpmap;
      // The offer's media sections are carried over, so the answer can match them one for one;
      // only the data section has its id rewritten.
      p.media = remote_->media;
      p.dataIndex = remote_->dataIndex;
      if (!p.media.empty()) p.media[p.dataIndex].mid = p.mid;
    }
    std::lock_guard lk(mu_);
    p.iceUfrag = ufrag_;
    p.icePwd = pwd_;
    p.gatheringDone = gathered_;
    // While gathering runs ICE is asked directly; afterwards, or once ice_ is gone, the stored
    // copy serves.
    p.candidates = gathered_ ? candidates_ : (ice_ ? ice_->localCandidates() : candidates_);
  });
  if (!ran) return std::nullopt;
  return SessionDescription{type, sdp::write(p)};
}

// Compares the type only. Gathering already began in createDescription(), so no transport is
// touched here.
base::Status Core::setLocal(const SessionDescription& d) {
  std::lock_guard lk(mu_);
  if (closed_) return base::fail(base::Error::closed());
  if (!localType_ || *localType_ != d.type) {
    return base::fail("webrtc: the local description was not created by this connection");
  }
  localSet_ = true;
  return {};
}

// Applies the peer's description, builds DTLS on it and starts the connection deadline. Parsing
// happens on the caller's thread, so a malformed description fails before anything changes.
base::Status Core::setRemote(const SessionDescription& d) {
  if (d.type != SdpType::offer && d.type != SdpType::answer) {
    return base::fail("webrtc: only offers and answers are supported");
  }
  auto parsed = sdp::parse(d.sdp);
  if (!parsed) return base::fail(parsed.error());
  // Points into parsed, which outlives the lambda because onLoop() waits for it.
  const sdp::Fingerprint* fp = sdp::preferredFingerprint(*parsed);
  base::Status st;
  bool ran = onLoop([&] {
    // A connection takes one remote description; renegotiation is refused.
    if (remote_) {
      st = base::fail("webrtc: the remote description is already set");
      return;
    }
    if (d.type == SdpType::offer) {
      if (role_ != Role::none) {
        st = base::fail("webrtc: a remote offer after a local offer");
        return;
      }
      role_ = Role::answerer;
      ensureIce(false);
      // RFC 8842 section 5.3: the answerer to actpass takes the client role, as browsers do.
      dtlsClient_ = parsed->setup != sdp::Setup::active;
    } else {
      if (role_ != Role::offerer) {
        st = base::fail("webrtc: a remote answer without a local offer");
        return;
      }
      // The answer states the peer's role and we take the other: passive makes us the client,
      // anything else makes us the server.
      dtlsClient_ = parsed->setup == sdp::Setup::passive;
    }
    remote_ = *parsed;
    {
      std::lock_guard lk(mu_);
      // An absent attribute means 64 KiB and 0 means no limit, which is held to four times
      // kMaxMessageSize. Other values are taken as they are up to that cap, so 1000 stays 1000.
      if (!parsed->maxMessageSize) remoteMax_ = kDefaultRemoteMax;
      else if (*parsed->maxMessageSize == 0) remoteMax_ = kMaxMessageSize * 4;
      else remoteMax_ = static_cast<std::size_t>(
          std::min<std::uint64_t>(*parsed->maxMessageSize, kMaxMessageSize * 4));
    }
    st = ice_->setRemote(parsed->iceUfrag, parsed->icePwd, parsed->candidates);
    if (!st) return;
    DtlsTransport::Callbacks cbs;
    // Null once teardown() has run; the packet then counts as not sent.
    cbs.sendDown = [this](base::ByteSpan p) { return ice_ && ice_->send(p); };
    cbs.onOpen = [this] { onDtlsOpen(); };
    cbs.onData = [this](base::ByteSpan p) {
      if (sctp_) sctp_->input(p);
    };
    cbs.onClosed = [this](std::optional<base::Error> e) {
    if (e) fail(std::move(*e));
    else ended(std::nullopt);
  };
    dtls_ = std::make_unique<DtlsTransport>(*loop_, cert_, dtlsClient_, *fp, std::move(cbs));
    st = dtls_->init();
    if (!st) return;
    // One deadline covers ICE, DTLS and SCTP together. onSctpOpen() stops it, and so does ended().
    connectDeadline_.start(*loop_, kConnectTimeoutMs, [this] {
      fail(base::Error(fmt::format("webrtc: connection not established within {}s",
                                   kConnectTimeoutMs / 1000), base::ErrorKind::timeout));
      return false;
    });
    setState(PeerConnection::State::connecting);
    // ICE may have connected before dtls_ existed, in which case onIceState() could not start the
    // handshake and leaves it to this point.
    if (iceConnected_) {
      startDtls();
      // Moved to a local first, so that nothing input() sets off can change the deque being
      // walked. The packets keep their order of arrival.
      auto early = std::move(early_);
      for (auto& p : early) {
        if (dtls_) dtls_->input(p);
      }
    }
  });
  if (!ran) return base::fail(base::Error::closed());
  return st;
}

void Core::onIcePacket(base::ByteSpan p) {
  // Anything other than DTLS is dropped, as is everything after the end.
  if (!isDtls(p) || ended_) return;
  // Until our side of ICE has a pair to answer on, a reply would be lost and the peer
  // would wait out its retransmission timer (a second): hold the packet until then.
  if (dtls_ && iceConnected_) {
    dtls_->input(p);
  } else if (early_.size() < kMaxEarlyPackets) {
    // Copied because the span is only lent for the call. Past 32 packets the rest are dropped, and
    // DTLS retransmission has to make up for them.
    early_.emplace_back(p.begin(), p.end());
  }
}

// Acts on failure at any time and on the first connected only; the other states need no work here.
void Core::onIceState(IceTransport::State s) {
  if (ended_) return;
  if (s == IceTransport::State::failed) {
    fail(base::Error("webrtc: ICE failed"));
    return;
  }
  if (s != IceTransport::State::connected || iceConnected_) return;
  iceConnected_ = true;
  // No remote description yet: setRemote() sees iceConnected_ and starts DTLS itself.
  if (!dtls_) return;
  startDtls();
  auto early = std::move(early_);
  for (auto& p : early) {
    if (dtls_) dtls_->input(p);
  }
}

// Reached once, from whichever of setRemote() and onIceState() finds both dtls_ and an ICE pair in
// place.
void Core::startDtls() {
  handshakeDeadline_.start(*loop_, kHandshakeTimeoutMs, [this] {
    if (!dtls_ || !dtls_->open()) {
      fail(base::Error(fmt::format("webrtc: DTLS handshake did not finish within {}s",
                                   kHandshakeTimeoutMs / 1000), base::ErrorKind::timeout));
    }
    return false;
  });
  // Only the client speaks first; the server waits for the peer's opening flight.
  if (dtlsClient_) dtls_->start();
}

// Puts SCTP on top of the finished handshake. Its packets go down through dtls_, which sends
// through ice_.
void Core::onDtlsOpen() {
  handshakeDeadline_.stop();
  SctpTransport::Callbacks cbs;
  cbs.sendDown = [this](base::ByteSpan p) { return dtls_ && dtls_->send(p); };
  cbs.onOpen = [this] { onSctpOpen(); };
  cbs.onMessage = [this](std::uint16_t sid, std::uint32_t ppid, base::Bytes data, bool over) {
    onSctpMessage(sid, ppid, std::move(data), over);
  };
  cbs.onIncomingReset = [this](std::uint16_t sid) { onIncomingReset(sid); };
  cbs.onWritable = [this] {
    bool blocked;
    {
      std::lock_guard lk(mu_);
      // Reads and clears the flag in one step; flush() sets it again if SCTP refuses once more.
      // With nothing blocked there is nothing to restart.
      blocked = writeBlocked_;
      writeBlocked_ = false;
    }
    if (blocked) flush();
  };
  cbs.onClosed = [this](std::optional<base::Error> e) {
    if (e) fail(std::move(*e));
    else ended(std::nullopt);
  };
  std::uint16_t remotePort = remote_ ? remote_->sctpPort : kSctpPort;
  sctp_ = std::make_unique<SctpTransport>(*loop_, kSctpPort, remotePort, std::move(cbs));
  if (auto st = sctp_->start(); !st) fail(st.error());
}

// The channels that waited are opened in the order of their creation, so on the DTLS client the
// first three get ids 0, 2 and 4.
void Core::onSctpOpen() {
  connectDeadline_.stop();
  setState(PeerConnection::State::connected);
  auto pending = std::move(pending_);
  for (auto& ch : pending) openChannel(ch);
}

// Returns the lowest free id of our parity: a client with 0 and 2 in use gets 4. An id is free
// again after onIncomingReset() erases it. The bound of 1024 leaves each side 512 ids.
std::uint16_t Core::allocateSid() {
  // RFC 8832 section 6: the DTLS client takes even stream ids, the server odd ones.
  for (std::uint32_t sid = dtlsClient_ ? 0 : 1; sid < 1024; sid += 2) {
    if (!channels_.count(static_cast<std::uint16_t>(sid))) return static_cast<std::uint16_t>(sid);
  }
  // Means that none is left; it lies above the range searched and cannot be mistaken for a real
  // id.
  return 0xffff;
}

// Gives the channel an id and announces it to the peer. The channel stays connecting, and send()
// refuses, until the peer's Ack arrives in onControl().
void Core::openChannel(const std::shared_ptr<Channel>& ch) {
  std::uint16_t sid = allocateSid();
  {
    std::lock_guard lk(mu_);
    if (ch->state != DataChannel::State::connecting) return;
    if (sid == 0xffff) {
      ch->state = DataChannel::State::closed;
    } else {
      ch->sid = sid;
    }
  }
  if (sid == 0xffff) {
    // Queued before channelClosed(), so the user hears the reason before the close.
    emit([ch] {
      std::function<void(base::Error)> cb;
      {
        std::lock_guard lk(ch->core->mu_);
        cb = ch->onError;
      }
      if (cb) cb(base::Error("webrtc: no stream id left for a data channel"));
    });
    channelClosed(ch);
    return;
  }
  channels_[sid] = ch;
  dcep::Open open;
  const auto& in = ch->init;
  // Tests whether the limit is present, not its value, so maxRetransmits of 0 still counts.
  // Unordered with maxRetransmits 3 gives kPartialRexmitUnordered with reliability 3.
  if (in.maxRetransmits) {
    open.channelType = in.ordered ? dcep::kPartialRexmit : dcep::kPartialRexmitUnordered;
    open.reliability = *in.maxRetransmits;
  } else if (in.maxPacketLifeTimeMs) {
    open.channelType = in.ordered ? dcep::kPartialTimed : dcep::kPartialTimedUnordered;
    open.reliability = *in.maxPacketLifeTimeMs;
  } else {
    open.channelType = in.ordered ? dcep::kReliable : dcep::kReliableUnordered;
  }
  open.label = ch->label;
  open.protocol = in.protocol;
  queueControl(ch, dcep::encode(open));
}

// Control messages are not charged to sendBound_, so a full send queue cannot hold back an OPEN or
// an Ack. Flushing directly is possible because the callers are on the loop thread.
void Core::queueControl(const std::shared_ptr<Channel>& ch, base::Bytes msg) {
  {
    std::lock_guard lk(mu_);
    outq_.push_back({ch, dcep::kPpidControl, std::move(msg), false});
  }
  flush();
}

void Core::onSctpMessage(std::uint16_t sid, std::uint32_t ppid, base::Bytes data,
                         bool oversized) {
  // Handled before the lookup, because an OPEN arrives on a stream that has no channel yet.
  if (ppid == dcep::kPpidControl) return onControl(sid, data);
  auto it = channels_.find(sid);
  if (it == channels_.end()) return;
  auto ch = it->second;
  bool isString;
  switch (ppid) {
    case dcep::kPpidString: case dcep::kPpidStringPartial: isString = true; break;
    case dcep::kPpidBinary: case dcep::kPpidBinaryPartial: isString = false; break;
    // SCTP cannot carry an empty message, so one is sent as a filler byte under a payload id of
    // its own; the filler is dropped here.
    case dcep::kPpidStringEmpty: isString = true; data.clear(); break;
    case dcep::kPpidBinaryEmpty: isString = false; data.clear(); break;
    default: return;  // RFC 8831 section 6.6: unknown payload ids are not ours to read
  }
  if (oversized) {
    emit([ch] {
      std::function<void(base::Error)> cb;
      {
        std::lock_guard lk(ch->core->mu_);
        cb = ch->onError;
      }
      if (cb) cb(base::Error::protocol("webrtc: message longer than the maximum message size"));
    });
    closeChannel(ch);
    return;
  }
  {
    std::lock_guard lk(mu_);
    // A closing channel still accepts data: the peer may have sent it before it saw our reset.
    if (ch->state != DataChannel::State::open && ch->state != DataChannel::State::closing) return;
    // Charged here and released in delivered() with the same sum. A one-byte message costs 257,
    // and about 16384 empty ones use up the 4 MiB budget.
    recvBound_.add(data.size() + kMessageCost);
    if (recvBound_.full() && !readPaused_) {
      readPaused_ = true;
      if (sctp_) sctp_->pauseReading(true);
    }
  }
  emit([ch, msg = Message{std::move(data), isString}]() mutable {
    {
      std::lock_guard lk(ch->core->mu_);
      // Goes through the inbox even when a callback is set, so it cannot overtake messages that
      // still wait there.
      ch->inbox.push_back(std::move(msg));
    }
    drain(ch);
  });
}

// Takes one message per turn and looks the callback up each time, so a handler that replaces or
// clears onMessage affects the very next message.
void Core::drain(const std::shared_ptr<Channel>& ch) {
  for (;;) {
    std::function<void(Message)> cb;
    Message m;
    {
      std::lock_guard lk(ch->core->mu_);
      if (!ch->onMessage || ch->inbox.empty()) return;
      cb = ch->onMessage;
      m = std::move(ch->inbox.front());
      ch->inbox.pop_front();
    }
    // Read before the move, which may leave m empty; delivered() must get the size that was
    // charged.
    std::size_t n = m.data.size();
    cb(std::move(m));
    // Credited after the callback returns, so a slow handler holds the peer back.
    ch->core->delivered(n);
  }
}

void Core::reportOpen(const std::shared_ptr<Channel>& ch) {
  std::function<void()> cb;
  {
    std::lock_guard lk(ch->core->mu_);
    cb = ch->onOpen;
    // Remembers the event when there is no handler; DataChannel::onOpen() then queues this report
    // again.
    ch->openPending = !cb;
  }
  if (cb) cb();
}

void Core::reportClose(const std::shared_ptr<Channel>& ch) {
  std::function<void()> cb;
  {
    std::lock_guard lk(ch->core->mu_);
    // The close is reported at most once, whichever path queued it. The flag is set only when
    // there is a handler to call.
    if (ch->closeReported) return;
    cb = ch->onClose;
    ch->closePending = !cb;
    ch->closeReported = static_cast<bool>(cb);
  }
  if (cb) cb();
}

void Core::fireOpen(const std::shared_ptr<Channel>& ch) {
  emit([ch] { reportOpen(ch); });
}

// Releases a message's charge and, when that frees enough of a full budget, asks the loop to let
// SCTP read again. It runs on the delivery thread, so sctp_ cannot be touched here.
void Core::delivered(std::size_t n) {
  std::shared_ptr<Loop> loop;
  {
    std::lock_guard lk(mu_);
    // Comes before the early return, so the charge is released whether or not reading resumes.
    bool resume = recvBound_.remove(n + kMessageCost);
    if (!resume || !readPaused_ || resumePosted_ || closed_) return;
    resumePosted_ = true;
    loop = loop_;
  }
  // A weak reference, so that a waiting job does not prolong the connection's life.
  loop->post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lk(self->mu_);
      self->resumePosted_ = false;
      self->readPaused_ = false;
      if (self->closed_) return;
    }
    if (self->sctp_) self->sctp_->pauseReading(false);
  });
}

void Core::onControl(std::uint16_t sid, base::ByteSpan data) {
  auto msg = dcep::decode(data);
  // A control message that cannot be decoded ends the whole connection, not just one channel.
  if (!msg) return fail(msg.error());
  if (std::holds_alternative<dcep::Ack>(*msg)) {
    auto it = channels_.find(sid);
    if (it == channels_.end()) return;
    auto ch = it->second;
    {
      std::lock_guard lk(mu_);
      // A repeated Ack, or one for a channel already closing, changes nothing.
      if (ch->state != DataChannel::State::connecting) return;
      ch->state = DataChannel::State::open;
    }
    fireOpen(ch);
    return;
  }
  auto& open = std::get<dcep::Open>(*msg);
  // The peer opens on its own parity only; a clash with ours is a broken peer.
  if ((sid % 2 == 0) == dtlsClient_ || channels_.count(sid)) {
    return fail(base::Error::protocol("webrtc: DATA_CHANNEL_OPEN on a stream id not the peer's"));
  }
  auto ch = std::make_shared<Channel>();
  ch->core = shared_from_this();
  ch->label = open.label;
  ch->init.protocol = open.protocol;
  ch->init.ordered = open.ordered();
  // The top bit marks unordered delivery, already read through ordered(); without it both variants
  // meet the same case.
  switch (open.channelType & 0x7f) {
    // The wire value has 32 bits and the field 16, so 70000 becomes 65535 and does not wrap to a
    // small number.
    case dcep::kPartialRexmit: ch->init.maxRetransmits = static_cast<std::uint16_t>(
        std::min<std::uint32_t>(open.reliability, 0xffff)); break;
    case dcep::kPartialTimed: ch->init.maxPacketLifeTimeMs = static_cast<std::uint16_t>(
        std::min<std::uint32_t>(open.reliability, 0xffff)); break;
    default: break;
  }
  {
    std::lock_guard lk(mu_);
    ch->sid = sid;
    ch->state = DataChannel::State::open;
  }
  channels_[sid] = ch;
  // Queued before the user learns of the channel, so the Ack goes ahead of anything the user sends
  // on it.
  queueControl(ch, dcep::encodeAck());
  emit([ch] {
    std::function<void(std::shared_ptr<DataChannel>)> cb;
    {
      std::lock_guard lk(ch->core->mu_);
      cb = ch->core->onDataChannel_;
    }
    std::shared_ptr<DataChannel> dc(new DataChannel(ch));
    if (cb) cb(dc);
    // In the same job and after the handler, so an onOpen set inside onDataChannel is called
    // straight away. Messages are queued as later jobs and find the handlers attached.
    reportOpen(ch);
  });
}

// Serves both directions of closing. If the peer starts, our reset goes out in reply; if we
// started, this is the peer's reply and the step that takes the channel from closing to closed.
void Core::onIncomingReset(std::uint16_t sid) {
  auto it = channels_.find(sid);
  if (it == channels_.end()) return;
  auto ch = it->second;
  bool sent;
  {
    std::lock_guard lk(mu_);
    sent = ch->resetSent;
    ch->resetSent = true;
  }
  // RFC 8831 section 6.7: a reset of the peer's outgoing stream is answered with ours.
  if (!sent && sctp_) sctp_->resetStream(sid);
  // Frees the stream id for a later channel.
  channels_.erase(it);
  channelClosed(ch);
}

void Core::channelClosed(const std::shared_ptr<Channel>& ch) {
  {
    std::lock_guard lk(mu_);
    ch->state = DataChannel::State::closed;
    ch->buffered = 0;
  }
  // Wakes waitBufferedAmountLow(), which returns false once the channel is no longer open.
  cv_.notify_all();
  emit([ch] { reportClose(ch); });
}

// Success means the message was queued, not that the peer has it. It is copied, so the caller's
// buffer is free on return. May be called from any thread.
base::Status Core::send(const std::shared_ptr<Channel>& ch, base::ByteSpan data, bool isString) {
  std::uint32_t ppid = isString ? (data.empty() ? dcep::kPpidStringEmpty : dcep::kPpidString)
                                : (data.empty() ? dcep::kPpidBinaryEmpty : dcep::kPpidBinary);
  std::shared_ptr<Loop> loop;
  {
    std::lock_guard lk(mu_);
    if (closed_ || ch->state != DataChannel::State::open) {
      return base::fail(base::Error("webrtc: data channel is not open", base::ErrorKind::closed));
    }
    if (data.size() > remoteMax_) {
      return base::fail(fmt::format("webrtc: message of {} bytes exceeds the peer's limit of {}",
                                    data.size(), remoteMax_));
    }
    // Refuses without blocking. The bound is shared by all channels, so one busy channel can use
    // up the room of the others.
    if (sendBound_.full() || !sendBound_.fits(data.size() + kMessageCost)) {
      return base::fail(fmt::format("webrtc: send queue full ({} bytes wait for the peer)",
                                    sendBound_.used()));
    }
    sendBound_.add(data.size() + kMessageCost);
    outq_.push_back({ch, ppid, base::Bytes(data.begin(), data.end()), false});
    ch->buffered += data.size();
    // A flush is already on its way, or onWritable will start one; either picks this message up.
    if (flushPosted_ || writeBlocked_) return {};
    flushPosted_ = true;
    loop = loop_;
  }
  loop->post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->flush();
  });
  return {};
}

void Core::closeChannel(const std::shared_ptr<Channel>& ch) {
  bool immediate = false;
  std::shared_ptr<Loop> loop;
  {
    std::lock_guard lk(mu_);
    if (closed_ || ch->state == DataChannel::State::closed ||
        ch->state == DataChannel::State::closing) {
      return;
    }
    // No stream id means the peer was never told of the channel, so there is no stream to reset
    // and it can be closed on the loop at once.
    if (!ch->sid) {
      immediate = true;
    } else {
      // From here send() refuses, while flush() still works off what was queued before.
      ch->state = DataChannel::State::closing;
      // Behind what is queued already: those messages still leave first.
      outq_.push_back({ch, 0, {}, true});
    }
    loop = loop_;
  }
  loop->post([weak = weak_from_this(), ch, immediate] {
    auto self = weak.lock();
    if (!self || self->ended_) return;
    if (immediate) {
      std::erase(self->pending_, ch);
      self->channelClosed(ch);
    } else {
      self->flush();
    }
  });
}

// Moves queued entries into SCTP until the queue is empty or SCTP refuses. Loop thread only.
// Before the association is up it leaves the queue as it is.
void Core::flush() {
  {
    std::lock_guard lk(mu_);
    // Cleared before the queue is read: a send() that comes during the loop below posts a new
    // flush, and its message cannot be left behind.
    flushPosted_ = false;
  }
  if (!sctp_ || !sctp_->established() || ended_) return;
  for (;;) {
    Outgoing o;
    {
      // Held per entry and not across the SCTP call, so senders on other threads are not kept
      // waiting.
      std::lock_guard lk(mu_);
      if (outq_.empty() || closed_) return;
      o = std::move(outq_.front());
      outq_.pop_front();
    }
    // Charged by send() until it leaves for SCTP or is dropped; not while it may go back.
    auto uncharge = [&] {
      // Resets and control messages were not charged when they were queued.
      if (o.reset || o.ppid == dcep::kPpidControl) return;
      std::lock_guard lk(mu_);
      // ended() replaces sendBound_ with an empty one; taking an old charge off it would make the
      // count wrong.
      if (!closed_ && !ended_) sendBound_.remove(o.data.size() + kMessageCost);
    };
    std::optional<std::uint16_t> sid;
    {
      std::lock_guard lk(mu_);
      sid = o.ch->sid;
    }
    if (!sid) {
      uncharge();
      continue;
    }
    if (o.reset) {
      {
        std::lock_guard lk(mu_);
        o.ch->resetSent = true;
      }
      sctp_->resetStream(*sid);
      continue;
    }
    SctpTransport::SendOptions opt;
    opt.ordered = o.ch->init.ordered;
    opt.maxRetransmits = o.ch->init.maxRetransmits;
    opt.maxLifetimeMs = o.ch->init.maxPacketLifeTimeMs;
    if (o.ppid == dcep::kPpidControl) opt = {};  // DCEP is always reliable and ordered
    auto r = sctp_->send(*sid, o.ppid, o.data, opt);
    if (r == SctpTransport::SendResult::wouldBlock) {
      std::lock_guard lk(mu_);
      // Back to the front to keep the order, and still charged. send() posts no flush while
      // writeBlocked_ is set.
      outq_.push_front(std::move(o));
      writeBlocked_ = true;
      return;
    }
    uncharge();
    if (o.ppid == dcep::kPpidControl) continue;
    bool low = false;
    {
      std::lock_guard lk(mu_);
      std::size_t before = o.ch->buffered;
      // Limited by what is left, because channelClosed() zeroes the count while messages may still
      // be queued.
      o.ch->buffered -= std::min(o.ch->buffered, o.data.size());
      // Fires only on the crossing. With a threshold of 1000, going from 1500 to 700 raises the
      // event and going on from 700 to 0 does not.
      low = before > o.ch->low && o.ch->buffered <= o.ch->low;
    }
    if (low) {
      cv_.notify_all();
      emit([ch = o.ch] {
        std::function<void()> cb;
        {
          std::lock_guard lk(ch->core->mu_);
          cb = ch->onLow;
        }
        if (cb) cb();
      });
    }
    // Costs this message only: its bytes are already released, the channel stays open and the loop
    // goes on.
    if (r == SctpTransport::SendResult::failed) {
      emit([ch = o.ch] {
        std::function<void(base::Error)> cb;
        {
          std::lock_guard lk(ch->core->mu_);
          cb = ch->onError;
        }
        if (cb) cb(base::Error("webrtc: SCTP refused the message"));
      });
    }
  }
}

// The error is queued ahead of the state change and the channel closes, so the user learns the
// cause first. Only the first failure is reported.
void Core::fail(base::Error e) {
  if (ended_) return;
  emit([self = shared_from_this(), e] {
    std::function<void(base::Error)> cb;
    {
      std::lock_guard lk(self->mu_);
      cb = self->onError_;
    }
    if (cb) cb(e);
  });
  ended(std::move(e));
}

// The connection ended from below: the peer closed it, or it failed. Everything stops;
// the transports go once the layer that reported it has returned.
void Core::ended(std::optional<base::Error> e) {
  if (ended_) return;
  // Set first, so a failure raised by the steps below returns at once.
  ended_ = true;
  connectDeadline_.stop();
  handshakeDeadline_.stop();
  setState(e ? PeerConnection::State::failed : PeerConnection::State::closed);
  // Moved out before they are walked; this also drops Core's references to the channels.
  auto channels = std::move(channels_);
  auto pending = std::move(pending_);
  for (auto& [sid, ch] : channels) channelClosed(ch);
  for (auto& ch : pending) channelClosed(ch);
  {
    std::lock_guard lk(mu_);
    outq_.clear();
    // The cleared entries were never released one by one, so the count starts afresh.
    sendBound_ = base::Watermark(kSendQueueBytes, kSendQueueBytes / 2);
  }
  loop_->post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->teardown();
  });
}

// Takes the stack down from the top, so each layer still has the one below it while it goes. May
// run twice, once after ended() and again from close().
void Core::teardown() {
  connectDeadline_.stop();
  handshakeDeadline_.stop();
  sctp_.reset();  // aborts the association while DTLS still carries it
  if (dtls_) dtls_->close();
  dtls_.reset();
  ice_.reset();
  early_.clear();
}

// Returns after the transports are gone and the callback in progress has finished, or after five
// seconds of waiting for it. Later calls return at once. Must not be called with mu_ held.
void Core::close() {
  std::shared_ptr<Loop> loop;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    loop = loop_;
  }
  loop->run([&] {
    // Set before the teardown, so whatever the transports report while they go is ignored.
    ended_ = true;
    teardown();
    // The channels are marked closed without a close event, since the dispatcher is about to be
    // stopped.
    for (auto& [sid, ch] : channels_) {
      std::lock_guard lk(mu_);
      ch->state = DataChannel::State::closed;
    }
    for (auto& ch : pending_) {
      std::lock_guard lk(mu_);
      ch->state = DataChannel::State::closed;
    }
    channels_.clear();
    pending_.clear();
    std::lock_guard lk(mu_);
    closed_ = true;
    state_ = PeerConnection::State::closed;
    outq_.clear();
    sendBound_ = base::Watermark(kSendQueueBytes, kSendQueueBytes / 2);
  });
  // Wakes threads in waitGathered() and waitBufferedAmountLow(), whose conditions now hold.
  cv_.notify_all();
  dispatcher_->stop();
  if (!dispatcher_->onThread()) dispatcher_->waitExited(kDeliveryExitWait);
  {
    std::lock_guard lk(mu_);
    // The handlers may hold references that lead back to this connection; dropping them breaks
    // such cycles.
    onDataChannel_ = nullptr;
    onGathered_ = nullptr;
    onState_ = nullptr;
    onError_ = nullptr;
    loop_.reset();
  }
  loop.reset();
}

}  // namespace detail

// --- DataChannel ---------------------------------------------------------------------

DataChannel::DataChannel(std::shared_ptr<detail::Channel> ch) : ch_(std::move(ch)) {}
// Dropping a handle does not close the channel: Core keeps it until a reset or the end of the
// connection.
DataChannel::~DataChannel() = default;

// Returned by reference without a lock because label and init are filled in before the channel is
// shared and stay unchanged.
const std::string& DataChannel::label() const { return ch_->label; }
const std::string& DataChannel::protocol() const { return ch_->init.protocol; }
// Empty until the association is up and openChannel() has picked an id.
std::optional<std::uint16_t> DataChannel::id() const {
  std::lock_guard lk(ch_->core->mu_);
  return ch_->sid;
}
DataChannel::State DataChannel::state() const {
  std::lock_guard lk(ch_->core->mu_);
  return ch_->state;
}
base::Status DataChannel::send(base::ByteSpan data) { return ch_->core->send(ch_, data, false); }
base::Status DataChannel::sendString(std::string_view text) {
  return ch_->core->send(ch_, base::asBytes(text), true);
}
std::size_t DataChannel::bufferedAmount() const {
  std::lock_guard lk(ch_->core->mu_);
  return ch_->buffered;
}
void DataChannel::setBufferedAmountLowThreshold(std::size_t bytes) {
  std::lock_guard lk(ch_->core->mu_);
  // Looked at by the next flush(); lowering or raising it does not raise the event by itself.
  ch_->low = bytes;
}
// True only when the amount is low on an open channel. A channel that is not open returns false at
// once, as does one that closes during the wait; passing the deadline gives false too.
bool DataChannel::waitBufferedAmountLow(base::Deadline deadline) {
  auto& core = *ch_->core;
  std::unique_lock lk(core.mu_);
  auto done = [&] { return ch_->buffered <= ch_->low || ch_->state != State::open; };
  if (!base::hasDeadline(deadline)) core.cv_.wait(lk, done);
  else core.cv_.wait_until(lk, deadline, done);
  return ch_->buffered <= ch_->low && ch_->state == State::open;
}
std::size_t DataChannel::maxMessageSize() const { return ch_->core->remoteMax(); }
void DataChannel::close() { ch_->core->closeChannel(ch_); }

void DataChannel::onOpen(std::function<void()> cb) {
  std::lock_guard lk(ch_->core->mu_);
  ch_->onOpen = std::move(cb);
  if (ch_->openPending && ch_->onOpen) {
    ch_->openPending = false;
    // Queued and not called here: mu_ is held, and user callbacks belong on the delivery thread.
    ch_->core->emit([ch = ch_] { detail::Core::reportOpen(ch); });
  }
}
void DataChannel::onClose(std::function<void()> cb) {
  std::lock_guard lk(ch_->core->mu_);
  ch_->onClose = std::move(cb);
  // The close came before there was a handler, so it is reported now; clearing the flag keeps a
  // second setter from queueing it again.
  if (ch_->closePending && ch_->onClose) {
    ch_->closePending = false;
    ch_->core->emit([ch = ch_] { detail::Core::reportClose(ch); });
  }
}
void DataChannel::onError(std::function<void(base::Error)> cb) {
  std::lock_guard lk(ch_->core->mu_);
  ch_->onError = std::move(cb);
}
// Setting an empty callback pauses delivery: messages collect in the inbox, stay charged, and are
// handed over when a new callback is set.
void DataChannel::onMessage(std::function<void(Message)> cb) {
  std::lock_guard lk(ch_->core->mu_);
  ch_->onMessage = std::move(cb);
  if (!ch_->inbox.empty() && ch_->onMessage) {
    ch_->core->emit([ch = ch_] { detail::Core::drain(ch); });
  }
}
void DataChannel::onBufferedAmountLow(std::function<void()> cb) {
  std::lock_guard lk(ch_->core->mu_);
  ch_->onLow = std::move(cb);
}

// --- PeerConnection ------------------------------------------------------------------

base::Result<std::shared_ptr<PeerConnection>> PeerConnection::create(const Configuration& c) {
  auto core = TRY(detail::Core::make(c));
  return std::shared_ptr<PeerConnection>(new PeerConnection(std::move(core)));
}

PeerConnection::PeerConnection(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
// Closes, and so may block as close() does. Remaining DataChannel handles stay valid and report
// closed.
PeerConnection::~PeerConnection() { core_->close(); }

base::Result<std::shared_ptr<DataChannel>> PeerConnection::createDataChannel(
    const std::string& label, const DataChannelInit& init) {
  // Works before the connection is up; the channel then waits in connecting.
  auto ch = TRY(core_->createChannel(label, init));
  return std::shared_ptr<DataChannel>(new DataChannel(std::move(ch)));
}
base::Result<SessionDescription> PeerConnection::createOffer() {
  return core_->createDescription(true);
}
base::Result<SessionDescription> PeerConnection::createAnswer() {
  return core_->createDescription(false);
}
base::Status PeerConnection::setLocalDescription(const SessionDescription& d) {
  return core_->setLocal(d);
}
base::Status PeerConnection::setRemoteDescription(const SessionDescription& d) {
  return core_->setRemote(d);
}
std::optional<SessionDescription> PeerConnection::localDescription() const {
  return core_->localDescription();
}
bool PeerConnection::gatheringComplete() const { return core_->gathered(); }
bool PeerConnection::waitGatheringComplete(base::Deadline d) { return core_->waitGathered(d); }
PeerConnection::State PeerConnection::state() const { return core_->state(); }
void PeerConnection::close() { core_->close(); }

// Best set before the descriptions are exchanged: a channel announced while there is no handler is
// not announced again.
void PeerConnection::onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> cb) {
  std::lock_guard lk(core_->mu_);
  core_->onDataChannel_ = std::move(cb);
}
// Not replayed for a handler set after gathering has ended; gatheringComplete() answers in that
// case.
void PeerConnection::onGatheringComplete(std::function<void()> cb) {
  std::lock_guard lk(core_->mu_);
  core_->onGathered_ = std::move(cb);
}
void PeerConnection::onStateChange(std::function<void(State)> cb) {
  std::lock_guard lk(core_->mu_);
  core_->onState_ = std::move(cb);
}
void PeerConnection::onError(std::function<void(base::Error)> cb) {
  std::lock_guard lk(core_->mu_);
  core_->onError_ = std::move(cb);
}

}  // namespace platform::webrtc
