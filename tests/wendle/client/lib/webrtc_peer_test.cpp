#include "wendle/client/lib/webrtc_peer.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "wendle/common/log/log.hpp"
#include "wendle/common/messages/messages.hpp"
#include "wendle/common/util/util.hpp"

namespace wendle::client::lib {
namespace {

namespace webrtc = platform::webrtc;
namespace ev = common::event;
using namespace std::chrono_literals;

// The broker and the volunteer proxy in one: answers each offer with a peer connection of our
// own stack on loopback. With silent set, the answer is sent but the proxy never takes the
// channel further (no open).
class LoopbackAnswerer : public RendezvousMethod {
 public:
  // The offer is in the JSON after the first newline; with no newline, npos + 1 wraps to 0 and the
  // whole body is parsed.
  base::Result<std::string> Exchange(std::string_view body, base::Event*) override {
    std::string json(body.substr(body.find('\n') + 1));
    auto j = nlohmann::json::parse(json);
    auto offer = TRY(common::util::DeserializeSessionDescription(j["offer"].get<std::string>()));
    auto pc = TRY(webrtc::PeerConnection::create({.localAddresses = {"127.0.0.1"}}));
    pc->onDataChannel([this](std::shared_ptr<webrtc::DataChannel> dc) {
      std::lock_guard lk(mu);
      channels.push_back(dc);
      // The channel keeps this handler, so a shared pointer to itself in the capture would keep
      // the channel alive for good.
      std::weak_ptr<webrtc::DataChannel> weak = dc;
      dc->onMessage([this, weak](webrtc::Message m) {
        if (auto ch = weak.lock(); ch && echo) (void)ch->send(m.data);
      });
    });
    TRY(pc->setRemoteDescription(offer));
    auto answer = TRY(pc->createAnswer());
    TRY(pc->setLocalDescription(answer));
    // There is a single exchange, so candidates can't follow later: the description is read only
    // once gathering is complete or 10 seconds have passed.
    pc->waitGatheringComplete(base::deadlineIn(10s));
    auto local = *pc->localDescription();
    // local is already a copy, so the answer can still be sent after the close.
    if (silent) pc->close();  // a proxy that answers and goes away
    {
      std::lock_guard lk(mu);
      pcs.push_back(pc);
    }
    auto text = TRY(common::util::SerializeSessionDescription(local));
    return nlohmann::json{{"answer", text}}.dump();
  }
  ~LoopbackAnswerer() override {
    for (auto& pc : pcs) pc->close();
    // The handlers capture this, so they are cleared before the answerer goes.
    for (auto& dc : channels) dc->onMessage({});
  }
  std::mutex mu;
  std::vector<std::shared_ptr<webrtc::PeerConnection>> pcs;
  std::vector<std::shared_ptr<webrtc::DataChannel>> channels;
  bool echo = true, silent = false;
};

class Recorder : public ev::WendleEventReceiver {
 public:
  // Adds one string per event, in order of arrival, so a test can check both outcome and sequence;
  // kinds that match no branch are dropped. A failed offer is also marked when its event carries
  // no description.
  void OnNewWendleEvent(const ev::WendleEvent& e) override {
    std::lock_guard lk(mu);
    if (auto* o = dynamic_cast<const ev::EventOnOfferCreated*>(&e)) {
      seen.push_back(o->Error ? "offer error: " + o->Error->text()
                              : std::string(o->WebRTCLocalDescription ? "offer" : "offer without description"));
      if (o->Error && !o->WebRTCLocalDescription) seen.back() += " (no description)";
    } else if (auto* b = dynamic_cast<const ev::EventOnBrokerRendezvous*>(&e)) {
      seen.push_back(b->Error ? "broker error: " + b->Error->text() : "answer");
    } else if (dynamic_cast<const ev::EventOnWendleConnected*>(&e)) {
      seen.push_back("connected");
    } else if (auto* f = dynamic_cast<const ev::EventOnWendleConnectionFailed*>(&e)) {
      seen.push_back("failed: " + (f->Error ? f->Error->text() : ""));
    }
  }
  std::vector<std::string> events() {
    std::lock_guard lk(mu);
    return seen;
  }
  std::mutex mu;
  std::vector<std::string> seen;
};

class LogCapture {
 public:
  LogCapture() {
    log::setOutput([this](std::string_view l) {
      std::lock_guard lk(mu_);
      text_ += l;
    });
  }
  // The callback captures this, so the log must let go of it before the members are destroyed.
  ~LogCapture() { log::discard(); }
  std::string text() {
    std::lock_guard lk(mu_);
    return text_;
  }
  int count(const std::string& s) {
    std::string t = text();
    int n = 0;
    for (auto at = t.find(s); at != std::string::npos; at = t.find(s, at + 1)) ++n;
    return n;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

struct Fixture {
  std::shared_ptr<LoopbackAnswerer> answerer = std::make_shared<LoopbackAnswerer>();
  std::shared_ptr<BrokerChannel> broker;
  std::shared_ptr<Recorder> events = std::make_shared<Recorder>();
  webrtc::Configuration config{.localAddresses = {"127.0.0.1"}};
  Fixture() {
    struct Fwd : RendezvousMethod {
      std::shared_ptr<LoopbackAnswerer> a;
      base::Result<std::string> Exchange(std::string_view b, base::Event* c) override {
        return a->Exchange(b, c);
      }
    };
    auto fwd = std::make_unique<Fwd>();
    fwd->a = answerer;
    broker = std::make_shared<BrokerChannel>(std::move(fwd), true);
  }
  base::Result<std::shared_ptr<WebRTCPeer>> make(bool handOver = false) {
    return WebRTCPeer::NewWebRTCPeerWithEvents(config, broker, events, nullptr, handOver);
  }
};

TEST(WebRTCPeer, OpensCarriesMessagesAndClosesOnce) {
  LogCapture logs;
  Fixture f;
  auto p = f.make();
  ASSERT_TRUE(p) << p.error().text();
  auto q = f.make();
  ASSERT_TRUE(q);
  std::regex id("wendle-[0-9a-f]{16}");
  EXPECT_TRUE(std::regex_match((*p)->id(), id)) << (*p)->id();
  EXPECT_NE((*p)->id(), (*q)->id());
  // Three events for each of the two peers; the first three belong to p, whose make() returned
  // before q's began.
  EXPECT_EQ(f.events->events().size(), 6u);
  EXPECT_EQ(f.events->events()[0], "offer");
  EXPECT_EQ(f.events->events()[1], "answer");
  EXPECT_EQ(f.events->events()[2], "connected");

  // Each write is one message; the echo comes back in order through the pipe.
  std::string all;
  for (int i = 0; i < 50; ++i) ASSERT_TRUE((*p)->write(base::asBytes("message " + std::to_string(i) + ";")));
  std::string want;
  for (int i = 0; i < 50; ++i) want += "message " + std::to_string(i) + ";";
  std::uint8_t buf[4096];
  (void)(*p)->setReadDeadline(base::deadlineIn(10s));
  // A read may end anywhere in the text, so the loop counts bytes, 540 in all: ten messages of 10
  // and forty of 11.
  while (all.size() < want.size()) {
    auto n = (*p)->read(buf);
    ASSERT_TRUE(n) << n.error().text();
    all.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_EQ(all, want);

  EXPECT_FALSE((*p)->Closed());
  EXPECT_TRUE((*p)->close());
  EXPECT_TRUE((*p)->close());
  EXPECT_TRUE((*p)->Closed());
  EXPECT_TRUE((*p)->read(buf).error().isEof());
  EXPECT_FALSE((*p)->write(base::asBytes("late")));
  (void)(*q)->close();
  // One line for p in spite of its two closes, and one for q.
  EXPECT_EQ(logs.count("WebRTC: Closing\n"), 2);
  EXPECT_NE(logs.text().find(" connecting...\n"), std::string::npos);
  EXPECT_NE(logs.text().find((*p)->id() + "  connecting..."), std::string::npos);
}

// A peer that hands over: the echo of what was sent before the hand-over waits for it, the
// rest follows in order, and the end is told once, at once to a hand-over after the close.
TEST(WebRTCPeer, HandsOverWhatArrivesInOrderAndItsEnd) {
  Fixture f;
  auto p = f.make(true);
  ASSERT_TRUE(p) << p.error().text();
  std::string want;
  for (int i = 0; i < 100; ++i) {
    std::string m = "message " + std::to_string(i) + ";";
    want += m;
    ASSERT_TRUE((*p)->write(base::asBytes(m)));
  }
  std::mutex mu;
  std::string got;
  std::atomic<int> ends{0};
  base::Event all;
  ASSERT_TRUE((*p)->handTo(
      [&](base::ByteSpan b) {
        std::lock_guard lk(mu);
        got.append(base::asText(b));
        if (got.size() >= want.size()) all.set();
      },
      [&] { ++ends; }));
  ASSERT_TRUE(all.waitFor(10s));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(got, want);
  }
  EXPECT_EQ(ends.load(), 0);
  EXPECT_TRUE((*p)->close());
  EXPECT_TRUE((*p)->close());
  EXPECT_EQ(ends.load(), 1);
  bool endedAtOnce = false;
  EXPECT_TRUE((*p)->handTo([](base::ByteSpan) {}, [&] { endedAtOnce = true; }));
  EXPECT_TRUE(endedAtOnce);

  auto q = f.make();  // made to be read: no hand-over
  ASSERT_TRUE(q);
  EXPECT_FALSE((*q)->handTo([](base::ByteSpan) {}, [] {}));
  (void)(*q)->close();
}

TEST(WebRTCPeer, RefusedConfigurationFailsAtTheOffer) {
  Fixture f;
  f.config.iceServers.push_back({.urls = {"bogus:not a url"}});
  auto p = f.make();
  ASSERT_FALSE(p);
  auto ev = f.events->events();
  // A single event means that the attempt ended before the broker was asked.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(ev[0].starts_with("offer error: ")) << ev[0];
  EXPECT_TRUE(ev[0].ends_with("(no description)")) << ev[0];
}

TEST(WebRTCPeer, AnswerThatNeverOpensTimesOutAndStalePeerCloses) {
  LogCapture logs;
  {
    Fixture f;
    f.answerer->silent = true;
    auto t0 = base::Clock::now();
    auto p = f.make();
    ASSERT_FALSE(p);
    // The channel never opens: the 10-second wait runs out, even when the stack gives up
    // on the connection (and so closes the channel) before that.
    EXPECT_GE(base::Clock::now() - t0, 10s);
    EXPECT_LE(base::Clock::now() - t0, 30s);
    EXPECT_EQ(p.error().text(), "timeout waiting for DataChannel.OnOpen");
    EXPECT_TRUE(f.events->events().back().starts_with("failed: ")) << f.events->events().back();
  }
  {
    WebRTCPeer::setStaleLimitForTest(1s);
    Fixture f;
    f.answerer->echo = false;
    auto p = f.make();
    // Put back right after make() so that later peers get the normal limit; the peer made here
    // still uses 1 second, as the checks below show.
    WebRTCPeer::setStaleLimitForTest(kDataChannelStaleLimit);
    ASSERT_TRUE(p);
    // Writing does not keep it alive; only received messages would.
    for (int i = 0; i < 200 && !(*p)->Closed(); ++i) {
      (void)(*p)->write(base::asBytes("x"));
      // Nothing sets this temporary event, so the wait is a plain 20 ms pause; 200 rounds give the
      // 1-second limit about 4 seconds to act.
      base::Event().waitFor(20ms);
    }
    EXPECT_TRUE((*p)->Closed());
    EXPECT_EQ(f.events->events().back(), "failed: no messages received, closing stale connection");
    EXPECT_NE(logs.text().find("WebRTC: No messages received for 1s -- closing stale connection."),
              std::string::npos);
  }
}

}  // namespace
}  // namespace wendle::client::lib
