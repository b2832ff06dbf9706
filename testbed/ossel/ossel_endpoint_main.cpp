// ossel-endpoint --forward IP:PORT [--max-response BYTES] [--idle SECONDS] [--answer503 N]
//                [--cdn DIR] [--quiet]
// Answers ossel_lite polls on a loopback port and relays each session to the forward address
// (an OR port). Prints "LISTEN IP:PORT" once ready; with --cdn also starts the nginx CDN
// stand-in with a fresh test CA in DIR and prints "CDN H2PORT HTTP1PORT CA-FILE". Then one
// "REQUEST ..." line per answered request unless --quiet. Runs until killed or stdin closes.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/thread.hpp"
#include "testbed/ossel/cdn.hpp"
#include "testbed/ossel/endpoint.hpp"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: ossel-endpoint --forward IP:PORT [--max-response BYTES] [--idle SECONDS] "
               "[--answer503 N] [--cdn DIR] [--quiet]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  testbed::ossel::EndpointOptions opts;
  std::string forward, cdnDir;
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--forward" && (v = value())) {
      forward = v;
    } else if (a == "--max-response" && (v = value())) {
      opts.maxResponse = std::strtoull(v, nullptr, 10);
    } else if (a == "--idle" && (v = value())) {
      opts.idleTimeout = std::chrono::seconds(std::atoi(v));
    } else if (a == "--answer503" && (v = value())) {
      opts.answer503 = std::atoi(v);
    } else if (a == "--cdn" && (v = value())) {
      cdnDir = v;
    } else if (a == "--quiet") {
      quiet = true;
    } else {
      return usage();
    }
  }
  auto orport = platform::net::parseTcpAddr(forward);
  if (!orport || opts.maxResponse == 0) return usage();
  opts.orport = *orport;
  auto ep = testbed::ossel::Endpoint::start(opts);
  if (!ep) {
    std::fprintf(stderr, "ossel-endpoint: %s\n", ep.error().text().c_str());
    return 1;
  }
  std::printf("LISTEN %s\n", (*ep)->addr().toString().c_str());
  std::fflush(stdout);
  std::unique_ptr<testbed::ossel::Cdn> cdn;
  if (!cdnDir.empty()) {
    auto pki = testbed::ossel::TestPki::make(
        cdnDir, {testbed::ossel::kFrontName, testbed::ossel::kEndpointName});
    if (!pki) {
      std::fprintf(stderr, "ossel-endpoint: %s\n", pki.error().text().c_str());
      return 1;
    }
    auto c = testbed::ossel::Cdn::start(cdnDir, (*ep)->addr(), *pki);
    if (!c) {
      std::fprintf(stderr, "ossel-endpoint: %s\n", c.error().text().c_str());
      return 1;
    }
    cdn = std::move(*c);
    std::printf("CDN %u %u %s\n", cdn->h2Port(), cdn->http1Port(), pki->caCert.c_str());
    std::fflush(stdout);
  }
  // Closing stdin ends the program, so that the CDN is stopped with it.
  base::Event done;
  base::Thread watcher = base::spawn([&] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    done.set();
  }).value();
  auto origin = base::Clock::now();
  std::size_t shown = 0;
  while (!done.waitFor(std::chrono::milliseconds(50))) {
    if (quiet) continue;
    auto recs = (*ep)->records();
    for (; shown < recs.size(); ++shown) {
      std::printf("%s\n", testbed::ossel::Endpoint::describe(recs[shown], origin).c_str());
    }
    std::fflush(stdout);
  }
  cdn.reset();
  ep->reset();
  std::_Exit(0);
}
