// wendle-bench: the whole wendle client stack end to end, in a private network namespace.
//   throughput: bulk bytes both ways through one of our volunteer proxies, through the
//     browser proxy, and through the same session (KCP and the multiplexer) over plain TCP
//     peers to the bridge, in one run;
//   recovery: from the death of the proxy in use to bytes flowing again;
//   footprint: resident memory and threads of wendle-client idle, with one and with -conns
//     SOCKS connections carried at once.
// Prints key=value lines for bench/scripts/wendle.sh.

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "base/flags.hpp"
#include "base/thread.hpp"
#include "platform/net/tcp.hpp"
#include "bench/wendle_e2e/fatal.hpp"
#include "testbed/kelvo/checks.hpp"
#include "testbed/wendle/world.hpp"
#include "wendle/client/lib/transport.hpp"
#include "wendle/common/log/log.hpp"

namespace kelvo = testbed::kelvo;
namespace tw = testbed::wendle;
using namespace std::chrono_literals;
using bench::die;
using bench::must;

namespace {


// n bytes each way over c to the echoing OR port; MB/s of the slower direction.
double bulk(platform::net::Conn& c, std::size_t n) {
  (void)c.setDeadline(base::deadlineIn(300s));
  auto t0 = base::Clock::now();
  base::Result<platform::crypto::Digest32> got = base::fail("not read");
  auto reader = must(base::spawn([&] { got = kelvo::recvStream(c, n); }), "thread");
  auto sent = kelvo::sendStream(c, 1, n);
  reader.join();
  if (!sent || !got || *sent != *got) die("bulk transfer failed or differed");
  double secs = std::chrono::duration<double>(base::Clock::now() - t0).count();
  return static_cast<double>(n) / 1e6 / secs;
}

platform::net::ConnPtr socks(kelvo::Child& client) {
  auto cm = must(client.waitFor("CMETHOD wendle", 20s), "CMETHOD");
  auto s = must(kelvo::socks5Connect(cm.args[2], "0.0.0.3:1", "", 30s), "SOCKS");
  if (s.reply != 0) die("SOCKS refused");
  return s.conn;
}

double viaClient(tw::World& w, std::size_t n) {
  auto client = must(w.startClient({"-url", w.brokerURL() + "/"}), "client");
  auto c = socks(*client);
  double r = bulk(*c, n);
  (void)c->close();
  return r;
}

// A peer that is a plain TCP connection to the bridge: the session without WebRTC.
class TcpWendle : public ::wendle::client::lib::Wendle {
 public:
  explicit TcpWendle(platform::net::ConnPtr c) : c_(std::move(c)) {}
  base::Result<std::size_t> read(base::MutByteSpan b) override { return c_->read(b); }
  base::Status write(base::ByteSpan b) override { return c_->write(b); }
  base::Status close() override {
    closed_.set();
    return c_->close();
  }
  platform::net::Addr localAddr() const override { return c_->localAddr(); }
  platform::net::Addr remoteAddr() const override { return c_->remoteAddr(); }
  base::Status setReadDeadline(base::Deadline d) override { return c_->setReadDeadline(d); }
  base::Status setWriteDeadline(base::Deadline d) override { return c_->setWriteDeadline(d); }
  bool Closed() const override { return closed_.isSet(); }
  void setBytesLogger(std::shared_ptr<::wendle::client::lib::bytesLogger>) override {}

 private:
  platform::net::ConnPtr c_;
  base::Event closed_;
};

class TcpTongue : public ::wendle::client::lib::Tongue {
 public:
  explicit TcpTongue(std::string bridge) : bridge_(std::move(bridge)) {}
  base::Result<::wendle::client::lib::WendlePtr> Catch(base::Event*) override {
    auto c = TRY(platform::net::dial("tcp", bridge_, base::deadlineIn(5s)));
    return ::wendle::client::lib::WendlePtr(std::make_shared<TcpWendle>(c));
  }
  int GetMax() const override { return 1; }

 private:
  std::string bridge_;
};

// Seconds from t0, when the proxy under c was told to end, until a byte written to c once its
// process is gone comes back; every earlier byte was answered, so the answer came another way.
double untilFlowing(platform::net::Conn& c, base::Deadline t0) {
  std::uint8_t b = 'p';
  for (;;) {
    must(c.write(base::ByteSpan(&b, 1)), "ping");
    (void)c.setReadDeadline(base::deadlineIn(200ms));
    auto r = c.read(base::MutByteSpan(&b, 1));
    double t = std::chrono::duration<double>(base::Clock::now() - t0).count();
    if (r) return t;
    if (!r && !r.error().isTimeout()) die("stream failed after the proxy ended: " + r.error().text());
    if (t > 90) die("no recovery within 90 s");
  }
}

struct Footprint {
  long rssKiB = 0;
  std::size_t threads = 0;
};
Footprint footprint(pid_t pid) {
  Footprint f;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) f.rssKiB = std::atol(line.c_str() + 6);
  }
  f.threads = kelvo::threadCount(pid);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  base::FlagSet fs("wendle-bench");
  auto* binDir = fs.String("bin", "build/bin", "directory of the programs");
  auto* mib = fs.Int("mib", 32, "MiB each way per throughput run");
  auto* browser = fs.Bool("browser", true, "also measure through headless chromium");
  auto* conns = fs.Int("conns", 100, "SOCKS connections carried at once for the footprint");
  auto* onlyFootprint = fs.Bool("footprint-only", false, "measure only the footprint");
  if (fs.parse(std::vector<std::string>(argv + 1, argv + argc)) != base::FlagSet::Outcome::ok) {
    return 2;
  }
  ::wendle::log::discard();
  must(tw::enterPrivateNetwork(), "network namespace");
  char tmpl[] = "/tmp/wendle-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::size_t n = static_cast<std::size_t>(*mib) << 20;
  {
    tw::World w(*binDir, dir);
    must(w.start(1), "world");

    double tcp = 0;
    if (!*onlyFootprint) {
      double proxy = viaClient(w, n);
      // The same session over TCP peers, in this process.
      auto tongue = std::make_shared<TcpTongue>(w.bridgeAddr());
      auto conn = must(::wendle::client::lib::DialWith(tongue), "session over TCP");
      tcp = bulk(*conn, n);
      (void)conn->close();
      std::printf("throughput mib=%ld proxy_mbps=%.1f session_tcp_mbps=%.1f ratio_proxy_tcp=%.2f\n",
                  *mib, proxy, tcp, proxy / tcp);
      std::fflush(stdout);

      // Recovery: a second proxy joins once the first carries the stream; the first dies.
      auto client = must(w.startClient({"-url", w.brokerURL() + "/", "-max", "2"}), "client");
      auto c = socks(*client);
      (void)c->setDeadline(base::deadlineIn(120s));
      std::uint8_t b = 'p';
      must(c->write(base::ByteSpan(&b, 1)), "ping");
      must(c->read(base::MutByteSpan(&b, 1)), "pong");
      must(w.addProxy(), "second proxy");
      base::Event().waitFor(12s);  // the connect loop collects the second peer within 10 s
      auto t0 = base::Clock::now();
      w.killProxy(0);
      std::printf("recovery seconds=%.1f\n", untilFlowing(*c, t0));
      std::fflush(stdout);
      (void)c->close();
      client.reset();

      // With one peer allowed, the proxy in use closes its peers (SIGTERM), or vanishes
      // (SIGKILL: its peer falls silent); either way the replacement is collected only once
      // the client has noticed.
      for (auto [sig, name] : {std::pair{SIGTERM, "closed"}, std::pair{SIGKILL, "killed"}}) {
        client = must(w.startClient({"-url", w.brokerURL() + "/", "-max", "1"}), "client");
        c = socks(*client);
        (void)c->setDeadline(base::deadlineIn(120s));
        must(c->write(base::ByteSpan(&b, 1)), "ping");
        must(c->read(base::MutByteSpan(&b, 1)), "pong");
        must(w.addProxy(), "second proxy");
        t0 = base::Clock::now();
        w.killProxy(0, sig);
        std::printf("recovery_%s_max1 seconds=%.2f\n", name, untilFlowing(*c, t0));
        std::fflush(stdout);
        (void)c->close();
        client.reset();
      }
    }

    // Footprint: idle, then with one and with many SOCKS connections carrying a little each.
    // Proxies with room for all of them, so that every connection is carried at once.
    for (int i = 0; i < 4; ++i) must(w.addProxy({"-capacity", std::to_string(*conns / 4 + 2)}), "proxy");
    auto fc = must(w.startClient({"-url", w.brokerURL() + "/"}), "client");
    auto cm = must(fc->waitFor("CMETHOD wendle", 20s), "CMETHOD");
    base::Event().waitFor(1s);
    Footprint idle = footprint(fc->pid());
    std::vector<platform::net::ConnPtr> open;
    auto carry = [&](std::size_t upTo) {
      // All are opened before any carries bytes, so that their peers are made side by side.
      std::size_t from = open.size();
      while (open.size() < upTo) {
        auto s = must(kelvo::socks5Connect(cm.args[2], "0.0.0.3:1", "", 30s), "SOCKS");
        (void)s.conn->setDeadline(base::deadlineIn(300s));
        open.push_back(s.conn);
      }
      for (std::size_t i = from; i < open.size(); ++i) bulk(*open[i], 64 << 10);
      base::Event().waitFor(2s);  // the making of peers leaves its short-lived threads
    };
    carry(1);
    Footprint one = footprint(fc->pid());
    carry(static_cast<std::size_t>(*conns));
    Footprint busy = footprint(fc->pid());
    std::printf("footprint idle_rss_kib=%ld idle_threads=%zu threads_1=%zu conns=%ld rss_kib=%ld "
                "threads=%zu rss_per_conn_kib=%ld threads_per_conn=%.2f\n",
                idle.rssKiB, idle.threads, one.threads, *conns, busy.rssKiB, busy.threads,
                (busy.rssKiB - idle.rssKiB) / *conns,
                static_cast<double>(busy.threads - one.threads) / static_cast<double>(*conns - 1));
    std::fflush(stdout);
    for (auto& s : open) (void)s->close();
    fc.reset();

    if (*browser && !*onlyFootprint) {
      w.killProxy(0);
      must(w.addBrowserProxy(), "browser proxy");
      double br = viaClient(w, n);
      std::printf("throughput browser_mbps=%.1f ratio_browser_tcp=%.2f\n", br, br / tcp);
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
