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
#include "bench/common/sink.hpp"
#include "platform/net/tcp.hpp"
#include "testbed/kelvo/kelvo.hpp"

namespace {

using namespace std::chrono_literals;
using namespace testbed::kelvo;
using platform::net::ConnPtr;

constexpr std::size_t kBytes = std::size_t{2} << 30;  // per run
constexpr int kRuns = 3;

using bench::Sink;

double pump(const ConnPtr& c, Sink& sink, std::size_t extra) {
  return bench::pump(c, sink, kBytes, extra);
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
                              "TCP:" + sink.text()},
                             {}});
  if (!socat || !waitListening(socatAddr)) return std::fprintf(stderr, "socat did not start\n"), 1;
  (void)sink.waitDone(120s);  // the probe connection

  double ours = 0, theirs = 0;
  for (int run = 0; run < kRuns; ++run) {
    auto s = socks5Connect(socksAddr, sink.text(), "");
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
