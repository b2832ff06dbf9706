#pragma once
// What a transport reports while it makes WebRTC peers, the bus that hands those events to
// every listener, and the listener that turns them into "LOG" lines for the daemon.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "platform/sdp/sdp.hpp"

namespace wendle::common::event {

using platform::sdp::SessionDescription;

class WendleEvent {
 public:
  virtual ~WendleEvent() = default;
  // Marks the event types of this bus; has no effect.
  virtual void IsWendleEvent() const {}
  virtual std::string String() const = 0;
};

// The offer was prepared, or preparing it failed.
struct EventOnOfferCreated final : WendleEvent {
  std::optional<SessionDescription> WebRTCLocalDescription;
  std::optional<base::Error> Error;
  std::string String() const override;
};

// The broker answered, or the rendezvous failed.
struct EventOnBrokerRendezvous final : WendleEvent {
  std::optional<SessionDescription> WebRTCRemoteDescription;
  std::optional<base::Error> Error;
  std::string String() const override;
};

// A data channel opened.
struct EventOnWendleConnected final : WendleEvent {
  std::string String() const override;
};

// A data channel failed, did not open in time, or went stale.
struct EventOnWendleConnectionFailed final : WendleEvent {
  std::optional<base::Error> Error;
  std::string String() const override;
};

class WendleEventReceiver {
 public:
  virtual ~WendleEventReceiver() = default;
  virtual void OnNewWendleEvent(const WendleEvent& e) = 0;
};

// Delivering an event to the dispatcher delivers it to every listener, in the order they
// were added, on the calling thread, before returning. A listener must not add or remove
// listeners, nor deliver to the same dispatcher, from inside its handler.
class WendleEventDispatcher : public WendleEventReceiver {
 public:
  // A receiver added twice receives every event twice.
  virtual void AddWendleEventListener(std::shared_ptr<WendleEventReceiver> r) = 0;
  // Removes every registration of the receiver.
  virtual void RemoveWendleEventListener(const std::shared_ptr<WendleEventReceiver>& r) = 0;
};

std::shared_ptr<WendleEventDispatcher> NewWendleEventDispatcher();

// Writes one "LOG" line of severity "notice" per event of the four types above.
std::shared_ptr<WendleEventReceiver> NewPtEventLogger();

}  // namespace wendle::common::event
