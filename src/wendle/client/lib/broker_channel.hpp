#pragma once
// The broker channel of one transport: turns the client's offer into a proxy's answer, and
// carries the client's NAT type with every offer.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/sync.hpp"
#include "platform/sdp/sdp.hpp"
#include "wendle/client/lib/rendezvous.hpp"

namespace wendle::client::lib {

using platform::sdp::SessionDescription;

class BrokerChannel {
 public:
  BrokerChannel(std::unique_ptr<RendezvousMethod> rendezvous, bool keepLocalAddresses)
      : Rendezvous(std::move(rendezvous)), keepLocalAddresses_(keepLocalAddresses) {}

  // The offer goes to the broker (local addresses stripped unless kept); returns the
  // proxy's answer, the broker's error text, or the exchange's error.
  base::Result<SessionDescription> Negotiate(const SessionDescription& offer,
                                             base::Event* cancel = nullptr);
  void SetNATType(const std::string& natType);
  std::string natType() const;

  std::unique_ptr<RendezvousMethod> Rendezvous;

 private:
  bool keepLocalAddresses_;
  mutable std::mutex lock_;
  std::string natType_ = "unknown";
};

// Errors are the URL parser's. hello: the ClientHello the exchanges present; none for the
// platform's TLS client.
base::Result<std::shared_ptr<BrokerChannel>> NewBrokerChannel(
    const std::string& broker, const std::string& ampCache, const std::string& front,
    bool keepLocalAddresses,
    std::optional<platform::tls::ClientHelloID> hello = defaultBrokerHello());

// The NAT mapping test against one STUN server ("host:port"): true when restricted.
using NatTest = std::function<base::Result<bool>(const std::string& server)>;

// Measures the NAT mapping with the first STUN server that answers and stores the result
// ("restricted" / "unrestricted", or "unknown" when every server failed; nothing for an
// empty list). Servers are tried one after another.
void updateNATType(const std::vector<std::string>& iceURLs, BrokerChannel& channel,
                   const NatTest& test);

}  // namespace wendle::client::lib
