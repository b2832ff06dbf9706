#include "wendle/client/lib/transport.hpp"

#include <algorithm>
#include <chrono>
#include <random>

#include "base/thread.hpp"
#include "wendle/client/lib/session.hpp"
#include "wendle/client/lib/broker_channel.hpp"
#include "wendle/client/lib/webrtc_peer.hpp"
#include "wendle/common/log/log.hpp"
#include "wendle/common/nat/nat.hpp"

namespace wendle::client::lib {

namespace {
const NatTest kNatTest = [](const std::string& server) {
  return common::nat::isRestrictedMapping(server);
};

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}
}  // namespace

std::vector<std::string> chooseIceServers(const std::vector<std::string>& addresses) {
  std::vector<std::string> servers;
  for (const auto& a : addresses) {
    auto t = trimSpace(a);
    // An empty entry (the option left out) is no server: the stack would refuse it and every
    // peer connection with it.
    if (!t.empty()) servers.emplace_back(t);
  }
  // The generator keeps its state between calls and is shared by the threads that call this, hence
  // the lock around the shuffle.
  static std::mutex mu;
  static std::mt19937_64 rng(static_cast<std::uint64_t>(
      std::chrono::system_clock::now().time_since_epoch().count()));
  {
    std::lock_guard lk(mu);
    std::shuffle(servers.begin(), servers.end(), rng);
  }
  // Five servers leave (5 + 1) / 2 = 3, three leave 2; after the shuffle the kept part is a random
  // choice.
  if (servers.size() > 2) servers.resize((servers.size() + 1) / 2);
  return servers;
}

base::Result<std::shared_ptr<Transport>> NewWendleClient(const ClientConfig& config) {
  log::print("\n\n\n --- Starting Wendle Client ---");
  auto servers = chooseIceServers(config.ICEAddresses);
  log::print("Using ICE servers:");
  for (const auto& s : servers) log::print("url: " + s);
  auto broker = TRY(NewBrokerChannel(config.BrokerURL, config.AmpCacheURL, config.FrontDomain,
                                     config.KeepLocalAddresses, config.BrokerHello));
  if (kNatTest) {
    (void)base::spawnDetached([servers, broker] { updateNATType(servers, *broker, kNatTest); });
  }
  auto bus = common::event::NewWendleEventDispatcher();
  platform::webrtc::Configuration rtc;
  for (const auto& s : servers) rtc.iceServers.push_back({.urls = {s}});
  auto dialer = std::make_shared<WebRTCDialer>(broker, rtc, config.Max >= 2 ? config.Max : 1, bus);
  return std::make_shared<Transport>(std::move(dialer), std::move(bus));
}

base::Result<platform::net::ConnPtr> Transport::Dial() { return DialWith(dialer_); }

base::Result<std::shared_ptr<WendleStream>> Transport::DialOn(platform::exec::Loop& loop) {
  auto peers = TRY(Peers::NewPeers(dialer_));
  return dialWithPeersOn(std::move(peers), loop);
}

base::Result<platform::net::ConnPtr> DialWith(std::shared_ptr<Tongue> tongue) {
  auto peers = TRY(Peers::NewPeers(std::move(tongue)));
  return platform::net::ConnPtr(TRY(dialWithPeers(std::move(peers))));
}

}  // namespace wendle::client::lib
