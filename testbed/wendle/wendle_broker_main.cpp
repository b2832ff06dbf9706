// wendle-broker: the testbed's broker. Prints "LISTEN IP:port" on standard output once it
// accepts connections; stops on SIGTERM, SIGINT or the end of standard input.

#include <cstdio>

#include "base/flags.hpp"
#include "testbed/wendle/broker.hpp"
#include "testbed/wendle/https_server.hpp"
#include "testbed/wendle/stand_in.hpp"

using namespace testbed::wendle;

// Runs one Broker behind an HTTPS server: flags choose its starting mode and answer wait, and
// requests reach it through a callback. It reports the address it got, then blocks until asked to
// stop. Exit code 2 means bad arguments, 1 a failure in TLS setup or server start.
int main(int argc, char** argv) {
  prepareSignals();
  base::FlagSet fs("wendle-broker");
  auto* addr = fs.String("addr", "127.0.0.1:0", "listen address");
  auto* mode = fs.String("mode", "normal",
                         "normal, \"error TEXT\", \"status CODE\", redirect, oversize, silent, garbage");
  auto* answerWait = fs.Int("answer-wait", 10, "seconds a client waits for a proxy's answer");
  auto tls = addTlsFlags(fs);
  auto outcome = fs.parse(std::vector<std::string>(argv + 1, argv + argc));
  if (outcome == base::FlagSet::Outcome::help) return 0;
  if (outcome == base::FlagSet::Outcome::error) return 2;
  if (auto st = resolveTls(tls); !st) {
    std::fprintf(stderr, "wendle-broker: %s\n", st.error().text().c_str());
    return 1;
  }
  auto la = platform::net::parseTcpAddr(*addr);
  if (!la) {
    std::fprintf(stderr, "wendle-broker: %s\n", la.error().text().c_str());
    return 2;
  }
  // The request callback holds this object by reference, so it is declared before the server and
  // destroyed after it.
  Broker broker(Broker::Options{.answerWait = std::chrono::seconds(*answerWait)});
  // Set before the server starts, so that the first request already meets the chosen mode.
  broker.setMode(*mode);
  auto server = HttpsServer::start(*la, *tls.cert, *tls.key,
                                   [&](const HttpRequest& r) { return broker.handle(r); });
  if (!server) {
    std::fprintf(stderr, "wendle-broker: %s\n", server.error().text().c_str());
    return 1;
  }
  std::printf("LISTEN %s\n", (*server)->addr().toString().c_str());
  // Standard output to a pipe is block buffered; without the flush a parent waiting for this line
  // would not see it.
  std::fflush(stdout);
  waitForStop();
  broker.stop();
  (*server)->stop();
  return 0;
}
