// ossel_lite through the built program, beside the pass-through transport measured in the
// same run: bulk throughput (echoed, both directions at once) through the nginx CDN stand-in
// and the polling endpoint, and the round-trip time of a small message right after traffic
// and after the idle back-off.

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "base/flags.hpp"
#include "base/thread.hpp"
#include "platform/net/tcp.hpp"
#include "testbed/kelvo/checks.hpp"
#include "testbed/kelvo/kelvo.hpp"
#include "testbed/ossel/cdn.hpp"
#include "testbed/ossel/endpoint.hpp"

using namespace testbed::kelvo;
using namespace std::chrono_literals;
using platform::net::ConnPtr;

namespace {

// Flushes each line so that progress shows at once even when stdout is a pipe or a file, where it
// would otherwise sit in the buffer.
void say(const std::string& s) {
  std::fputs((s + "\n").c_str(), stdout);
  std::fflush(stdout);
}

double seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp writes the final name into its argument, so this must be a writable array and not a
    // pointer to a literal.
    char t[] = "/tmp/ossel-bench-XXXXXX";
    if (mkdtemp(t)) path = t;
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// Starts a client and returns the address of its SOCKS listener. The process goes into c, which
// the caller owns and must keep for as long as it uses that address.
base::Result<std::string> startClient(std::unique_ptr<Child>& c, const std::string& program,
                                      const std::string& method, const std::string& state,
                                      const Env& extra = {}) {
  c = TRY(Child::start({.program = program, .env = clientEnv(method, state) + extra}));
  auto cm = TRY(c->waitFor("CMETHOD " + method));
  TRY(c->waitFor("CMETHODS DONE"));
  return cm.args.at(2);
}

// MiB/s each way: n bytes sent and the same n echoed back at once.
base::Result<double> echoBulk(const std::string& socks, const std::string& target,
                              const std::string& args, std::size_t n) {
  auto s = TRY(socks5Connect(socks, target, args));
  if (s.reply != 0) return base::fail(fmt::format("SOCKS reply {}", s.reply));
  auto start = base::Clock::now();
  // Written by the sending thread and read only after the join, so it needs no lock. Left empty,
  // it means that sending failed.
  std::optional<platform::crypto::Digest32> up;
  // Sending has to overlap with receiving: the echo comes back while data still goes out, and if
  // nobody read it, the buffers on the way would fill and stall both directions.
  base::Thread w = base::spawn([&] {
    if (auto d = sendStream(*s.conn, 3, n)) up = *d;
  }).value();
  auto down = recvStream(*s.conn, n);
  w.join();
  (void)s.conn->close();
  if (!down) return base::fail("receiving: " + down.error().text());
  if (!up) return base::fail("sending failed");
  // Comparing the digests of both directions makes a damaged or reordered echo a failure, not a
  // fast result.
  if (*up != *down) return base::fail("the echo differs from what was sent");
  // Counts n once although it travels both ways: 64 MiB out and back in 2 s is 32 MiB/s. The clock
  // starts after the SOCKS connect, so setting up the connection is left out.
  return static_cast<double>(n) / (1 << 20) / seconds(base::Clock::now() - start);
}

// Milliseconds for 16 bytes out and back on c.
base::Result<double> roundTrip(platform::net::Conn& c) {
  base::Bytes msg(16, 0x5a), back(16);
  auto start = base::Clock::now();
  TRY(c.write(msg));
  // The 16 bytes may arrive in pieces, so the trip ends only when all of them are back.
  TRY(platform::net::readFull(c, back));
  return seconds(base::Clock::now() - start) * 1000;
}

}  // namespace

int main(int argc, char** argv) {
  base::FlagSet flags("ossel-bench");
  auto* binDir = flags.String("bin", "", "directory holding zarn4proxy (required)");
  auto* mib = flags.Int("mib", 64, "MiB each way per transfer");
  auto* rounds = flags.Int("rounds", 3, "transfers per configuration; the best counts");
  auto* idle = flags.Int("idle", 20, "seconds of idling before the backed-off round trip");
  auto* utls = flags.String("utls", "hellochrome_83", "fingerprint for the h2 and HTTP/1.1 runs; none to skip");
  switch (flags.parse(std::vector<std::string>(argv + 1, argv + argc))) {
    case base::FlagSet::Outcome::help: return 0;
    case base::FlagSet::Outcome::error: return 2;
    case base::FlagSet::Outcome::ok: break;
  }
  // The comma operator prints the message and then returns the number after it; the setup checks
  // below use the same form with 1.
  if (binDir->empty() || *mib <= 0 || *rounds <= 0) return say("bad flags; see -help"), 2;
  // Declared before the servers and child processes, so it is destroyed after them and the
  // directory goes last.
  TempDir dir;
  // The chain is built from the far end, since each part needs the address of the one behind it:
  // echo port, then polling endpoint, then CDN, then the client.
  auto orport = OrPort::echo();
  if (!orport) return say(orport.error().text()), 1;
  testbed::ossel::EndpointOptions eo;
  eo.orport = (*orport)->addr();
  auto ep = testbed::ossel::Endpoint::start(eo);
  if (!ep) return say(ep.error().text()), 1;
  auto pki = testbed::ossel::TestPki::make(dir.path + "/pki", {testbed::ossel::kFrontName});
  if (!pki) return say(pki.error().text()), 1;
  auto cdn = testbed::ossel::Cdn::start(dir.path + "/cdn", (*ep)->addr(), *pki);
  if (!cdn) return say(cdn.error().text()), 1;

  std::unique_ptr<Child> ossel, pass, passServer;
  // The CDN's certificate comes from the test PKI made above, so this client is given that CA
  // through its environment.
  auto osselSocks = startClient(ossel, *binDir + "/zarn4proxy", "ossel_lite", dir.path + "/oc",
                                {{"SSL_CERT_FILE", pki->caCert}});
  if (!osselSocks) return say(osselSocks.error().text()), 1;
  auto passSocks = startClient(pass, *binDir + "/zarn4proxy-passthrough", "passthrough", dir.path + "/pc");
  if (!passSocks) return say(passSocks.error().text()), 1;
  // The pass-through bridge in front of the same echo port.
  auto ps = Child::start({.program = *binDir + "/zarn4proxy-passthrough",
                          .env = serverEnv("passthrough", "passthrough-127.0.0.1:0", dir.path + "/ps",
                                           (*orport)->addr())});
  if (!ps) return say(ps.error().text()), 1;
  passServer = std::move(*ps);
  auto sm = passServer->waitFor("SMETHOD passthrough");
  if (!sm) return say(sm.error().text()), 1;
  const std::string passBridge = sm->args.at(1);

  const std::string h2 = std::to_string((*cdn)->h2Port()), h1 = std::to_string((*cdn)->http1Port());
  const std::string front = testbed::ossel::kFrontName;
  struct Config {
    std::string name, args;
  };
  std::vector<Config> configs;
  if (*utls != "none") {
    configs.push_back({"h2 (" + *utls + ")", "url=https://" + front + ":" + h2 + "/b;utls=" + *utls});
    configs.push_back({"HTTP/1.1 (" + *utls + ")", "url=https://" + front + ":" + h1 + "/b;utls=" + *utls});
  }
  // Has to stay last: the latency part below takes configs.back(), which exists even when -utls is
  // none.
  configs.push_back({"HTTP/1.1 (utls=none)", "url=https://" + front + ":" + h2 + "/b;utls=none"});

  const std::size_t n = static_cast<std::size_t>(*mib) << 20;
  double bestPass = 0;
  for (int r = 0; r < *rounds; ++r) {
    // Failed rounds are skipped, so the best of the remaining ones is the yardstick for all the
    // ratios below.
    if (auto p = echoBulk(*passSocks, passBridge, "", n)) bestPass = std::max(bestPass, *p);
  }
  say(fmt::format("ossel_lite bulk, {} MiB echoed (each way at once), best of {}; pass-through relay {:.0f} MiB/s",
                  *mib, *rounds, bestPass));
  for (const auto& c : configs) {
    double best = 0;
    std::string err;
    for (int r = 0; r < *rounds; ++r) {
      // The SOCKS target is the same for every configuration; only c.args, with its URL and
      // fingerprint, changes the way taken.
      auto m = echoBulk(*osselSocks, "127.0.0.1:9", c.args, n);
      if (m) {
        best = std::max(best, *m);
      } else {
        err = m.error().text();
      }
    }
    // One good round is enough. The configuration is reported as failed only if none succeeded,
    // with the error of the latest round.
    if (best == 0) {
      say(fmt::format("  {:<28} failed: {}", c.name, err));
      continue;
    }
    // For example, 40 MiB/s beside a relay at 800 prints 0.050x.
    say(fmt::format("  {:<28} {:6.1f} MiB/s each way, {:.3f}x the pass-through relay", c.name, best,
                    best / bestPass));
  }

  // Latency: the pass-through relay, then ossel_lite right after traffic and after idling.
  auto passConn = socks5Connect(*passSocks, passBridge, "");
  auto osselConn = socks5Connect(*osselSocks, "127.0.0.1:9", configs.back().args);
  if (!passConn || !osselConn || passConn->reply || osselConn->reply) return say("latency setup failed"), 1;
  // Start values far above any real round trip, so the first success replaces them.
  double passRtt = 1e9, busyRtt = 1e9;
  // The smallest of 20 trips filters out scheduling delays, and the steady exchange keeps the
  // connection from going idle between them.
  for (int i = 0; i < 20; ++i) {
    if (auto t = roundTrip(*passConn->conn)) passRtt = std::min(passRtt, *t);
    if (auto t = roundTrip(*osselConn->conn)) busyRtt = std::min(busyRtt, *t);
  }
  // Nothing can set this temporary event, so the wait lasts the full time.
  base::Event().waitFor(std::chrono::seconds(*idle));  // lets the poll interval back off to its ceiling
  // Measured once, on the connection that has just idled: the message itself ends the idle state,
  // so a second trip would no longer show the backed-off delay.
  auto idleRtt = roundTrip(*osselConn->conn);
  say(fmt::format("ossel_lite round trip of 16 bytes (utls=none, HTTP/1.1): {:.2f} ms right after traffic "
                  "(poll interval 0), {} after {} s idle (interval backed off); pass-through relay {:.3f} ms",
                  busyRtt, idleRtt ? fmt::format("{:.2f} ms", *idleRtt) : idleRtt.error().text(), *idle,
                  passRtt));
  return 0;
}
