// The ossel_lite part of the tour: the client under the stand-in daemon, its bytes carried in
// HTTP polls through the nginx CDN stand-in (test CA, h2 and HTTP/1.1) to the test endpoint,
// which hands them to an echo OR port. Shows what the endpoint saw of each connection: the
// protocol, the Host header and the TLS server name, so that fronting is visible.

#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "base/flags.hpp"
#include "base/thread.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/fs/fs.hpp"
#include "testbed/kelvo/checks.hpp"
#include "testbed/kelvo/kelvo.hpp"
#include "testbed/ossel/cdn.hpp"
#include "testbed/ossel/endpoint.hpp"
#include "zarn4/transports/ossellite/round_tripper.hpp"

using namespace testbed::kelvo;
using namespace std::chrono_literals;

namespace {

void say(const std::string& s) {
  std::fputs((s + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int fail(const std::string& what) {
  say("FAILED: " + what);
  return 1;
}

struct Run {
  const char* title;
  std::string args;
};

}  // namespace

int main(int argc, char** argv) {
  base::FlagSet flags("ossel-demo");
  auto* binDir = flags.String("bin", "", "directory holding zarn4proxy (required)");
  auto* mib = flags.Int("mib", 8, "MiB to send through each connection");
  switch (flags.parse(std::vector<std::string>(argv + 1, argv + argc))) {
    case base::FlagSet::Outcome::help: return 0;
    case base::FlagSet::Outcome::error: return 2;
    case base::FlagSet::Outcome::ok: break;
  }
  if (binDir->empty() || *mib <= 0) return fail("bad flags; see -help");
  const std::size_t bytes = static_cast<std::size_t>(*mib) << 20;
  char tmpl[] = "/tmp/ossel-demo-XXXXXX";
  if (!mkdtemp(tmpl)) return fail("cannot make a temporary directory");
  const std::string top = tmpl;
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{top};

  say("== ossel_lite 1. The far side: echo OR port, the polling endpoint, nginx in front with a test CA");
  auto orport = OrPort::echo();
  if (!orport) return fail(orport.error().text());
  testbed::ossel::EndpointOptions eo;
  eo.orport = (*orport)->addr();
  auto ep = testbed::ossel::Endpoint::start(eo);
  if (!ep) return fail(ep.error().text());
  auto pki = testbed::ossel::TestPki::make(top + "/pki", {testbed::ossel::kFrontName,
                                                         testbed::ossel::kEndpointName});
  if (!pki) return fail(pki.error().text());
  auto cdn = testbed::ossel::Cdn::start(top + "/cdn", (*ep)->addr(), *pki);
  if (!cdn) return fail(cdn.error().text());
  const std::string h2 = std::to_string((*cdn)->h2Port()), h1 = std::to_string((*cdn)->http1Port());
  say(fmt::format("  endpoint {}; nginx h2+http/1.1 on 127.0.0.1:{}, http/1.1 only on 127.0.0.1:{}",
                  (*ep)->addr().toString(), h2, h1));
  say(fmt::format("  nginx answers for {} and {}; the client trusts its CA through SSL_CERT_FILE",
                  testbed::ossel::kFrontName, testbed::ossel::kEndpointName));

  say("");
  say("== ossel_lite 2. The client: zarn4proxy in client mode");
  const std::string state = top + "/client";
  auto client = Child::start({.program = *binDir + "/zarn4proxy",
                              .args = {"-enableLogging", "-logLevel", "DEBUG"},
                              .env = clientEnv("ossel_lite", state) +
                                     Env{{"SSL_CERT_FILE", pki->caCert}}});
  if (!client) return fail(client.error().text());
  auto cm = (*client)->waitFor("CMETHOD ossel_lite");
  if (!cm || !(*client)->waitFor("CMETHODS DONE")) return fail("client did not start");
  for (const auto& l : (*client)->lines()) say("  client | " + l.raw);

  const std::string front = testbed::ossel::kFrontName, endpoint = testbed::ossel::kEndpointName;
  const std::vector<Run> runs = {
      {"mimicked Chrome 83 ClientHello, h2 offered and taken",
       "url=https://" + front + ":" + h2 + "/demo;utls=hellochrome_83"},
      {"the default fingerprint (Firefox 65), fronted: TLS to the front, Host names the endpoint",
       "url=https://" + endpoint + "/demo;front=" + front + ":" + h2},
      {"a randomized ClientHello against the HTTP/1.1-only port",
       "url=https://" + front + ":" + h1 + "/demo;utls=hellorandomizedalpn"},
      {"the plain client (utls=none): HTTP/1.1 over the platform's TLS",
       "url=https://" + front + ":" + h2 + "/demo;utls=none"},
  };
  bool allOk = true;
  int step = 3;
  for (const auto& run : runs) {
    say("");
    say(fmt::format("== ossel_lite {}. {}", step++, run.title));
    say("  SOCKS arguments: " + run.args);
    {
      std::string name;
      if (auto at = run.args.find("utls="); at != std::string::npos) name = run.args.substr(at + 5);
      auto id = zarn4::transports::ossellite::parseClientHelloID(name);
      say("  fingerprint: " + (!id ? id.error().text() : *id ? (*id)->str() : std::string("none (platform TLS)")));
    }
    std::size_t before = (*ep)->records().size();
    auto s = socks5Connect(cm->args.at(2), "127.0.0.1:9", run.args);
    if (!s) return fail(s.error().text());
    if (s->reply != 0) return fail(fmt::format("SOCKS reply {}", s->reply));
    auto start = base::Clock::now();
    std::optional<platform::crypto::Digest32> up;
    base::Thread w = base::spawn([&] {
      if (auto d = sendStream(*s->conn, 7, bytes)) up = *d;
    }).value();
    auto down = recvStream(*s->conn, bytes);
    w.join();
    double secs = std::chrono::duration<double>(base::Clock::now() - start).count();
    bool ok = up && down && *up == *down;
    allOk = allOk && ok;
    (void)s->conn->close();
    auto recs = (*ep)->records();
    if (recs.size() <= before) return fail("the endpoint saw nothing");
    const auto& r = recs.back();
    say(fmt::format("  {} MiB out and back through the echo: digests {}; {:.2f} s, {:.1f} MiB/s each way",
                    *mib, ok ? "match" : "DIFFER", secs, *mib / secs));
    say(fmt::format("  the endpoint saw {} polls of session {}: protocol {}, Host {}, TLS server name {}",
                    recs.size() - before, r.session, r.protocol, r.host, r.tlsServerName));
  }

  say("");
  say("== ossel_lite. What the client logged");
  if (auto log = platform::fs::readFile(state + "/zarn4proxy.log")) {
    for (std::size_t at = 0; at < log->size();) {
      std::size_t end = log->find('\n', at);
      say("  " + log->substr(at, end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  (void)(*client)->signal(SIGTERM);
  auto st = (*client)->wait(10s);
  say("  client pid " + std::to_string((*client)->pid()) + ": " + (st ? st->toString() : st.error().text()));
  if (!allOk) return fail("the bytes that came back differ from those sent");
  say("");
  say("OK");
  return 0;
}
