#include "wendle/client/lib/rendezvous.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "platform/httpclient/httpclient.hpp"
#include "testbed/kelvo/checks.hpp"
#include "testbed/wendle/front.hpp"
#include "testbed/wendle/https_server.hpp"
#include "wendle/common/log/log.hpp"

namespace wendle::client::lib {
namespace {

using testbed::wendle::HttpRequest;
using testbed::wendle::HttpResponse;
using testbed::wendle::HttpsServer;
using testbed::wendle::TestPki;

TEST(ResolveReference, ClientPathAgainstBrokerPaths) {
  // The last path segment is replaced unless the base ends in a slash: "/wendle" gives "/client",
  // "/wendle/" gives "/wendle/client". The base's query and fragment are dropped, and dot segments
  // are resolved, so "/a/./b/../c/" becomes "/a/c/" before "client" is added.
  struct Case {
    const char* base;
    const char* want;
  } cases[] = {
      {"https://broker.test/", "https://broker.test/client"},
      {"https://broker.test", "https://broker.test/client"},
      {"https://broker.test/wendle", "https://broker.test/client"},
      {"https://broker.test/wendle/", "https://broker.test/wendle/client"},
      {"https://broker.test:8443/a/b?x=1#f", "https://broker.test:8443/a/client"},
      {"https://broker.test/a/./b/../c/", "https://broker.test/a/c/client"},
      // An escaped slash belongs to its segment.
      {"https://broker.test/a%2Fb/", "https://broker.test/a%2Fb/client"},
      {"https://broker.test/x/a%2Fb", "https://broker.test/x/client"},
  };
  for (const auto& c : cases) {
    auto u = pt::parseUrl(c.base);
    ASSERT_TRUE(u) << c.base;
    EXPECT_EQ(resolveReference(*u, "client").toString(), c.want) << c.base;
  }
  // A reference with several segments is added whole, and its own slashes stay separators.
  auto u = pt::parseUrl("https://broker.test/p/");
  EXPECT_EQ(resolveReference(*u, "amp/client/0abc/ZGF0YQ").toString(),
            "https://broker.test/p/amp/client/0abc/ZGF0YQ");
}

// A broker stand-in whose answers the test chooses; it records what it was asked.
class HttpRendezvousTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(std::filesystem::temp_directory_path() /
                           ("rdv-test-" + std::to_string(::getpid())));
    std::filesystem::create_directories(*dir_);
    pki_ = new TestPki(*TestPki::make(*dir_, {"localhost", "127.0.0.1"}));
    ::setenv("SSL_CERT_FILE", pki_->caFile.c_str(), 1);
    log::discard();
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    ::unsetenv("SSL_CERT_FILE");
    log::resetOutput();
  }
  void SetUp() override {
    auto s = HttpsServer::start({platform::net::IpAddr::v4(127, 0, 0, 1), 0}, pki_->certFile,
                                pki_->keyFile, [this](const HttpRequest& r) {
                                  std::lock_guard lk(mu_);
                                  seen_.push_back(r);
                                  return answer_;
                                });
    ASSERT_TRUE(s) << s.error().text();
    server_ = std::move(*s);
  }
  std::string url(std::string_view path = "/") {
    return "https://localhost:" + std::to_string(server_->addr().port) + std::string(path);
  }
  base::Result<std::string> exchange(const std::string& broker, const std::string& front = "",
                                     std::string_view body = "1.0\n{}") {
    auto u = pt::parseUrl(broker);
    EXPECT_TRUE(u);
    httpRendezvous r(*u, front, hello_);
    return r.Exchange(body, nullptr);
  }
  HttpRequest lastRequest() {
    std::lock_guard lk(mu_);
    return seen_.empty() ? HttpRequest{} : seen_.back();
  }

  static std::string* dir_;
  static TestPki* pki_;
  std::mutex mu_;
  std::vector<HttpRequest> seen_;
  HttpResponse answer_{.body = R"({"answer":"x"})"};
  std::optional<platform::tls::ClientHelloID> hello_ = defaultBrokerHello();
  std::unique_ptr<HttpsServer> server_;
};
std::string* HttpRendezvousTest::dir_;
TestPki* HttpRendezvousTest::pki_;

TEST_F(HttpRendezvousTest, PostsTheBodyToClientAndReturnsTheAnswer) {
  auto r = exchange(url("/wendle/"), "", "1.0\n{\"offer\":\"o\",\"nat\":\"unknown\"}");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, R"({"answer":"x"})");
  auto req = lastRequest();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/wendle/client");
  EXPECT_EQ(req.body, "1.0\n{\"offer\":\"o\",\"nat\":\"unknown\"}");
  // The port is part of Host because it is not the default one for HTTPS.
  EXPECT_EQ(req.header("Host"), "localhost:" + std::to_string(server_->addr().port));
  EXPECT_EQ(req.sni, "localhost");
  // The body is neither form data nor anything else a header could name: the request carries
  // only what HTTP needs to deliver it.
  std::vector<std::string> names;
  for (const auto& [k, v] : req.headers) {
    std::string n = k;
    // Header names ignore case, so they are compared in lower case. The cast to unsigned char is
    // needed because std::tolower is undefined for negative values other than EOF.
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    names.push_back(n);
  }
  // Sorted so that the check does not depend on the order in which headers were sent.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"content-length", "host"}));
}

TEST_F(HttpRendezvousTest, FrontingConnectsToTheFrontAndNamesTheBrokerInHost) {
  // The broker's name never resolves: only the front can have been connected to.
  std::string front = "localhost:" + std::to_string(server_->addr().port);
  // The ".invalid" top-level domain is reserved and cannot be registered, so a direct connection
  // to this broker would fail at name lookup.
  auto r = exchange("https://broker.invalid/", front);
  ASSERT_TRUE(r) << r.error().text();
  auto req = lastRequest();
  // TLS names the front and only Host, inside the encrypted request, names the broker. Host has no
  // port here, since the broker's URL has none.
  EXPECT_EQ(req.sni, "localhost");
  EXPECT_EQ(req.header("Host"), "broker.invalid");
  EXPECT_EQ(req.target, "/client");
}

// nginx as the front, routing by Host to the broker: the exchange speaks whichever protocol the
// front agrees to, with every ClientHello a user can choose.
TEST_F(HttpRendezvousTest, FrontingThroughAnIndependentFrontInHttp2AndHttp1) {
  using platform::tls::ClientHelloID;
  const std::optional<ClientHelloID> hellos[] = {
      defaultBrokerHello(), ClientHelloID{"Firefox", "65", {}}, ClientHelloID{"iOS", "12.1", {}},
      ClientHelloID{"Randomized-ALPN", "0", {}}, std::nullopt};
  for (bool h2 : {true, false}) {
    auto front = testbed::wendle::NginxFront::start(
        *dir_ + (h2 ? "/nginx-h2" : "/nginx-h1"), pki_->certFile, pki_->keyFile,
        {{"broker.test", "127.0.0.1:" + std::to_string(server_->addr().port)}}, h2);
    ASSERT_TRUE(front) << front.error().text();
    std::string frontAddr = "localhost:" + std::to_string((*front)->port());
    for (const auto& hello : hellos) {
      std::string name = hello ? hello->str() : "platform";
      SCOPED_TRACE(name + (h2 ? " h2" : " http/1.1"));
      auto u = pt::parseUrl("https://broker.test/");
      httpRendezvous rdv(*u, frontAddr, hello);
      auto r = rdv.Exchange("1.0\n{}", nullptr);
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, R"({"answer":"x"})");
      EXPECT_EQ(lastRequest().header("Host"), "broker.test");
      EXPECT_EQ(lastRequest().target, "/client");
    }
    // nginx writes its access log after the response has gone out.
    std::vector<std::string> log;
    EXPECT_TRUE(testbed::kelvo::eventually(
        [&] { return (log = (*front)->accessLog()).size() >= std::size(hellos); },
        std::chrono::seconds(10)));
    ASSERT_EQ(log.size(), std::size(hellos));
    for (const auto& l : log) {
      EXPECT_EQ(l, std::string("localhost broker.test /client 200 ") +
                       (h2 ? "HTTP/2.0" : "HTTP/1.1"));
    }
  }
}

TEST_F(HttpRendezvousTest, BodyLimitIsExactlyOneHundredThousandBytes) {
  // The limit is inclusive: a body of exactly kMaxBrokerResponse bytes is returned whole, and one
  // byte more fails instead of being cut short.
  answer_.body = std::string(kMaxBrokerResponse, 'a');
  auto r = exchange(url());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->size(), kMaxBrokerResponse);

  answer_.body = std::string(kMaxBrokerResponse + 1, 'a');
  r = exchange(url());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), base::ErrorKind::unexpected_eof);

  // A body of 4 MiB, far past the limit, must end in the same error as one that is over by a
  // single byte.
  answer_.body = std::string(4 << 20, 'a');
  r = exchange(url());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), base::ErrorKind::unexpected_eof);
}

TEST_F(HttpRendezvousTest, AnyStatusButOkIsNoAnswerAndNoRedirectIsFollowed) {
  // Even 204, a success code, counts as no answer, and the valid body sent with each status must
  // not be returned.
  for (int status : {204, 302, 404, 500, 503}) {
    answer_ = {.status = status, .body = R"({"answer":"x"})"};
    // The redirect points back to this same server, so following it would appear as a second
    // request in seen_.
    if (status == 302) answer_.headers = {{"Location", url("/elsewhere")}};
    // Called on the spot so that the lock is released again before the exchange; holding it longer
    // would block the server's handler, which needs it to answer.
    auto before = [&] {
      std::lock_guard lk(mu_);
      return seen_.size();
    }();
    auto r = exchange(url());
    ASSERT_FALSE(r) << status;
    EXPECT_EQ(r.error().text(), "Unexpected error, no answer.") << status;
    std::lock_guard lk(mu_);
    EXPECT_EQ(seen_.size(), before + 1) << "one request per exchange, status " << status;
  }
}

// Exchanges share one kept-alive connection, never go through the environment's proxy, and
// keep no cookie the broker sets.
TEST_F(HttpRendezvousTest, EnvironmentProxyAndCookiesAreIgnoredAndConnectionsAreReused) {
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    ::setenv(v, "http://127.0.0.1:1", 1);
  }
  answer_.headers = {{"Set-Cookie", "id=remember-me; Path=/"}};
  for (int i = 0; i < 3; ++i) {
    auto r = exchange(url());
    ASSERT_TRUE(r) << r.error().text();
  }
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    ::unsetenv(v);
  }
  EXPECT_EQ(server_->accepted(), 1);
  std::lock_guard lk(mu_);
  ASSERT_EQ(seen_.size(), 3u);
  for (const auto& r : seen_) EXPECT_FALSE(r.header("Cookie")) << *r.header("Cookie");
}

// A server that closes a kept-alive connection right after its answer: the next exchange sees
// the close before it sends its POST, with either TLS client, and goes on a fresh connection
// (a POST is never sent again once written, so one sent into the closed connection fails).
TEST_F(HttpRendezvousTest, AServersCloseOfAnIdleConnectionIsSeenBeforeTheNextPost) {
  const std::string body = R"({"answer":"x"})";
  answer_.headers = {{"Content-Length", std::to_string(body.size())}};
  answer_.takeover = [body](auto, auto write) {
    (void)write(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  };
  int accepted = 0;
  for (const auto& hello : {std::optional(defaultBrokerHello()), std::optional<platform::tls::ClientHelloID>()}) {
    SCOPED_TRACE(hello ? hello->str() : "platform");
    hello_ = hello;
    for (int i = 0; i < 2; ++i) {
      auto r = exchange(url());
      ASSERT_TRUE(r) << i << ": " << r.error().text();
      EXPECT_EQ(*r, body);
      EXPECT_EQ(server_->accepted(), ++accepted);
      ASSERT_TRUE(testbed::kelvo::eventually([&] { return server_->openConnections() == 0; },
                                             std::chrono::seconds(10)));
    }
  }
}

// The error names the cause, whichever TLS client made the connection.
TEST_F(HttpRendezvousTest, UntrustedCertificateFailsWithTheVerificationError) {
  ::setenv("SSL_CERT_FILE", "/nonexistent", 1);
  for (const auto& hello : {std::optional(defaultBrokerHello()), std::optional<platform::tls::ClientHelloID>()}) {
    hello_ = hello;
    // A fresh server, so that no reused connection hides the check.
    auto other = HttpsServer::start({platform::net::IpAddr::v4(127, 0, 0, 1), 0}, pki_->certFile,
                                    pki_->keyFile, [](const HttpRequest&) { return HttpResponse{}; });
    ASSERT_TRUE(other);
    auto r = exchange("https://localhost:" + std::to_string((*other)->addr().port) + "/");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("failed to verify certificate"), std::string::npos)
        << r.error().text();
    EXPECT_EQ((*other)->accepted(), 1);
  }
  ::setenv("SSL_CERT_FILE", pki_->caFile.c_str(), 1);
}

TEST_F(HttpRendezvousTest, SilentServerTimesOutAndCancelAbandons) {
  answer_.silent = true;
  auto& client = platform::httpclient::Client::shared();
  // This changes the shared client. The old value is put back before the first assertion, since a
  // failed one returns early and would leave the short limit to later tests.
  client.setResponseHeaderTimeout(std::chrono::seconds(1));
  auto t0 = base::Clock::now();
  auto r = exchange(url());
  client.setResponseHeaderTimeout(std::chrono::seconds(15));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isTimeout()) << r.error().text();
  // Ten seconds lies between the lowered limit of one second and the usual fifteen, so passing
  // shows that the lowered one was used.
  EXPECT_LT(base::Clock::now() - t0, std::chrono::seconds(10));

  base::Event cancel;
  base::Thread canceller = base::spawn([&] {
    base::Event never;
    // Nobody sets this event, so the wait is a 200 ms pause that lets the exchange start before it
    // is cancelled.
    never.waitFor(std::chrono::milliseconds(200));
    cancel.set();
  }).value();
  auto u = pt::parseUrl(url());
  httpRendezvous rdv(*u, "");
  // The header limit is back at fifteen seconds, so the cancel arrives long before a timeout
  // could, and the error kind must say so.
  r = rdv.Exchange("x", &cancel);
  // The canceller refers to the local cancel event, so it is joined before an assertion can leave
  // the test.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), base::ErrorKind::canceled);
}

}  // namespace
}  // namespace wendle::client::lib
