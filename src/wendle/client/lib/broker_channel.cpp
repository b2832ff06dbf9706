#include "wendle/client/lib/broker_channel.hpp"

#include "wendle/common/log/log.hpp"
#include "wendle/common/messages/messages.hpp"
#include "wendle/common/util/util.hpp"

namespace wendle::client::lib {

namespace messages = common::messages;
namespace util = common::util;

base::Result<std::shared_ptr<BrokerChannel>> NewBrokerChannel(
    const std::string& broker, const std::string& ampCache, const std::string& front,
    bool keepLocalAddresses, std::optional<platform::tls::ClientHelloID> hello) {
  log::print("Rendezvous using Broker at: " + broker);
  if (!ampCache.empty()) log::print("Through AMP cache at: " + ampCache);
  if (!front.empty()) log::print("Domain fronting using: " + front);
  configureBrokerTransport();
  std::unique_ptr<RendezvousMethod> method;
  pt::Url brokerURL = TRY(pt::parseUrl(broker));
  if (!ampCache.empty()) {
    pt::Url cacheURL = TRY(pt::parseUrl(ampCache));
    method = std::make_unique<ampCacheRendezvous>(std::move(brokerURL), std::move(cacheURL), front,
                                                  std::move(hello));
  } else {
    method = std::make_unique<httpRendezvous>(std::move(brokerURL), front, std::move(hello));
  }
  return std::make_shared<BrokerChannel>(std::move(method), keepLocalAddresses);
}

base::Result<SessionDescription> BrokerChannel::Negotiate(const SessionDescription& offer,
                                                          base::Event* cancel) {
  // Stripping works on a copy, so the caller's offer keeps its local addresses.
  SessionDescription desc = offer;
  if (!keepLocalAddresses_) desc.sdp = util::StripLocalAddresses(desc.sdp);
  std::string json = TRY(util::SerializeSessionDescription(desc));
  base::Bytes body;
  {
    // The lock covers only the encoding. Holding it through the exchange would block SetNATType
    // and natType() for as long as the broker takes to reply.
    std::lock_guard lk(lock_);
    body = TRY(messages::EncodePollRequest({.Offer = json, .NAT = natType_}));
  }
  std::string resp = TRY(Rendezvous->Exchange(
      std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), cancel));
  log::print("Received answer: " + resp);
  auto poll = TRY(messages::DecodeClientPollResponse(base::asBytes(resp)));
  // A well-formed response can still carry a refusal; its text becomes the error and the Answer
  // field is not looked at.
  if (!poll.Error.empty()) return base::fail(poll.Error);
  return util::DeserializeSessionDescription(poll.Answer);
}

void BrokerChannel::SetNATType(const std::string& natType) {
  {
    std::lock_guard lk(lock_);
    natType_ = natType;
  }
  log::print("NAT Type: " + natType);
}

std::string BrokerChannel::natType() const {
  std::lock_guard lk(lock_);
  return natType_;
}

void updateNATType(const std::vector<std::string>& iceURLs, BrokerChannel& channel,
                   const NatTest& test) {
  if (iceURLs.empty()) return;
  for (const auto& url : iceURLs) {
    // "stun:host:3478" becomes "host:3478"; an entry without the prefix is handed to the test
    // unchanged.
    std::string server = url.starts_with("stun:") ? url.substr(5) : url;
    // The Result says whether the test worked, its value what it found: a successful false stores
    // "unrestricted" and ends the search, while an error moves on to the next server.
    if (auto restricted = test(server)) {
      channel.SetNATType(*restricted ? "restricted" : "unrestricted");
      return;
    }
  }
  channel.SetNATType("unknown");
}

}  // namespace wendle::client::lib
