// lossy-udp-relay TARGET [-listen IP:PORT] [-loss-up P] [-loss-down P] [-delay-ms N]
//                 [-reorder P] [-reorder-ms N] [-rcvbuf BYTES] [-seed N]
// Relays UDP between the clients that send to it and TARGET (IPv4 IP:PORT), losing a share P
// of the datagrams in each direction (up: toward TARGET), adding a delay each way, holding a
// share back longer so that later ones overtake them, and with the receive buffers given.
// Prints "LISTEN IP:PORT" once ready; on SIGINT or SIGTERM prints its counts and exits.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "testbed/lossy_udp/relay.hpp"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: lossy-udp-relay TARGET [-listen IP:PORT] [-loss-up P] [-loss-down P] "
               "[-delay-ms N] [-reorder P] [-reorder-ms N] [-rcvbuf BYTES] [-seed N]\n");
  return 2;
}

bool number(const char* text, double lo, double hi, double& out) {
  char* end = nullptr;
  out = std::strtod(text, &end);
  return end != text && *end == '\0' && out >= lo && out <= hi;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  testbed::lossy_udp::Config cfg;
  cfg.target = argv[1];
  for (int i = 2; i < argc; i += 2) {
    if (i + 1 >= argc) return usage();
    std::string flag = argv[i];
    double v = 0;
    if (flag == "-listen") {
      cfg.listen = argv[i + 1];
      continue;
    }
    bool share = flag == "-loss-up" || flag == "-loss-down" || flag == "-reorder";
    if (!number(argv[i + 1], 0, share ? 1 : 1e9, v)) return usage();
    if (flag == "-loss-up") cfg.lossUp = v;
    else if (flag == "-loss-down") cfg.lossDown = v;
    else if (flag == "-reorder") cfg.reorder = v;
    else if (flag == "-delay-ms") cfg.delayMs = static_cast<int>(v);
    else if (flag == "-reorder-ms") cfg.reorderMs = static_cast<int>(v);
    else if (flag == "-rcvbuf") cfg.rcvBuf = static_cast<int>(v);
    else if (flag == "-seed") cfg.seed = static_cast<std::uint64_t>(v);
    else return usage();
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the relay's thread inherits the mask
  auto relay = testbed::lossy_udp::Relay::start(cfg);
  if (!relay) {
    std::fprintf(stderr, "%s\n", relay.error().text().c_str());
    return 1;
  }
  std::printf("LISTEN %s\n", (*relay)->addr().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  auto c = (*relay)->counts();
  std::fprintf(stderr, "lossy-udp-relay: passed %llu lost %llu reordered %llu overflowed %llu\n",
               static_cast<unsigned long long>(c.passed), static_cast<unsigned long long>(c.lost),
               static_cast<unsigned long long>(c.reordered),
               static_cast<unsigned long long>(c.overflowed));
  return 0;
}
