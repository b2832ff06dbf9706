// wendle-proxy: the testbed's volunteer proxy on our WebRTC stack. Polls the broker for client
// offers, answers them, relays each data channel to the bridge, or misbehaves as -mode says.
// Prints "READY" once polling; stops on SIGTERM, SIGINT or the end of standard input.

#include <cstdio>

#include "base/flags.hpp"
#include "testbed/wendle/proxy.hpp"
#include "testbed/wendle/stand_in.hpp"

using namespace testbed::wendle;

namespace {
std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < s.size()) {
    auto c = s.find(',', at);
    if (c == std::string::npos) c = s.size();
    if (c > at) out.push_back(s.substr(at, c - at));
    at = c + 1;
  }
  return out;
}
}  // namespace

int main(int argc, char** argv) {
  prepareSignals();
  base::FlagSet fs("wendle-proxy");
  auto* broker = fs.String("broker", "", "base URL of the testbed broker (https://host:port)");
  auto* bridge = fs.String("bridge", "", "IP:port of the bridge's proxy listener");
  auto* ice = fs.String("ice", "", "comma-separated ICE server URLs");
  auto* local = fs.String("local-addresses", "", "comma-separated IPs to gather candidates on");
  auto* capacity = fs.Int("capacity", 10, "clients served at once");
  auto* junk = fs.Bool("junk", false, "send clients random bytes instead of the bridge's (-mode junk)");
  auto* mode = fs.String("mode", "none",
                         "how to misbehave: none, junk, bigprefix, oversize, padding, tiny, "
                         "blackhole, withhold, forge, replay, duplicate, noread");
  auto outcome = fs.parse(std::vector<std::string>(argv + 1, argv + argc));
  if (outcome == base::FlagSet::Outcome::help) return 0;
  if (outcome == base::FlagSet::Outcome::error) return 2;
  auto mis = misbehaviourNamed(*junk ? "junk" : *mode);
  if (!mis) {
    std::fprintf(stderr, "wendle-proxy: no such mode %s\n", mode->c_str());
    return 2;
  }
  if (broker->empty() || bridge->empty()) {
    std::fprintf(stderr, "wendle-proxy: need -broker and -bridge\n");
    return 2;
  }
  VolunteerProxy proxy({.broker = *broker,
                        .bridge = *bridge,
                        .iceServers = splitList(*ice),
                        .localAddresses = splitList(*local),
                        .capacity = static_cast<int>(*capacity),
                        .misbehaviour = *mis});
  proxy.start();
  std::printf("READY\n");
  std::fflush(stdout);
  waitForStop();
  proxy.stop();
  return 0;
}
