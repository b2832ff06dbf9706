#include "wendle/client/lib/broker_channel.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/thread.hpp"
#include "platform/httpclient/httpclient.hpp"
#include "testbed/wendle/amp_cache.hpp"
#include "testbed/wendle/broker.hpp"
#include "testbed/wendle/front.hpp"
#include "testbed/wendle/https_server.hpp"
#include "wendle/common/log/log.hpp"

namespace wendle::client::lib {
namespace {

using nlohmann::json;
using testbed::wendle::Broker;
using testbed::wendle::HttpsServer;
using testbed::wendle::TestPki;

std::string readFile(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The testbed broker over HTTPS, with one stand-in proxy that answers each offer it gets with
// a fixed answer and keeps the offers and NAT types it saw.
class BrokerChannelTest : public ::testing::Test {
 protected:
  // The order matters: the certificate variable is set before the first request, the broker exists
  // before the server whose handler dereferences it, and the server is up before the proxy thread
  // asks for its port.
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("bc-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // The third name is the host the channel contacts in the cache test, where "broker.test"
    // becomes the label "broker-test" in front of "localhost".
    pki_ = *TestPki::make(dir_, {"localhost", "127.0.0.1", "broker-test.localhost"});
    ::setenv("SSL_CERT_FILE", pki_.caFile.c_str(), 1);
    log::discard();
    broker_ = std::make_unique<Broker>(
        Broker::Options{.proxyPoll = std::chrono::seconds(1), .answerWait = std::chrono::seconds(5)});
    // Port 0 lets the system pick a free port; base() reads the real one back from the server.
    server_ = *HttpsServer::start({platform::net::IpAddr::v4(127, 0, 0, 1), 0}, pki_.certFile,
                                  pki_.keyFile,
                                  [this](const testbed::wendle::HttpRequest& r) { return broker_->handle(r); });
    proxy_ = *base::spawn([this] {
      while (!stop_.isSet()) {
        auto poll = post("/proxy", "{}");
        // A failed poll is simply tried again, so the loop ends only once stop_ is set.
        if (!poll) continue;
        json j = json::parse(*poll, nullptr, false);
        if (j.value("status", "") != "client match") continue;
        {
          // The offer is stored before the answer is posted, so a test whose Negotiate has
          // returned with the answer already finds the offer in offers().
          std::lock_guard lk(mu_);
          offers_.push_back(j["offer"].get<std::string>());
        }
        // The answer is serialized by itself and then sent as a string inside the outer JSON
        // object, so it is encoded twice.
        json answer = {{"type", "answer"}, {"sdp", "v=0\r\ns=answer\r\n"}};
        (void)post("/answer", json{{"id", j["id"]}, {"answer", answer.dump()}}.dump());
      }
    });
  }
  void TearDown() override {
    // stop_ has to be set before the join, since the proxy loop checks nothing else to end. The
    // server stops only after the join, as the proxy thread still sends requests to it.
    stop_.set();
    broker_->stop();
    proxy_.join();
    server_->stop();
    std::filesystem::remove_all(dir_);
    ::unsetenv("SSL_CERT_FILE");
  }
  std::string base() { return "https://localhost:" + std::to_string(server_->addr().port); }
  // Only transport errors come back as failures; the HTTP status is not looked at, so an error
  // page is returned like any other body.
  base::Result<std::string> post(const std::string& path, std::string body) {
    auto r = TRY(platform::httpclient::Client::shared().roundTrip(
        {.method = "POST", .url = base() + path, .body = std::move(body), .bodyLimit = 1 << 20}));
    return r.body;
  }
  std::shared_ptr<BrokerChannel> channel(bool keepLocal = false) {
    auto c = NewBrokerChannel(base() + "/", "", "", keepLocal);
    EXPECT_TRUE(c);
    return *c;
  }
  SessionDescription offer() {
    return {platform::sdp::SdpType::offer,
            readFile(PROJECT_SOURCE_DIR "/tests/data/wendle/offer_aiortc.sdp")};
  }
  std::vector<std::string> offers() {
    // Returns a copy made under the lock, because the proxy thread may append while a test is
    // reading.
    std::lock_guard lk(mu_);
    return offers_;
  }

  std::filesystem::path dir_;
  TestPki pki_;
  std::unique_ptr<Broker> broker_;
  std::unique_ptr<HttpsServer> server_;
  base::Thread proxy_;
  base::Event stop_;
  std::mutex mu_;
  std::vector<std::string> offers_;
};

TEST_F(BrokerChannelTest, OfferGoesOutStrippedWithTheNatTypeAndTheAnswerComesBack) {
  auto c = channel();
  auto answer = c->Negotiate(offer());
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->type, platform::sdp::SdpType::answer);
  EXPECT_EQ(answer->sdp, "v=0\r\ns=answer\r\n");
  ASSERT_EQ(offers().size(), 1u);
  json sent = json::parse(offers()[0]);
  EXPECT_EQ(sent["type"], "offer");
  std::string sdp = sent["sdp"];
  // Both private addresses must be gone, while the public one checked below stays. That rules out
  // an implementation that simply drops every candidate.
  EXPECT_EQ(sdp.find("192.168.1.5 55365 typ host"), std::string::npos);
  EXPECT_EQ(sdp.find(" 10.20.30.40 "), std::string::npos);
  EXPECT_NE(sdp.find(" 198.51.100.7 "), std::string::npos);
  // A new channel reports "unknown" until a NAT type is set.
  EXPECT_EQ(c->natType(), "unknown");

  // Kept local addresses, and the NAT type measured meanwhile travel with the next offer.
  auto keep = channel(true);
  keep->SetNATType("restricted");
  ASSERT_TRUE(keep->Negotiate(offer()));
  ASSERT_EQ(offers().size(), 2u);
  EXPECT_NE(json::parse(offers()[1])["sdp"].get<std::string>().find("192.168.1.5"),
            std::string::npos);
  // The recorded offers do not show which NAT type was sent, so it is read back from the broker's
  // statistics.
  auto resp = platform::httpclient::Client::shared().roundTrip(
      {.url = base() + "/debug/stats", .bodyLimit = 4096});
  ASSERT_TRUE(resp);
  auto stats = json::parse(resp->body);
  EXPECT_EQ(stats["nat"], "restricted");
}

TEST_F(BrokerChannelTest, BrokerFailuresKeepTheirTexts) {
  auto c = channel();
  struct Case {
    const char* mode;
    const char* want;  // exact text, or empty when only a failure is expected
  } cases[] = {
      {"error no proxies right now", "no proxies right now"},
      {"status 503", "Unexpected error, no answer."},
      {"redirect", "Unexpected error, no answer."},
      {"oversize", ""},
      {"garbage", ""},
  };
  for (const auto& k : cases) {
    broker_->setMode(k.mode);
    auto r = c->Negotiate(offer());
    ASSERT_FALSE(r) << k.mode;
    if (*k.want != 0) {
      EXPECT_EQ(r.error().text(), k.want) << k.mode;
    }
  }
  broker_->setMode("oversize");
  EXPECT_EQ(c->Negotiate(offer()).error().kind(), base::ErrorKind::unexpected_eof);
  broker_->setMode("normal");
  auto ok = c->Negotiate(offer());
  EXPECT_TRUE(ok) << ok.error().text();
}

// A broker that never answers, trickles its answer or stops halfway costs one exchange of
// bounded length, directly and behind fronts that speak HTTP/2 and HTTP/1.1, and the next
// exchange goes through.
TEST_F(BrokerChannelTest, StalledAndThrottledAnswersEndInATimeout) {
  std::map<std::string, std::shared_ptr<BrokerChannel>> channels{{"direct", channel()}};
  std::vector<std::unique_ptr<testbed::wendle::NginxFront>> fronts;
  for (bool h2 : {true, false}) {
    auto front = testbed::wendle::NginxFront::start(
        (dir_ / (h2 ? "nginx-h2" : "nginx-h1")).string(), pki_.certFile, pki_.keyFile,
        {{"broker.test", "127.0.0.1:" + std::to_string(server_->addr().port)}}, h2);
    ASSERT_TRUE(front) << front.error().text();
    auto c = NewBrokerChannel("https://broker.test/", "",
                              "localhost:" + std::to_string((*front)->port()), false);
    ASSERT_TRUE(c);
    channels[h2 ? "fronted h2" : "fronted http/1.1"] = *c;
    fronts.push_back(std::move(*front));
  }
  auto& client = platform::httpclient::Client::shared();
  client.setResponseHeaderTimeout(std::chrono::seconds(1));
  client.setExchangeTimeout(std::chrono::seconds(3));
  struct Restore {
    platform::httpclient::Client& c;
    ~Restore() {
      c.setResponseHeaderTimeout(platform::httpclient::kResponseHeaderTimeout);
      c.setExchangeTimeout(platform::httpclient::kExchangeTimeout);
    }
  } restore{client};
  for (const auto& [name, c] : channels) {
    SCOPED_TRACE(name);
    for (const char* mode : {"silent", "trickle", "stall"}) {
      SCOPED_TRACE(mode);
      broker_->setMode(mode);
      auto t0 = base::Clock::now();
      auto r = c->Negotiate(offer());
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().isTimeout()) << r.error().text();
      EXPECT_LT(base::Clock::now() - t0, std::chrono::seconds(8));
    }
    broker_->setMode("normal");
    auto ok = c->Negotiate(offer());
    EXPECT_TRUE(ok) << ok.error().text();
  }
}

// Through the cache stand-in: the request rides in the GET path, the answer comes back armored;
// a cache that redirects and an over-long page fail.
TEST_F(BrokerChannelTest, AmpCacheCarriesTheExchange) {
  // Declared before the cache server, whose handler refers to both, so they are destroyed after
  // it.
  std::vector<std::string> targets;
  std::mutex tmu;
  // The handler maps the name "broker.test" to the local server, so the name itself needs no DNS
  // entry.
  auto cache = HttpsServer::start(
      {platform::net::IpAddr::v4(127, 0, 0, 1), 0}, pki_.certFile, pki_.keyFile,
      testbed::wendle::ampCacheHandler(
          {{"broker.test", "127.0.0.1:" + std::to_string(server_->addr().port)}},
          [&](const testbed::wendle::HttpRequest& r) {
            std::lock_guard lk(tmu);
            targets.push_back(r.header("Host").value_or("") + " " + r.target);
          }));
  ASSERT_TRUE(cache);
  auto c = NewBrokerChannel("https://broker.test/", "https://localhost:" +
                                std::to_string((*cache)->addr().port) + "/", "", false);
  ASSERT_TRUE(c);
  auto answer = (*c)->Negotiate(offer());
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->sdp, "v=0\r\ns=answer\r\n");
  {
    std::lock_guard lk(tmu);
    ASSERT_EQ(targets.size(), 1u);
    // The channel derives the contacted host from both URLs: the dots in the broker's name turn
    // into hyphens and the cache's host follows, giving "broker-test.localhost".
    EXPECT_TRUE(targets[0].starts_with("broker-test.localhost:")) << targets[0];
    // In the AMP cache path "/c" stands for a document and "/s" for an origin reached over HTTPS;
    // the broker's host and the client path follow.
    EXPECT_NE(targets[0].find(" /c/s/broker.test/amp/client/0"), std::string::npos) << targets[0];
  }
  // The mode is set on the broker behind the cache, so these failures have to travel back through
  // the cache to reach the channel.
  broker_->setMode("redirect");
  auto r = (*c)->Negotiate(offer());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Unexpected error, no answer.");
  broker_->setMode("oversize");
  r = (*c)->Negotiate(offer());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), base::ErrorKind::unexpected_eof) << r.error().text();
  broker_->setMode("error busy");
  r = (*c)->Negotiate(offer());
  ASSERT_FALSE(r);
  // The broker's own message survives the armored way back, just as it does on a direct
  // connection.
  EXPECT_EQ(r.error().text(), "busy");
}

TEST(UpdateNATType, FirstServerThatAnswersDecides) {
  log::discard();
  struct Case {
    std::vector<std::string> servers;
    std::map<std::string, base::Result<bool>> answers;
    std::string want;
    // The servers expected to be asked, in order, which shows both the skipping of failed servers
    // and the stop at the first answer.
    std::vector<std::string> tried;
  };
  auto fail = base::fail("no answer");
  // A "stun:" prefix is removed before the probe, so "stun:a:3478" is asked as "a:3478", while a
  // "turn:" entry is passed whole. A true answer means "restricted" and false means
  // "unrestricted". In the second row server b is never asked, because a has already answered.
  std::vector<Case> cases = {
      {{}, {}, "unknown", {}},
      {{"stun:a:3478", "stun:b:3478"}, {{"a:3478", true}}, "restricted", {"a:3478"}},
      {{"turn:t:3478", "stun:b:1"}, {{"turn:t:3478", fail}, {"b:1", false}}, "unrestricted",
       {"turn:t:3478", "b:1"}},
      {{"stun:a:1", "stun:b:2"}, {{"a:1", fail}, {"b:2", fail}}, "unknown", {"a:1", "b:2"}},
  };
  for (auto& c : cases) {
    // The null rendezvous is never used, since this test only sets and reads the NAT type.
    BrokerChannel ch(nullptr, false);
    ch.SetNATType("previous");
    std::vector<std::string> tried;
    updateNATType(c.servers, ch, [&](const std::string& s) -> base::Result<bool> {
      tried.push_back(s);
      auto it = c.answers.find(s);
      if (it == c.answers.end()) return base::fail("unexpected server");
      return it->second;
    });
    EXPECT_EQ(tried, c.tried);
    // With no servers the earlier value stays, whatever the row says. When every server fails,
    // "previous" is overwritten with "unknown".
    EXPECT_EQ(ch.natType(), c.servers.empty() ? "previous" : c.want);
  }
}

TEST(NewBrokerChannel, UrlsMustParse) {
  log::discard();
  // An empty broker URL parses, so creating the channel succeeds; the two calls below fail on an
  // unclosed IPv6 bracket and on a space in the cache's host.
  EXPECT_TRUE(NewBrokerChannel("", "", "", false));
  EXPECT_FALSE(NewBrokerChannel("https://[::1/", "", "", false));
  EXPECT_FALSE(NewBrokerChannel("https://broker.test/", "https://bad host/", "", false));
}

}  // namespace
}  // namespace wendle::client::lib
