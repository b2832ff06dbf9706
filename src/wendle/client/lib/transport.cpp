#include "wendle/client/lib/transport.hpp"

#include <algorithm>
#include <chrono>
#include <random>

#include "base/thread.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/kcp/conn.hpp"
#include "platform/mux/mux.hpp"
#include "wendle/client/lib/encapsulation_conn.hpp"
#include "wendle/common/turbotunnel/clientid.hpp"
#include "wendle/common/turbotunnel/redialconn.hpp"
#include "wendle/client/lib/broker_channel.hpp"
#include "wendle/client/lib/webrtc_peer.hpp"
#include "wendle/common/log/log.hpp"
#include "wendle/common/nat/nat.hpp"

namespace wendle::client::lib {

namespace {
constexpr auto kCollectPeriod = std::chrono::seconds(10);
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
  static std::mutex mu;
  static std::mt19937_64 rng(static_cast<std::uint64_t>(
      std::chrono::system_clock::now().time_since_epoch().count()));
  {
    std::lock_guard lk(mu);
    std::shuffle(servers.begin(), servers.end(), rng);
  }
  if (servers.size() > 2) servers.resize((servers.size() + 1) / 2);
  return servers;
}

void connectLoop(Peers& peers) {
  for (;;) {
    auto next = base::Clock::now() + kCollectPeriod;
    if (auto r = peers.Collect(); !r) log::print("WebRTC: " + r.error().text() + "  Retrying...");
    if (peers.Melted().waitUntil(next)) {
      log::print("ConnectLoop: stopped.");
      return;
    }
  }
}

base::Result<std::shared_ptr<Transport>> NewWendleClient(const ClientConfig& config) {
  log::print("\n\n\n --- Starting Wendle Client ---");
  auto servers = chooseIceServers(config.ICEAddresses);
  log::print("Using ICE servers:");
  for (const auto& s : servers) log::print("url: " + s);
  auto broker = TRY(NewBrokerChannel(config.BrokerURL, config.AmpCacheURL, config.FrontDomain,
                                     config.KeepLocalAddresses));
  if (kNatTest) {
    (void)base::spawnDetached([servers, broker] { updateNATType(servers, *broker, kNatTest); });
  }
  auto bus = common::event::NewWendleEventDispatcher();
  platform::webrtc::Configuration rtc;
  for (const auto& s : servers) rtc.iceServers.push_back({.urls = {s}});
  auto dialer = std::make_shared<WebRTCDialer>(broker, rtc, config.Max >= 2 ? config.Max : 1, bus);
  return std::make_shared<Transport>(std::move(dialer), std::move(bus));
}

}  // namespace wendle::client::lib

// ---- Dial ------------------------------------------------------------------------------
namespace wendle::client::lib {

namespace {

// The application's stream, and what carries it: closed in the order the bridge expects.
class WendleConn final : public platform::net::ConnWrapper {
 public:
  WendleConn(platform::mux::StreamPtr stream, std::shared_ptr<platform::mux::Session> sess,
             std::shared_ptr<common::turbotunnel::RedialPacketConn> pconn,
             std::shared_ptr<Peers> wendles, std::shared_ptr<bytesSyncLogger> traffic)
      : ConnWrapper(stream), stream_(std::move(stream)), sess_(std::move(sess)),
        pconn_(std::move(pconn)), wendles_(std::move(wendles)), traffic_(std::move(traffic)) {}
  ~WendleConn() override { (void)close(); }

  base::Status close() override {
    if (!closed_.set()) return {};
    log::printf("---- WendleConn: closed stream {} ---", stream_->id());
    (void)stream_->close();
    log::print("---- WendleConn: end collecting wendles ---");
    wendles_->End();
    (void)pconn_->close();
    log::print("---- WendleConn: discarding finished session ---");
    (void)sess_->close();
    traffic_.reset();
    return {};
  }

 private:
  platform::mux::StreamPtr stream_;
  std::shared_ptr<platform::mux::Session> sess_;
  std::shared_ptr<common::turbotunnel::RedialPacketConn> pconn_;
  std::shared_ptr<Peers> wendles_;
  std::shared_ptr<bytesSyncLogger> traffic_;
  base::Event closed_;
};

struct Session {
  std::shared_ptr<common::turbotunnel::RedialPacketConn> pconn;
  std::shared_ptr<platform::mux::Session> sess;
};

base::Result<Session> newSession(const std::shared_ptr<Peers>& peers) {
  auto id = common::turbotunnel::NewClientID();
  auto pconn = common::turbotunnel::NewRedialPacketConn(
      dummyAddr, dummyAddr, [peers, id](std::shared_ptr<base::Event>) {
        log::print("redialing on same connection");
        return dialWendle(*peers, id);
      });
  std::uint8_t c[4];
  platform::crypto::randomBytes(base::MutByteSpan(c, 4));
  std::uint32_t conv = std::uint32_t(c[0]) | std::uint32_t(c[1]) << 8 | std::uint32_t(c[2]) << 16 |
                       std::uint32_t(c[3]) << 24;
  auto kcp = platform::kcp::KcpConn::dial(pconn, conv);
  if (!kcp) {
    (void)pconn->close();
    return base::fail(kcp.error());
  }
  auto sess = platform::mux::Session::client(*kcp);
  if (!sess) {
    (void)(*kcp)->close();
    (void)pconn->close();
    return base::fail(sess.error());
  }
  return Session{pconn, *sess};
}

}  // namespace

base::Result<platform::net::ConnPtr> Transport::Dial() { return DialWith(dialer_); }

base::Result<platform::net::ConnPtr> DialWith(std::shared_ptr<Tongue> tongue) {
  auto peers = TRY(Peers::NewPeers(std::move(tongue)));
  auto traffic = newBytesSyncLogger();
  peers->setBytesLogger(traffic);
  log::print("---- WendleConn: begin collecting wendles ---");
  if (auto st = base::spawnDetached([peers] { connectLoop(*peers); }); !st) {
    peers->End();
    return base::fail(st.error());
  }
  log::print("---- WendleConn: starting a new session ---");
  auto s = newSession(peers);
  if (!s) {
    peers->End();
    return base::fail(s.error());
  }
  auto stream = s->sess->openStream();
  if (!stream) {
    (void)s->pconn->close();
    (void)s->sess->close();
    peers->End();
    return base::fail(stream.error());
  }
  log::printf("---- WendleConn: begin stream {} ---", (*stream)->id());
  return platform::net::ConnPtr(
      std::make_shared<WendleConn>(*stream, s->sess, s->pconn, peers, traffic));
}

}  // namespace wendle::client::lib
