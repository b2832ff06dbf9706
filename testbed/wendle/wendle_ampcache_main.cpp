// wendle-ampcache: the testbed's AMP cache. -publisher HOST=IP:PORT (repeatable, comma
// separated) says where each publisher lives. Prints "LISTEN IP:port"; stops on SIGTERM,
// SIGINT or the end of standard input.

#include <cstdio>

#include "base/flags.hpp"
#include "testbed/wendle/amp_cache.hpp"
#include "testbed/wendle/stand_in.hpp"

using namespace testbed::wendle;

// Turns the publisher flag into a host-to-address map, hands it to the cache handler and serves
// that handler over HTTPS until told to stop. Flags and TLS material are settled first, because
// the server start reads both. Exit code 2 means bad arguments, 1 a failure in TLS setup or server
// start.
int main(int argc, char** argv) {
  prepareSignals();
  base::FlagSet fs("wendle-ampcache");
  auto* addr = fs.String("addr", "127.0.0.1:0", "listen address");
  auto* pubs = fs.String("publisher", "", "HOST=IP:PORT,... where publishers live");
  auto tls = addTlsFlags(fs);
  auto outcome = fs.parse(std::vector<std::string>(argv + 1, argv + argc));
  if (outcome == base::FlagSet::Outcome::help) return 0;
  if (outcome == base::FlagSet::Outcome::error) return 2;
  if (auto st = resolveTls(tls); !st) {
    std::fprintf(stderr, "wendle-ampcache: %s\n", st.error().text().c_str());
    return 1;
  }
  std::map<std::string, std::string> map;
  std::string_view rest = *pubs;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      std::fprintf(stderr, "wendle-ampcache: bad -publisher entry\n");
      return 2;
    }
    map[std::string(item.substr(0, eq))] = std::string(item.substr(eq + 1));
    rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
  }
  auto la = platform::net::parseTcpAddr(*addr);
  if (!la) return 2;
  auto server = HttpsServer::start(*la, *tls.cert, *tls.key, ampCacheHandler(map));
  if (!server) {
    std::fprintf(stderr, "wendle-ampcache: %s\n", server.error().text().c_str());
    return 1;
  }
  std::printf("LISTEN %s\n", (*server)->addr().toString().c_str());
  std::fflush(stdout);
  waitForStop();
  (*server)->stop();
  return 0;
}
