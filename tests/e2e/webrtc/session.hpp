#pragma once
// Our stack against an independent WebRTC implementation in a child process, in the test
// process's private network namespace. Signalling is one JSON line each way; on the
// channel the peer does what peers/channel.js describes.

#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "platform/crypto/crypto.hpp"
#include "testbed/kelvo/kelvo.hpp"
#include "tests/support/peer_config.hpp"
#include "tests/platform/webrtc/harness.hpp"

namespace webrtc_test {
using testbed::kelvo::Child;

inline const std::string kPeers = PROJECT_SOURCE_DIR "/tests/e2e/webrtc/peers/";

struct Kind {
  std::string name;
  std::string program;
  std::string script;
  // Handed to the script as IMPL. kWrtc and kNdc run the same peer.js and differ in this value.
  std::string impl;
};
inline void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

inline const Kind kAiortc{"aiortc", "/usr/bin/python3", "peer.py", ""};
inline const Kind kWrtc{"wrtc", "/usr/bin/node", "peer.js", "wrtc"};
inline const Kind kNdc{"ndc", "/usr/bin/node", "peer.js", "ndc"};

// An SDP has many lines, but dump() escapes its line breaks, so the message stays on one line and
// the final newline marks its end.
inline std::string toJson(const SessionDescription& d) {
  nlohmann::json j = {{"type", d.type == SdpType::offer ? "offer" : "answer"},
                      {"sdp", d.sdp}};
  return j.dump() + "\n";
}

inline SessionDescription fromJson(const std::string& line) {
  // Malformed JSON or a missing field throws, which gtest reports as a failure of the running
  // test.
  auto j = nlohmann::json::parse(line);
  return {j.at("type") == "offer" ? SdpType::offer
                                  : SdpType::answer,
          j.at("sdp").get<std::string>()};
}

// One independent peer and our connection to it.
struct Session {
  std::unique_ptr<Child> child;
  std::shared_ptr<PeerConnection> pc;
  Endpoint ours;
  base::Event channel;

  std::string log() const { return child ? child->stderrText() : ""; }

  void start(const Kind& k, bool weOffer) {
    Child::Options o;
    o.program = k.program;
    o.args = {kPeers + k.script};
    // node's and Python's OpenSSL (DTLS) under our configuration, not the machine's.
    o.env = tests::support::peerEnv({{"PATH", "/usr/bin:/bin"},
                                     {"HOME", "/tmp"},
                                     {"NODE_PATH", PROJECT_BINARY_DIR "/npm/node_modules"},
                                     {"ROLE", weOffer ? "answer" : "offer"},
                                     {"IMPL", k.impl}});
    auto c = Child::start(o);
    ASSERT_TRUE(c) << c.error().text();
    child = std::move(*c);
    pc = PeerConnection::create(loopbackConfig()).value();
    if (weOffer) {
      ours.attach(pc->createDataChannel("t").value());
      ASSERT_TRUE(pc->setLocalDescription(pc->createOffer().value()));
      ASSERT_TRUE(pc->waitGatheringComplete(base::deadlineIn(10s)));
      ASSERT_TRUE(child->writeStdin(toJson(*pc->localDescription())));
      auto line = child->nextLine(20s);
      ASSERT_TRUE(line) << line.error().text() << log();
      auto st = pc->setRemoteDescription(fromJson(line->raw));
      ASSERT_TRUE(st) << st.error().text();
    } else {
      pc->onDataChannel([this](std::shared_ptr<DataChannel> ch) {
        ours.attach(ch);
        channel.set();
      });
      auto line = child->nextLine(20s);
      ASSERT_TRUE(line) << line.error().text() << log();
      auto st = pc->setRemoteDescription(fromJson(line->raw));
      ASSERT_TRUE(st) << st.error().text();
      ASSERT_TRUE(pc->setLocalDescription(pc->createAnswer().value()));
      ASSERT_TRUE(pc->waitGatheringComplete(base::deadlineIn(10s)));
      ASSERT_TRUE(child->writeStdin(toJson(*pc->localDescription())));
      ASSERT_TRUE(channel.waitFor(20s)) << log();
    }
    ASSERT_TRUE(ours.opened.waitFor(20s)) << log();
    // The peer greets with 1, 1200 and 65536 bytes.
    for (std::size_t n : {1, 1200, 65536}) {
      auto m = ours.next(10s);
      ASSERT_TRUE(m) << n << log();
      EXPECT_EQ(m->data, pattern(n, 'N')) << n;
    }
  }
  ~Session() {
    if (pc) pc->close();
  }
};

// Echo, 10 MiB each way with digests compared, then the peer closes the channel.
inline void exchangeAndClose(Session& s) {
  auto& dc = *s.ours.dc;
  for (std::size_t n : {1, 1200, 65536}) {
    ASSERT_TRUE(dc.send(pattern(n, 'E')));
    auto m = s.ours.next();
    ASSERT_TRUE(m) << n << s.log();
    EXPECT_EQ(m->data, pattern(n, 'E')) << n;
  }

  // 10 MiB in 16 KiB pieces is exactly 640 messages, so no short last piece has to be handled.
  constexpr std::size_t kBulk = 10 << 20, kChunk = 16384;
  base::Bytes chunk(kChunk);
  platform::crypto::Sha256 sent;
  dc.setBufferedAmountLowThreshold(1 << 20);
  for (std::size_t off = 0; off < kBulk; off += kChunk) {
    platform::crypto::randomBytes(chunk);
    // Set after the random fill, which could otherwise begin with one of the command letters sent
    // below, and before hashing, so the digest covers the byte as sent.
    chunk[0] = 'B';
    // Keeps the send queue bounded: above 4 MiB it waits until the amount has fallen to the 1 MiB
    // threshold set above.
    if (dc.bufferedAmount() > (4 << 20)) {
      ASSERT_TRUE(dc.waitBufferedAmountLow(base::deadlineIn(30s))) << s.log();
    }
    ASSERT_TRUE(dc.send(chunk));
    sent.update(chunk);
  }
  ASSERT_TRUE(dc.send(base::asBytes("Z")));
  auto r = s.ours.next(60s);
  ASSERT_TRUE(r) << s.log();
  auto d = sent.final();
  // The peer's report must be the letter R, 10485760, a space and the SHA-256 in 64 hex digits.
  EXPECT_EQ(base::asText(r->data),
            fmt::format("R{} {:02x}", kBulk, fmt::join(d.begin(), d.end(), "")));

  ASSERT_TRUE(dc.send(base::asBytes(fmt::format("S{}", kBulk))));
  platform::crypto::Sha256 got, want;
  std::size_t n = 0;
  auto one = pattern(kChunk, 'B');
  // The digest runs over the joined bytes, so it does not depend on how the peer cuts its
  // messages.
  for (std::size_t off = 0; off < kBulk; off += kChunk) want.update(one);
  for (;;) {
    auto m = s.ours.next(60s);
    ASSERT_TRUE(m) << n << s.log();
    // The length is checked too, so a data message that merely starts with Z does not end the
    // loop.
    if (m->data.size() == 1 && m->data[0] == 'Z') break;
    got.update(m->data);
    n += m->data.size();
  }
  EXPECT_EQ(n, kBulk);
  EXPECT_EQ(got.final(), want.final());

  ASSERT_TRUE(dc.send(base::asBytes("C")));
  EXPECT_TRUE(s.ours.closed.waitFor(15s)) << s.log();
  EXPECT_EQ(dc.state(), DataChannel::State::closed);
}

}  // namespace webrtc_test
