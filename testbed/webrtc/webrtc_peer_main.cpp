// webrtc-peer: our WebRTC stack as a stand-alone peer, for benchmarks and for trying the
// stack against others by hand. ROLE=answer (default) reads an offer as one JSON line on
// stdin and prints the answer; ROLE=offer prints an offer and reads the answer. On the
// channel it does what tests/e2e/webrtc/peers/channel.js describes: greets with 1, 1200
// and 65536 bytes, echoes 'E', counts and hashes 'B' until 'Z', sends 'S<n>' bytes back,
// closes on 'C'. It ends when stdin closes. LOCAL_ADDR picks the address to gather on
// (default 127.0.0.1).

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/sync.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/webrtc/peer_connection.hpp"

namespace {
using namespace platform::webrtc;
using namespace std::chrono_literals;

base::Bytes pattern(std::size_t n, std::uint8_t tag) {
  base::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + n);
  if (n) b[0] = tag;
  return b;
}

void emit(const SessionDescription& d) {
  nlohmann::json j = {{"type", d.type == SdpType::offer ? "offer" : "answer"},
                      {"sdp", d.sdp}};
  std::cout << j.dump() << std::endl;
}

SessionDescription readDescription() {
  std::string line;
  if (!std::getline(std::cin, line)) std::exit(0);
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.contains("sdp") || !j["sdp"].is_string()) {
    std::fprintf(stderr, "webrtc-peer: not a session description\n");
    std::exit(1);
  }
  return {j.value("type", "") == "offer" ? SdpType::offer
                                         : SdpType::answer,
          j["sdp"].get<std::string>()};
}

// One channel served as channel.js does.
struct Server {
  std::shared_ptr<DataChannel> dc;
  platform::crypto::Sha256 hash;
  std::size_t bulk = 0;

  void attach(std::shared_ptr<DataChannel> ch) {
    dc = std::move(ch);
    dc->setBufferedAmountLowThreshold(1 << 20);
    dc->onOpen([this] {
      for (std::size_t n : {1, 1200, 65536}) (void)dc->send(pattern(n, 'N'));
    });
    dc->onMessage([this](Message m) { onMessage(std::move(m)); });
  }
  void onMessage(Message m) {
    if (m.data.empty()) return;
    switch (m.data[0]) {
      case 'E': (void)dc->send(m.data); break;
      case 'B':
        bulk += m.data.size();
        hash.update(m.data);
        break;
      case 'Z': {
        auto d = hash.final();
        (void)dc->sendString(fmt::format("R{} {:02x}", bulk, fmt::join(d.begin(), d.end(), "")));
        hash = {};
        bulk = 0;
        break;
      }
      case 'C': dc->close(); break;
      case 'S': {
        std::size_t left = std::strtoull(
            std::string(m.data.begin() + 1, m.data.end()).c_str(), nullptr, 10);
        auto chunk = pattern(16384, 'B');
        while (left > 0) {
          if (dc->bufferedAmount() > (4 << 20) &&
              !dc->waitBufferedAmountLow(base::deadlineIn(60s))) {
            return;
          }
          if (!dc->send(chunk)) return;
          left -= std::min(left, chunk.size());
        }
        (void)dc->sendString("Z");
        break;
      }
      default: break;
    }
  }
};
}  // namespace

int main() {
  const char* role = std::getenv("ROLE");
  const char* addr = std::getenv("LOCAL_ADDR");
  Configuration cfg;
  cfg.localAddresses = {addr ? addr : "127.0.0.1"};
  auto pc = PeerConnection::create(cfg);
  if (!pc) {
    std::fprintf(stderr, "webrtc-peer: %s\n", pc.error().text().c_str());
    return 1;
  }
  Server server;
  (*pc)->onError([](base::Error e) { std::fprintf(stderr, "webrtc-peer: %s\n", e.text().c_str()); });
  bool offer = role && std::string(role) == "offer";
  if (offer) {
    server.attach((*pc)->createDataChannel("t").value());
    (void)(*pc)->setLocalDescription((*pc)->createOffer().value());
    (*pc)->waitGatheringComplete(base::deadlineIn(10s));
    emit(*(*pc)->localDescription());
    if (auto st = (*pc)->setRemoteDescription(readDescription()); !st) {
      std::fprintf(stderr, "webrtc-peer: %s\n", st.error().text().c_str());
      return 1;
    }
  } else {
    (*pc)->onDataChannel([&](std::shared_ptr<DataChannel> ch) { server.attach(std::move(ch)); });
    if (auto st = (*pc)->setRemoteDescription(readDescription()); !st) {
      std::fprintf(stderr, "webrtc-peer: %s\n", st.error().text().c_str());
      return 1;
    }
    auto answer = (*pc)->createAnswer();
    if (!answer) {
      std::fprintf(stderr, "webrtc-peer: %s\n", answer.error().text().c_str());
      return 1;
    }
    (void)(*pc)->setLocalDescription(*answer);
    (*pc)->waitGatheringComplete(base::deadlineIn(10s));
    emit(*(*pc)->localDescription());
  }
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  (*pc)->close();
  return 0;
}
