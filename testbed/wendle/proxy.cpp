#include "testbed/wendle/proxy.hpp"

#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"
#include "platform/httpclient/httpclient.hpp"
#include "platform/net/tcp.hpp"
#include "platform/webrtc/peer_connection.hpp"
#include "wendle/common/util/util.hpp"

namespace testbed::wendle {

namespace webrtc = platform::webrtc;
using nlohmann::json;

namespace {
constexpr std::size_t kHighWater = 1 << 20;
}  // namespace

// One client: its peer connection, channel and bridge connection. Whatever ends first
// (channel, bridge, stop) ends all three.
struct VolunteerProxy::Client {
  std::shared_ptr<webrtc::PeerConnection> pc;
  std::shared_ptr<webrtc::DataChannel> dc;
  std::mutex mu;
  platform::net::ConnPtr bridge;
  base::Event done;
  base::Thread up;  // bridge -> channel
  std::atomic<int> taken{0};  // client messages

  // The thread is moved out under mu but joined without it, because it calls end(), which takes mu
  // itself. A second caller finds nothing to join.
  void joinUp() {
    base::Thread t;
    {
      std::lock_guard lk(mu);
      t = std::move(up);
    }
    if (t.joinable()) t.join();
  }
  // The first caller wins, so close callbacks that lead back here return at once. It never joins,
  // since the up thread calls it too.
  void end() {
    if (!done.set()) return;
    platform::net::ConnPtr b;
    {
      std::lock_guard lk(mu);
      b = bridge;
    }
    if (b) (void)b->close();
    if (dc) dc->close();
    if (pc) pc->close();
  }
};

struct ClientSet {
  std::mutex mu;
  std::vector<std::shared_ptr<VolunteerProxy::Client>> all;
  // Also removes the clients that have ended, joining each one's thread before letting go of it.
  int live() {
    std::lock_guard lk(mu);
    std::erase_if(all, [](auto& c) {
      if (!c->done.isSet()) return false;
      c->joinUp();
      return true;
    });
    return static_cast<int>(all.size());
  }
  void endAll() {
    std::vector<std::shared_ptr<VolunteerProxy::Client>> cs;
    {
      std::lock_guard lk(mu);
      cs = all;
    }
    // All clients are told to end before the first join, so they wind down in parallel.
    for (auto& c : cs) c->end();
    for (auto& c : cs) c->joinUp();
  }
};

VolunteerProxy::VolunteerProxy(Options o)
    : opts_(std::move(o)), clients_(std::make_shared<ClientSet>()) {}

VolunteerProxy::~VolunteerProxy() { stop(); }

void VolunteerProxy::start() {
  poller_ = *base::spawn([this] { pollLoop(); });
}

// The poller goes first because it alone adds clients; stop_ also cancels its pending request.
void VolunteerProxy::stop() {
  stop_.set();
  if (poller_.joinable()) poller_.join();
  clients_->endAll();
}

void VolunteerProxy::pollLoop() {
  auto& http = platform::httpclient::Client::shared();
  std::uint8_t sid[8];
  platform::crypto::randomBytes(sid);
  const std::string pollBody = json{{"sid", platform::encoding::hexEncode(sid)}}.dump();
  while (!stop_.isSet()) {
    if (clients_->live() >= opts_.capacity) {
      stop_.waitFor(std::chrono::milliseconds(200));
      continue;
    }
    auto poll = http.roundTrip({.method = "POST", .url = opts_.broker + "/proxy", .body = pollBody,
                                .bodyLimit = 1 << 20, .cancel = &stop_});
    if (!poll || poll->status != 200) {
      stop_.waitFor(std::chrono::milliseconds(200));
      continue;
    }
    json j = json::parse(poll->body, nullptr, false);
    if (j.is_discarded() || j.value("status", "") != "client match") continue;
    auto offer = ::wendle::common::util::DeserializeSessionDescription(j["offer"].get<std::string>());
    if (!offer) continue;

    webrtc::Configuration cfg;
    for (const auto& s : opts_.iceServers) cfg.iceServers.push_back({.urls = {s}});
    cfg.localAddresses = opts_.localAddresses;
    auto pc = webrtc::PeerConnection::create(cfg);
    if (!pc) continue;
    auto c = std::make_shared<Client>();
    c->pc = *pc;
    std::weak_ptr<Client> weak = c;
    std::string bridgeAddr = opts_.bridge;
    Misbehaviour mis = opts_.misbehaviour;
    c->pc->onDataChannel([weak, bridgeAddr, mis](std::shared_ptr<webrtc::DataChannel> dc) {
      auto c = weak.lock();
      if (!c) return;
      c->dc = dc;
      dc->setBufferedAmountLowThreshold(256 * 1024);
      auto conn = platform::net::dial("tcp", bridgeAddr, base::deadlineIn(std::chrono::seconds(5)));
      if (!conn) {
        c->end();
        return;
      }
      {
        std::lock_guard lk(c->mu);
        c->bridge = *conn;
      }
      dc->onMessage([weak, mis](webrtc::Message m) {
        auto c = weak.lock();
        if (!c || m.data.empty()) return;
        // Token, client id and a few datagrams go through; then this channel is not read again.
        if (mis == Misbehaviour::noRead && ++c->taken > 20) {
          c->done.wait();
          return;
        }
        platform::net::ConnPtr b;
        {
          std::lock_guard lk(c->mu);
          b = c->bridge;
        }
        if (!b || !b->write(m.data)) c->end();
      });
      dc->onClose([weak] {
        if (auto c = weak.lock()) c->end();
      });
      auto up = base::spawn([c = c.get(), conn = *conn, dc, mis] {
        relayToClient(
            mis, *conn,
            [&](base::ByteSpan b) {
              if (!dc->send(b)) return false;
              while (dc->bufferedAmount() > kHighWater && !c->done.isSet()) {
                (void)dc->waitBufferedAmountLow(base::deadlineIn(std::chrono::seconds(1)));
              }
              return !c->done.isSet();
            },
            c->done);
        c->end();
      });
      if (!up) {
        c->end();
        return;
      }
      std::lock_guard lk(c->mu);
      c->up = std::move(*up);
    });
    c->pc->onStateChange([weak](webrtc::PeerConnection::State st) {
      if (st == webrtc::PeerConnection::State::failed || st == webrtc::PeerConnection::State::closed) {
        if (auto c = weak.lock()) c->end();
      }
    });
    bool ok = c->pc->setRemoteDescription(*offer).has_value();
    std::optional<platform::sdp::SessionDescription> answer;
    if (ok) {
      auto a = c->pc->createAnswer();
      ok = a && c->pc->setLocalDescription(*a).has_value() &&
           c->pc->waitGatheringComplete(base::deadlineIn(std::chrono::seconds(10)));
      if (ok) answer = c->pc->localDescription();
    }
    if (!ok || !answer) {
      c->end();
      continue;
    }
    auto text = ::wendle::common::util::SerializeSessionDescription(
        {platform::sdp::SdpType::answer, answer->sdp});
    if (!text) {
      c->end();
      continue;
    }
    {
      std::lock_guard lk(clients_->mu);
      clients_->all.push_back(c);
    }
    ++served_;
    (void)http.roundTrip({.method = "POST", .url = opts_.broker + "/answer",
                          .body = json{{"id", j["id"]}, {"answer", *text}}.dump(),
                          .bodyLimit = 4096, .cancel = &stop_});
  }
}

}  // namespace testbed::wendle
