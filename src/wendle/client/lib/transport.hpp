#pragma once
// The wendle transport: a ClientConfig becomes a Transport, and each Dial of it one reliable
// stream to the bridge that survives the loss of the volunteer proxies it travels through.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "platform/exec/conn.hpp"
#include "platform/net/conn.hpp"
#include "wendle/client/lib/peers.hpp"
#include "wendle/client/lib/rendezvous.hpp"
#include "wendle/common/event/event.hpp"

namespace wendle::client::lib {

struct ClientConfig {
  std::string BrokerURL;
  std::string AmpCacheURL;  // empty: direct (or fronted) HTTPS to the broker
  std::string FrontDomain;  // empty: no fronting
  std::vector<std::string> ICEAddresses;
  bool KeepLocalAddresses = false;
  int Max = 1;
  // The ClientHello of the broker exchanges; none for the platform's TLS client.
  std::optional<platform::tls::ClientHelloID> BrokerHello = defaultBrokerHello();
};

class WebRTCDialer;
class WendleStream;

class Transport {
 public:
  Transport(std::shared_ptr<WebRTCDialer> dialer,
            std::shared_ptr<common::event::WendleEventDispatcher> events)
      : dialer_(std::move(dialer)), eventDispatcher_(std::move(events)) {}
  // Returns once the stream is open; its first bytes wait until the first peer connects.
  base::Result<platform::net::ConnPtr> Dial();
  // The same as a connection of loop.
  base::Result<std::shared_ptr<WendleStream>> DialOn(platform::exec::Loop& loop);
  void AddWendleEventListener(std::shared_ptr<common::event::WendleEventReceiver> r) {
    eventDispatcher_->AddWendleEventListener(std::move(r));
  }
  void RemoveWendleEventListener(const std::shared_ptr<common::event::WendleEventReceiver>& r) {
    eventDispatcher_->RemoveWendleEventListener(r);
  }
  const std::shared_ptr<WebRTCDialer>& dialer() const { return dialer_; }

 private:
  std::shared_ptr<WebRTCDialer> dialer_;
  std::shared_ptr<common::event::WendleEventDispatcher> eventDispatcher_;
};

// Fails only when the broker channel cannot be made (a URL that does not parse).
base::Result<std::shared_ptr<Transport>> NewWendleClient(const ClientConfig& config);

// One stream over the peers the tongue makes (Dial's work, with any kind of peer).
base::Result<platform::net::ConnPtr> DialWith(std::shared_ptr<Tongue> tongue);

// The ICE servers of a configuration: trimmed, shuffled, and halved (rounding up) when more
// than two.
std::vector<std::string> chooseIceServers(const std::vector<std::string>& addresses);

}  // namespace wendle::client::lib
