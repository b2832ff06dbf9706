// The session's recovery time: a session over wendle-bridge (TCP peers, an echoing OR port)
// has a fresh peer waiting in its pool; the peer in use dies, and the time until an echo
// comes back is measured. Printed beside the echo round trip of the same session while its
// peer lives, measured in the same run. Arguments are ignored (the bench runner passes its
// own).

#include <algorithm>
#include <cstdio>
#include <vector>

#include "platform/net/tcp.hpp"
#include "testbed/kelvo/kelvo.hpp"
#include "testbed/wendle_bridge/bridge.hpp"
#include "tests/wendle/client/lib/session/helpers.hpp"
#include "wendle/client/lib/session.hpp"
#include "wendle/common/log/log.hpp"

namespace {

using namespace std::chrono_literals;
namespace lib = wendle::client::lib;

// Milliseconds until 64 bytes written now come back, or a negative value.
double echoMs(lib::WendleConn& c) {
  base::Bytes msg(64, 0x42), buf(64);
  auto t0 = base::Clock::now();
  if (!c.write(msg)) return -1;
  (void)c.setReadDeadline(base::deadlineIn(30s));
  for (std::size_t got = 0; got < msg.size();) {
    auto n = c.read(base::MutByteSpan(buf.data(), msg.size() - got));
    if (!n) return -1;
    got += *n;
  }
  return std::chrono::duration<double, std::milli>(base::Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main() {
  wendle::log::discard();
  auto orPort = testbed::kelvo::OrPort::echo();
  if (!orPort) return std::fprintf(stderr, "%s\n", orPort.error().text().c_str()), 1;
  testbed::wendle_bridge::Config cfg;
  cfg.dialOr = [addr = (*orPort)->addr().toString()] { return platform::net::dial("tcp", addr); };
  auto bridge = testbed::wendle_bridge::Bridge::start(cfg);
  if (!bridge) return std::fprintf(stderr, "%s\n", bridge.error().text().c_str()), 1;
  auto tongue = std::make_shared<lib::testing::BridgeTongue>((*bridge)->addr().text, 2);
  auto pool = lib::Peers::NewPeers(tongue);
  if (!pool) return 1;
  auto conn = lib::dialWithPeers(*pool);
  if (!conn) return std::fprintf(stderr, "%s\n", conn.error().text().c_str()), 1;

  std::vector<double> steady, recovery;
  for (int i = 0; i < 20; ++i) steady.push_back(echoMs(**conn));
  for (int i = 0; i < 10; ++i) {
    if (!(*pool)->Collect()) break;  // the fresh peer, ready before the death
    {
      std::lock_guard lk(tongue->mu);
      for (auto& p : tongue->made) {
        if (!p->Closed() && p->messages().size() > 2) {
          (void)p->close();
          break;
        }
      }
    }
    recovery.push_back(echoMs(**conn));
    echoMs(**conn);  // settle before the next round
  }
  double s = median(steady), r = median(recovery);
  std::printf("session recovery after a peer dies   median %8.2f ms (max %.2f)\n", r,
              recovery.empty() ? -1.0 : *std::max_element(recovery.begin(), recovery.end()));
  std::printf("echo round trip with a live peer     median %8.2f ms   ratio %.1f\n", s,
              s > 0 ? r / s : 0.0);
  (void)(*conn)->close();
  (*bridge)->close();
  return r < 0 ? 1 : 0;
}
