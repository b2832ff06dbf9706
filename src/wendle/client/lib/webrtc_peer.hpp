#pragma once
// One connection to one volunteer proxy: a WebRTC peer connection with one reliable, ordered
// data channel, made by sending an offer through the broker. To the session it is a byte
// stream: each write leaves as one message; reads return received messages' bytes in order,
// with back-pressure towards the proxy instead of queueing. The pool's peers instead hand
// what they receive to the session as it comes.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "base/sync.hpp"
#include "platform/webrtc/peer_connection.hpp"
#include "wendle/client/lib/broker_channel.hpp"
#include "wendle/client/lib/peers.hpp"
#include "wendle/common/event/event.hpp"

namespace wendle::client::lib {

inline constexpr auto kDataChannelOpenTimeout = std::chrono::seconds(10);
inline constexpr auto kDataChannelStaleLimit = std::chrono::seconds(20);

class WebRTCPeer : public Wendle {
 public:
  // A connected peer, or the error of the step that failed (the peer is closed then).
  // Without an event receiver the peer reports to a bus of its own with no listeners.
  // cancel, when it fires, ends the making early with a canceled error. A peer made to hand
  // over what it receives (handTo) is not read: what arrives before the hand-over waits, up
  // to 64 KiB, and the rest is dropped.
  static base::Result<std::shared_ptr<WebRTCPeer>> NewWebRTCPeerWithEvents(
      const platform::webrtc::Configuration& config, std::shared_ptr<BrokerChannel> broker,
      std::shared_ptr<common::event::WendleEventReceiver> events, base::Event* cancel = nullptr,
      bool handOver = false);
  ~WebRTCPeer() override;

  // What the stack's callbacks and the staleness watch share with the peer.
  struct Shared;

  base::Result<std::size_t> read(base::MutByteSpan buf) override;
  // For a peer made to hand over: from now on each message goes to onBytes, in order and one
  // at a time, and onEnd runs once the peer has closed (at once if it has). False otherwise.
  bool handTo(std::function<void(base::ByteSpan)> onBytes, std::function<void()> onEnd);
  // One data channel message, without waiting: fails once the channel's bounded send
  // queue is full.
  base::Status write(base::ByteSpan buf) override;
  // Always succeeds; only the first call does anything.
  base::Status close() override;
  platform::net::Addr localAddr() const override { return {"dummy", "dummy"}; }
  platform::net::Addr remoteAddr() const override { return {"dummy", "dummy"}; }
  base::Status setReadDeadline(base::Deadline d) override;
  base::Status setWriteDeadline(base::Deadline) override { return {}; }
  bool Closed() const override;
  void setBytesLogger(std::shared_ptr<bytesLogger> l) override;

  const std::string& id() const;

  // Test hook: shortens the staleness limit for peers made afterwards.
  static void setStaleLimitForTest(base::Duration d);


 private:
  explicit WebRTCPeer(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  std::shared_ptr<Shared> s_;
};

// Makes the peers of one transport through its broker channel; the pool's Tongue.
class WebRTCDialer : public Tongue {
 public:
  WebRTCDialer(std::shared_ptr<BrokerChannel> broker, platform::webrtc::Configuration config,
               int max, std::shared_ptr<common::event::WendleEventReceiver> events)
      : broker_(std::move(broker)), config_(std::move(config)), max_(max < 1 ? 1 : max),
        events_(std::move(events)) {}
  base::Result<WendlePtr> Catch(base::Event* cancel) override;
  int GetMax() const override { return max_; }
  void SetNATType(const std::string& t) { broker_->SetNATType(t); }
  const std::shared_ptr<BrokerChannel>& broker() const { return broker_; }

 private:
  std::shared_ptr<BrokerChannel> broker_;
  platform::webrtc::Configuration config_;
  int max_;
  std::shared_ptr<common::event::WendleEventReceiver> events_;
};

}  // namespace wendle::client::lib
