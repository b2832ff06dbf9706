#include "testbed/wendle/world.hpp"

#include <sched.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>

#include "base/thread.hpp"
#include "platform/httpclient/httpclient.hpp"
#include "testbed/kelvo/checks.hpp"

namespace testbed::wendle {

using kelvo::operator+;

using namespace std::chrono_literals;

namespace {

// argv[0] must be a full path or findable by the child starter; a non-zero exit becomes an error
// carrying the tool's standard error text. Each command gets 10 seconds.
base::Status run(const std::vector<std::string>& argv) {
  auto c = TRY(kelvo::Child::start({.program = argv[0],
                                    .args = std::vector<std::string>(argv.begin() + 1, argv.end()),
                                    .env = {{"PATH", "/usr/sbin:/usr/bin:/bin"}}}));
  auto st = TRY(c->wait(10s));
  if (st.code != 0) return base::fail(argv[0] + " failed: " + c->stderrText());
  return {};
}

// The programs listen on port 0 by default, so the printed line is how their real port is learned.
// It also shows that the program is up.
base::Result<std::string> listenAddr(kelvo::Child& c) {
  auto l = TRY(c.waitFor("LISTEN", 20s));
  if (l.args.empty()) return base::fail("no address in " + l.raw);
  return l.args[0];
}

std::string portOf(const std::string& addr) { return addr.substr(addr.rfind(':') + 1); }

}  // namespace

bool echoSession(const std::string& socksAddr, std::size_t n, std::uint64_t seed) {
  auto s = kelvo::socks5Connect(socksAddr, "0.0.0.3:1", "", 30s);
  if (!s || s->reply != 0) return false;
  (void)s->conn->setDeadline(base::deadlineIn(120s));
  base::Result<platform::crypto::Digest32> got = base::fail("not read");
  auto reader = base::spawn([&] { got = kelvo::recvStream(*s->conn, n); });
  if (!reader) {
    (void)s->conn->close();
    return false;
  }
  auto sent = kelvo::sendStream(*s->conn, seed, n);
  if (!sent) (void)s->conn->close();  // the reader would wait for bytes that never left
  reader->join();
  (void)s->conn->close();
  return sent && got && *sent == *got;
}

base::Status enterPrivateNetwork() {
  // If a later step fails the process is already in the new namespace and stays there, with the
  // setup half done.
  if (::unshare(CLONE_NEWNET) != 0) return base::fail(base::Error::os(errno, "unshare"));
  const std::string ip = "/usr/sbin/ip";
  // A new network namespace starts with loopback down, and the programs talk to each other over
  // it.
  TRY(run({ip, "link", "set", "lo", "up"}));
  TRY(run({ip, "link", "add", "wv0", "type", "veth", "peer", "name", "wv1"}));
  TRY(run({ip, "addr", "add", "198.18.0.1/24", "dev", "wv0"}));
  TRY(run({ip, "addr", "add", "198.18.0.2/24", "dev", "wv1"}));
  TRY(run({ip, "link", "set", "wv0", "up"}));
  TRY(run({ip, "link", "set", "wv1", "up"}));
  return {};
}

World::~World() {
  // Clients and proxies first, then what they talk to. A proxy that runs a browser takes it
  // down on SIGTERM.
  for (auto& p : proxies_) (void)p->signal(SIGTERM);
  // Waiting starts after every proxy has been signalled, so they shut down side by side and not
  // one after another.
  for (auto& p : proxies_) (void)p->wait(5s);
  proxies_.clear();
  front_.reset();
  ampcache_.reset();
  broker_.reset();
  bridge_.reset();
  orport_.reset();
}

// Creates the directory when missing and reuses it otherwise; a failure to create it throws.
std::string World::sub(const std::string& name) const {
  std::string p = dir_ + "/" + name;
  std::filesystem::create_directories(p);
  return p;
}

// The CA path is empty until start() has made the certificates.
kelvo::Env World::baseEnv() const {
  return {{"PATH", "/usr/sbin:/usr/bin:/bin"}, {"SSL_CERT_FILE", pki_.caFile}};
}

// Uses the name localhost, one of the names the test certificate is made for, with the port the
// broker printed.
std::string World::brokerURL() const { return "https://localhost:" + portOf(brokerAddr_); }
std::string World::ampCacheURL() const { return "https://localhost:" + portOf(ampcacheAddr_) + "/"; }

base::Status World::start(int nproxies) {
  // The cache is reached under its host name with the publisher prefix of broker.test.
  pki_ = TRY(TestPki::make(sub("pki"), {"localhost", "127.0.0.1", "broker-test.localhost"}));
  // The test's own requests (broker modes, stats) trust the test CA too.
  ::setenv("SSL_CERT_FILE", pki_.caFile.c_str(), 1);
  // Started before the bridge, which takes this address on its command line.
  orport_ = TRY(kelvo::OrPort::echo());
  bridge_ = TRY(kelvo::Child::start({.program = bin_ + "/wendle-bridge",
                                     .args = {"--listen", "127.0.0.1:0", "--or",
                                              orport_->addr().toString()},
                                     .env = baseEnv()}));
  bridgeAddr_ = TRY(listenAddr(*bridge_));
  broker_ = TRY(kelvo::Child::start({.program = bin_ + "/wendle-broker",
                                     .args = {"-cert", pki_.certFile, "-key", pki_.keyFile},
                                     .env = baseEnv()}));
  brokerAddr_ = TRY(listenAddr(*broker_));
  for (int i = 0; i < nproxies; ++i) TRY(addProxy());
  return {};
}

base::Status World::addProxy(std::vector<std::string> extraArgs) {
  std::vector<std::string> args = {"-broker", brokerURL(), "-bridge", bridgeAddr_};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  auto p = TRY(kelvo::Child::start({.program = bin_ + "/wendle-proxy",
                                    .args = std::move(args),
                                    .env = baseEnv()}));
  // The proxy is added to the list only once it has reported READY, so proxies() does not count
  // one that failed to start.
  TRY(p->waitFor("READY", 20s));
  proxies_.push_back(std::move(p));
  return {};
}

void World::killProxy(std::size_t i, int sig) {
  if (i >= proxies_.size()) return;
  (void)proxies_[i]->signal(sig);
  (void)proxies_[i]->wait(10s);
  proxies_.erase(proxies_.begin() + static_cast<long>(i));
}

base::Status World::addBrowserProxy() {
  auto p = TRY(kelvo::Child::start({.program = bin_ + "/wendle-browserproxy",
                                    .args = {"-broker", brokerURL(), "-bridge", bridgeAddr_},
                                    .env = baseEnv() + kelvo::Env{{"HOME", sub("browser-home")}}}));
  // The address itself is not needed; the line serves as the sign that the page server is up and
  // the browser has been forked. The page may not have polled the broker yet.
  TRY(listenAddr(*p));
  proxies_.push_back(std::move(p));
  return {};
}

base::Status World::startAmpCache() {
  ampcache_ = TRY(kelvo::Child::start(
      {.program = bin_ + "/wendle-ampcache",
       .args = {"-cert", pki_.certFile, "-key", pki_.keyFile, "-publisher",
                "broker.test=" + brokerAddr_},
       .env = baseEnv()}));
  ampcacheAddr_ = TRY(listenAddr(*ampcache_));
  return {};
}

base::Status World::startFront() {
  front_ = TRY(NginxFront::start(sub("front"), pki_.certFile, pki_.keyFile,
                                 {{"broker.test", brokerAddr_}}));
  return {};
}

base::Status World::brokerMode(const std::string& mode) {
  auto r = TRY(platform::httpclient::Client::shared().roundTrip(
      {.method = "POST", .url = brokerURL() + "/debug/mode", .body = mode, .bodyLimit = 4096}));
  if (r.status != 200) return base::fail("broker mode: " + r.statusText);
  return {};
}

base::Result<std::string> World::brokerStats() {
  auto r = TRY(platform::httpclient::Client::shared().roundTrip(
      {.url = brokerURL() + "/debug/stats", .bodyLimit = 4096}));
  return r.body;
}

// The World keeps no pointer to the client, so the caller has to end it before the World goes.
// Clients of one World share the client-state directory.
base::Result<std::unique_ptr<kelvo::Child>> World::startClient(std::vector<std::string> args,
                                                               kelvo::Env extra) {
  kelvo::Env env = kelvo::clientEnv("wendle", sub("client-state")) + baseEnv() + extra;
  return kelvo::Child::start({.program = bin_ + "/wendle-client", .args = std::move(args),
                              .env = env});
}

}  // namespace testbed::wendle
