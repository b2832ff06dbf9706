// Relays bulk data through zarn4proxy's client side (SOCKS5 in, pass-through transport out)
// and through `socat -b 262144`, each into the same discarding sink, and prints both
// throughputs and their ratio. Arguments are ignored (the bench runner passes its own).

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/thread.hpp"
#include "platform/net/tcp.hpp"
#include "testbed/kelvo/kelvo.hpp"

namespace {

using namespace std::chrono_literals;
using namespace testbed::kelvo;
using platform::net::ConnPtr;

constexpr std::size_t kBytes = std::size_t{2} << 30;  // per run
constexpr int kRuns = 3;

// Accepts one connection at a time and reads it to the end; reports the byte count.
class Sink {
 public:
  Sink() {
    ln_ = *platform::net::listen("tcp", "127.0.0.1:0");
    thread_ = base::spawn([this] {
      auto buf = std::make_unique<std::uint8_t[]>(256 * 1024);
      for (;;) {
        auto c = ln_->accept();
        if (!c) return;
        std::size_t total = 0;
        for (;;) {
          auto n = (*c)->read(base::MutByteSpan(buf.get(), 256 * 1024));
          if (!n) break;
          total += *n;
        }
        (void)(*c)->close();
        done_.send(total);
      }
    });
  }
  ~Sink() {
    (void)ln_->close();
    thread_.join();
  }
  std::string addr() const { return ln_->addr().text; }
  std::optional<std::size_t> waitDone() {
    std::optional<std::size_t> v;
    done_.recvFor(v, 120s, {});
    return v;
  }

 private:
  platform::net::ListenerPtr ln_;
  base::Chan<std::size_t> done_{4};
  base::Thread thread_;
};

// Sends kBytes on c, half-closes, and waits for the sink to count them; MB/s or 0.
double pump(const ConnPtr& c, Sink& sink, std::size_t expectExtra) {
  std::vector<std::uint8_t> chunk(256 * 1024, 0x5a);
  auto t0 = base::Clock::now();
  for (std::size_t sent = 0; sent < kBytes; sent += chunk.size()) {
    if (!c->write(chunk)) return 0;
  }
  (void)c->closeWrite();
  auto got = sink.waitDone();
  auto secs = std::chrono::duration<double>(base::Clock::now() - t0).count();
  (void)c->close();
  if (!got || *got != kBytes + expectExtra) {
    std::fprintf(stderr, "sink got %zu bytes, wanted %zu\n", got.value_or(0), kBytes + expectExtra);
    return 0;
  }
  return static_cast<double>(kBytes) / secs / 1e6;
}

bool waitListening(const std::string& addr) {
  auto until = base::deadlineIn(5s);
  for (int i = 0; i < 500 && base::Clock::now() < until; ++i) {
    if (auto c = platform::net::dial("tcp", addr)) {
      (void)(*c)->close();
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

}  // namespace

int main() {
  Sink sink;
  std::string state = "/tmp/zarn4-bench-relay-XXXXXX";
  if (!mkdtemp(state.data())) return 1;

  auto host = Child::start({PROJECT_BINARY_DIR "/bin/zarn4proxy-passthrough", {}, clientEnv("passthrough", state)});
  if (!host) return std::fprintf(stderr, "%s\n", host.error().text().c_str()), 1;
  auto cm = (*host)->waitFor("CMETHOD passthrough");
  if (!cm || cm->args.size() < 3) return std::fprintf(stderr, "no CMETHOD line\n"), 1;
  const std::string socksAddr = cm->args[2];

  // The socat relay: a fixed free port, then wait for it to listen.
  auto probe = *platform::net::listen("tcp", "127.0.0.1:0");
  const std::string socatAddr = probe->addr().text;
  const std::string socatPort = socatAddr.substr(socatAddr.rfind(':') + 1);
  (void)probe->close();
  auto socat = Child::start({"/usr/bin/socat",
                             {"-b", "262144", "TCP-LISTEN:" + socatPort + ",bind=127.0.0.1,reuseaddr,fork",
                              "TCP:" + sink.addr()},
                             {}});
  if (!socat || !waitListening(socatAddr)) return std::fprintf(stderr, "socat did not start\n"), 1;
  (void)sink.waitDone();  // the probe connection

  double ours = 0, theirs = 0;
  for (int run = 0; run < kRuns; ++run) {
    auto s = socks5Connect(socksAddr, sink.addr(), "");
    if (!s || s->reply != 0) return std::fprintf(stderr, "SOCKS connect failed\n"), 1;
    ours = std::max(ours, pump(s->conn, sink, 8 /* the transport's greeting */));
    auto c = platform::net::dial("tcp", socatAddr);
    if (!c) return 1;
    theirs = std::max(theirs, pump(*c, sink, 0));
  }
  std::printf("relay: zarn4proxy client side (pass-through) %.0f MB/s, socat -b 262144 %.0f MB/s, ratio %.2f\n",
              ours, theirs, theirs > 0 ? ours / theirs : 0.0);
  std::printf("       best of %d runs of %zu MiB each, one connection, loopback\n", kRuns, kBytes >> 20);
  (void)(*host)->signal(SIGTERM);
  (void)(*host)->wait(5s);
  std::filesystem::remove_all(state);
  return ours > 0 && theirs > 0 ? 0 : 1;
}
