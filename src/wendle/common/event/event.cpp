/*
 * Passes transport events on to registered listeners and turns them into log lines. A caller hands
 * an event to the bus, which calls its listeners one after another under a single lock. The logger
 * is one such listener and picks its wording by the event's concrete type, without using the
 * String() texts.
 */
#include "wendle/common/event/event.hpp"

#include <algorithm>

#include "pt/pt.hpp"

namespace wendle::common::event {
namespace {

// A failed offer thus reads "offer created: " followed by the error's text.
std::string withError(std::string what, const std::optional<base::Error>& err) {
  if (err) what += ": " + err->text();
  return what;
}

class eventBus final : public WendleEventDispatcher {
 public:
  void AddWendleEventListener(std::shared_ptr<WendleEventReceiver> r) override {
    std::lock_guard lk(lock_);
    listeners_.push_back(std::move(r));
  }
  // Compares pointers, so a receiver that was never added leaves the list as it is.
  void RemoveWendleEventListener(const std::shared_ptr<WendleEventReceiver>& r) override {
    std::lock_guard lk(lock_);
    std::erase(listeners_, r);
  }
  // The lock is held while handlers run: deliveries from several threads take turns, and a removal
  // waits for a delivery in progress. The mutex is not recursive, hence the ban on calling back
  // into the bus from a handler.
  void OnNewWendleEvent(const WendleEvent& e) override {
    std::lock_guard lk(lock_);
    for (const auto& l : listeners_) l->OnNewWendleEvent(e);
  }

 private:
  std::mutex lock_;
  std::vector<std::shared_ptr<WendleEventReceiver>> listeners_;
};

class ptEventLogger final : public WendleEventReceiver {
 public:
  void OnNewWendleEvent(const WendleEvent& e) override {
    // An event of another type matches no branch and is passed over silently.
    if (auto* o = dynamic_cast<const EventOnOfferCreated*>(&e)) {
      pt::Log("notice", o->Error ? "offer creation failure " + o->Error->text() : "offer created");
    } else if (auto* b = dynamic_cast<const EventOnBrokerRendezvous*>(&e)) {
      pt::Log("notice", b->Error ? "broker failure " + b->Error->text()
                                 : "broker rendezvous peer received");
    } else if (dynamic_cast<const EventOnWendleConnected*>(&e)) {
      pt::Log("notice", "connected");
    } else if (auto* f = dynamic_cast<const EventOnWendleConnectionFailed*>(&e)) {
      pt::Log("notice", f->Error ? "connection failed " + f->Error->text() : "connection failed");
    }
  }
};

}  // namespace

std::string EventOnOfferCreated::String() const { return withError("offer created", Error); }
std::string EventOnBrokerRendezvous::String() const {
  return withError("broker rendezvous", Error);
}
std::string EventOnWendleConnected::String() const { return "connected"; }
std::string EventOnWendleConnectionFailed::String() const {
  return withError("connection failed", Error);
}

std::shared_ptr<WendleEventDispatcher> NewWendleEventDispatcher() {
  return std::make_shared<eventBus>();
}

std::shared_ptr<WendleEventReceiver> NewPtEventLogger() {
  return std::make_shared<ptEventLogger>();
}

}  // namespace wendle::common::event
