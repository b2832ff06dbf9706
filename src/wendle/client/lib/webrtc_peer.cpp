#include "wendle/client/lib/webrtc_peer.hpp"

#include <atomic>
#include <deque>

#include "base/thread.hpp"
#include "platform/exec/exec.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"
#include "platform/net/buffer.hpp"
#include "wendle/common/log/log.hpp"

namespace wendle::client::lib {

namespace webrtc = platform::webrtc;
namespace ev = common::event;

namespace {
std::atomic<base::Duration::rep> staleLimit{
    std::chrono::duration_cast<base::Duration>(kDataChannelStaleLimit).count()};
constexpr auto kStaleCheck = std::chrono::seconds(1);
// Received bytes wait here for the reader; a full pipe holds the stack's delivery back.
constexpr std::size_t kPipeRoom = 64 * 1024;

const platform::sdp::SessionDescription& toSdp(const platform::sdp::SessionDescription& d) {
  return d;
}

// Whole seconds print as seconds and the rest as milliseconds: 20000 ms gives "20s", 1500 ms gives
// "1500ms".
std::string durationText(base::Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}
}  // namespace

struct WebRTCPeer::Shared {
  std::string id;
  std::shared_ptr<webrtc::PeerConnection> pc;
  std::shared_ptr<webrtc::DataChannel> transport;
  // recvPipe and writePipe: the reader's and the message handler's ends of one buffer.
  platform::net::BlockingBuffer pipe{kPipeRoom};
  std::mutex mu;  // lastReceive
  base::Clock::time_point lastReceive = base::Clock::now();
  base::Event open, closed;
  platform::exec::Loop* staleLoop = &platform::exec::Executor::get().next();
  std::atomic<platform::exec::TimerId> staleWatch{0};
  std::atomic<bool> staleClosing{false};
  std::mutex loggerMu;
  std::shared_ptr<bytesLogger> logger = std::make_shared<bytesNullLogger>();
  std::shared_ptr<ev::WendleEventReceiver> events;
  // A peer that hands over what it receives: to sink once there is one, to early before.
  bool handOver = false;
  std::mutex sinkMu;
  std::function<void(base::ByteSpan)> sink;
  std::function<void()> onEnd;
  std::deque<base::Bytes> early;
  std::size_t earlyBytes = 0;

  std::shared_ptr<bytesLogger> bytes() {
    std::lock_guard lk(loggerMu);
    return logger;
  }
  void touch() {
    std::lock_guard lk(mu);
    lastReceive = base::Clock::now();
  }
  void close() {
    if (!closed.set()) return;
    std::function<void()> end;
    {
      std::lock_guard lk(sinkMu);
      sink = nullptr;
      end = std::move(onEnd);
    }
    if (auto id = staleWatch.exchange(0)) staleLoop->cancel(id);
    pipe.closeWrite();
    if (transport) {
      log::print("WebRTC: closing DataChannel");
      transport->close();
    }
    if (pc) {
      log::print("WebRTC: closing PeerConnection");
      pc->close();
    }
    log::print("WebRTC: Closing");
    if (end) end();
  }
  void onMessage(webrtc::Message m) {
    if (m.data.empty()) log::print("0 length message---");
    if (handOver) {
      const auto n = static_cast<std::int64_t>(m.data.size());
      {
        std::lock_guard lk(sinkMu);
        if (sink) {
          sink(m.data);
        } else if (earlyBytes + m.data.size() <= kPipeRoom) {
          earlyBytes += m.data.size();
          early.push_back(std::move(m.data));
        }  // else dropped: a proxy that talks first is owed no room
      }
      bytes()->addInbound(n);
      touch();
      return;
    }
    auto st = m.data.empty() ? base::Status{} : pipe.write(m.data);
    if (st) {
      bytes()->addInbound(static_cast<std::int64_t>(m.data.size()));
    } else {
      log::print("Error writing to SOCKS pipe");
      pipe.closeWrite(st.error());
    }
    touch();
  }
};

namespace {

// On a loop's timer, every second while the peer is open.
void watchStaleness(const std::weak_ptr<WebRTCPeer::Shared>& weak, base::Duration limit) {
  auto s = weak.lock();
  if (!s || s->closed.isSet()) return;
  {
    std::lock_guard lk(s->mu);
    if (base::Clock::now() - s->lastReceive <= limit) return;
  }
  if (s->staleClosing.exchange(true)) return;
  auto closeStale = [s, limit] {
    log::print("WebRTC: No messages received for " + durationText(limit) +
               " -- closing stale connection.");
    ev::EventOnWendleConnectionFailed f;
    f.Error = base::Error("no messages received, closing stale connection");
    s->events->OnNewWendleEvent(f);
    s->close();
  };
  // Reporting and closing may block (the stack says goodbye), which a timer callback must not.
  if (!base::spawnDetached(closeStale)) s->staleClosing = false;  // again at the next tick
}

}  // namespace

// The staleness thread has its own reference to Shared, so dropping the peer would not end it;
// setting closed here does.
WebRTCPeer::~WebRTCPeer() { s_->close(); }
bool WebRTCPeer::Closed() const { return s_->closed.isSet(); }
const std::string& WebRTCPeer::id() const { return s_->id; }

void WebRTCPeer::setStaleLimitForTest(base::Duration d) { staleLimit = d.count(); }

// The logger must not be null, as write and onMessage call through it unchecked.
void WebRTCPeer::setBytesLogger(std::shared_ptr<bytesLogger> l) {
  std::lock_guard lk(s_->loggerMu);
  s_->logger = std::move(l);
}

base::Result<std::size_t> WebRTCPeer::read(base::MutByteSpan buf) {
  if (buf.empty()) return std::size_t{0};
  return s_->pipe.read(buf);
}

bool WebRTCPeer::handTo(std::function<void(base::ByteSpan)> onBytes, std::function<void()> onEnd) {
  if (!s_->handOver) return false;
  {
    std::lock_guard lk(s_->sinkMu);
    if (!s_->closed.isSet()) {
      for (auto& b : s_->early) onBytes(b);
      s_->early.clear();
      s_->earlyBytes = 0;
      s_->sink = std::move(onBytes);
      s_->onEnd = std::move(onEnd);
      return true;
    }
  }
  onEnd();
  return true;
}

base::Status WebRTCPeer::write(base::ByteSpan buf) {
  if (!s_->transport) return base::fail(base::Error::closed());
  // Never waits: the session writes from its timers and its reader, and a message the
  // channel's bounded queue refuses is a lost packet to it.
  TRY(s_->transport->send(buf));
  s_->bytes()->addOutbound(static_cast<std::int64_t>(buf.size()));
  return {};
}

base::Status WebRTCPeer::close() {
  s_->close();
  return {};
}

base::Status WebRTCPeer::setReadDeadline(base::Deadline d) {
  s_->pipe.setReadDeadline(d);
  return {};
}

namespace {

// Steps 1 to 9 of preparing: the peer connection, the channel and its handlers, the offer
// with every candidate.
base::Status prepare(const std::shared_ptr<WebRTCPeer::Shared>& s,
                     const webrtc::Configuration& config, base::Event* cancel);

}  // namespace

base::Result<std::shared_ptr<WebRTCPeer>> WebRTCPeer::NewWebRTCPeerWithEvents(
    const webrtc::Configuration& config, std::shared_ptr<BrokerChannel> broker,
    std::shared_ptr<ev::WendleEventReceiver> events, base::Event* cancel, bool handOver) {
  auto s = std::make_shared<Shared>();
  s->handOver = handOver;
  std::uint8_t raw[8];
  platform::crypto::randomBytes(base::MutByteSpan(raw, sizeof raw));
  s->id = "wendle-" + platform::encoding::hexEncode(base::ByteSpan(raw, sizeof raw));
  s->events = events ? std::move(events) : ev::NewWendleEventDispatcher();
  std::shared_ptr<WebRTCPeer> peer(new WebRTCPeer(s));

  auto fail = [&](base::Error e) -> base::Result<std::shared_ptr<WebRTCPeer>> {
    s->close();
    return base::fail(std::move(e));
  };
  log::print(s->id + "  connecting...");
  base::Status prepared = prepare(s, config, cancel);
  {
    ev::EventOnOfferCreated e;
    if (s->pc) {
      if (auto d = s->pc->localDescription()) e.WebRTCLocalDescription = toSdp(*d);
    }
    if (!prepared) e.Error = prepared.error();
    s->events->OnNewWendleEvent(e);
  }
  if (!prepared) return fail(prepared.error());

  auto offer = toSdp(*s->pc->localDescription());
  auto answer = broker->Negotiate(offer, cancel);
  {
    ev::EventOnBrokerRendezvous e;
    if (answer) e.WebRTCRemoteDescription = *answer;
    else e.Error = answer.error();
    s->events->OnNewWendleEvent(e);
  }
  if (!answer) return fail(answer.error());
  log::print("Received Answer.\n");
  if (auto st = s->pc->setRemoteDescription(*answer); !st) {
    log::print("WebRTC: Unable to SetRemoteDescription: " + st.error().text());
    return fail(st.error());
  }

  // The open wait, cut short only by a cancel: a channel that closed before opening still
  // counts as one that did not open in time.
  auto deadline = base::Clock::now() + kDataChannelOpenTimeout;
  while (!s->open.isSet() && base::Clock::now() < deadline) {
    if (cancel && cancel->isSet()) return fail(base::Error::canceled());
    s->open.waitUntil(std::min(deadline, base::Clock::now() + std::chrono::milliseconds(100)));
  }
  if (!s->open.isSet()) {
    if (s->transport) s->transport->close();
    base::Error e("timeout waiting for DataChannel.OnOpen");
    ev::EventOnWendleConnectionFailed f;
    f.Error = e;
    s->events->OnNewWendleEvent(f);
    return fail(e);
  }
  s->touch();
  s->staleWatch = s->staleLoop->every(
      kStaleCheck, [weak = std::weak_ptr<Shared>(s), limit = base::Duration{staleLimit.load()}] {
        watchStaleness(weak, limit);
      });
  // A close that came first found no watch to cancel.
  if (s->closed.isSet()) {
    if (auto id = s->staleWatch.exchange(0)) s->staleLoop->cancel(id);
  }
  return peer;
}

namespace {

base::Status prepare(const std::shared_ptr<WebRTCPeer::Shared>& s,
                     const webrtc::Configuration& config, base::Event* cancel) {
  // The stack's callbacks return at once (a peer that hands over waits for nothing; a full
  // pipe waits only for its reader): the executor's workers run them, not a thread per peer.
  webrtc::Configuration shared = config;
  if (!shared.deliver) {
    shared.deliver = [](std::function<void()> job) {
      asio::post(platform::exec::Executor::get().workers(), std::move(job));
    };
  }
  auto pc = webrtc::PeerConnection::create(shared);
  if (!pc) {
    log::print("NewPeerConnection ERROR: " + pc.error().text());
    return base::fail(pc.error());
  }
  s->pc = *pc;
  auto dc = s->pc->createDataChannel(s->id, webrtc::DataChannelInit{.ordered = true});
  if (!dc) {
    log::print("CreateDataChannel ERROR: " + dc.error().text());
    return base::fail(dc.error());
  }
  std::weak_ptr<WebRTCPeer::Shared> weak = s;
  (*dc)->onOpen([weak] {
    if (auto s = weak.lock()) {
      s->events->OnNewWendleEvent(ev::EventOnWendleConnected{});
      log::print("WebRTC: DataChannel.OnOpen");
      s->open.set();
    }
  });
  (*dc)->onClose([weak] {
    if (auto s = weak.lock()) {
      log::print("WebRTC: DataChannel.OnClose");
      s->close();
    }
  });
  (*dc)->onError([weak](base::Error e) {
    if (auto s = weak.lock()) {
      ev::EventOnWendleConnectionFailed f;
      f.Error = std::move(e);
      s->events->OnNewWendleEvent(f);
    }
  });
  (*dc)->onMessage([weak](webrtc::Message m) {
    if (auto s = weak.lock()) s->onMessage(std::move(m));
  });
  s->transport = *dc;
  log::print("WebRTC: DataChannel created.");
  auto offer = s->pc->createOffer();
  if (!offer) {
    log::print("Failed to prepare offer " + offer.error().text());
    s->pc->close();
    return base::fail(offer.error());
  }
  log::print("WebRTC: Created offer");
  if (auto st = s->pc->setLocalDescription(*offer); !st) {
    log::print("Failed to prepare offer " + st.error().text());
    s->pc->close();
    return base::fail(st.error());
  }
  log::print("WebRTC: Set local description");
  // No time limit of its own; only a cancel or a close ends the wait early.
  while (!s->pc->waitGatheringComplete(base::deadlineIn(std::chrono::milliseconds(100)))) {
    if (cancel && cancel->isSet()) return base::fail(base::Error::canceled());
    if (s->closed.isSet()) return base::fail(base::Error::closed());
  }
  log::print("WebRTC: PeerConnection created.");
  return {};
}

}  // namespace

base::Result<WendlePtr> WebRTCDialer::Catch(base::Event* cancel) {
  // The session takes what its peers receive as it comes, without a thread reading them.
  auto p = TRY(WebRTCPeer::NewWebRTCPeerWithEvents(config_, broker_, events_, cancel, true));
  return WendlePtr(std::move(p));
}

}  // namespace wendle::client::lib
