// Runs a zarn4 bridge and a zarn4 client under the stand-in daemon, sends a few MiB each way
// through the client's SOCKS listener, checks that the same bytes arrive, and shows what a
// newcomer needs to see: status lines, the bridge line, the Extended OR port's view, speed.

#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "base/flags.hpp"
#include "base/thread.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/fs/fs.hpp"
#include "testbed/kelvo/checks.hpp"
#include "testbed/kelvo/kelvo.hpp"

using namespace testbed::kelvo;
using base::Bytes;
using base::ByteSpan;
using platform::net::ConnPtr;

namespace {

void say(const std::string& s) {
  std::fputs((s + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void showLines(const std::string& who, Child& c) {
  for (const auto& l : c.lines()) say("  " + who + " | " + l.raw);
}

std::string hex8(const platform::crypto::Digest32& d) {
  std::string s;
  for (int i = 0; i < 8; ++i) s += fmt::format("{:02x}", d[i]);
  return s;
}

int fail(const std::string& what) {
  say("FAILED: " + what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  base::FlagSet flags("kelvo-demo");
  auto* binDir = flags.String("bin", "", "directory holding zarn4proxy (required)");
  auto* mib = flags.Int("mib", 16, "MiB to send each way");
  auto* iat = flags.Int("iat-mode", 0, "the bridge's iat-mode (0, 1 or 2)");
  switch (flags.parse(std::vector<std::string>(argv + 1, argv + argc))) {
    case base::FlagSet::Outcome::help: return 0;
    case base::FlagSet::Outcome::error: return 2;
    case base::FlagSet::Outcome::ok: break;
  }
  if (binDir->empty() || *mib <= 0 || *iat < 0 || *iat > 2) return fail("bad flags; see -help");
  const std::string program = *binDir + "/zarn4proxy";
  const std::size_t bytes = static_cast<std::size_t>(*mib) << 20;

  char tmpl[] = "/tmp/kelvo-demo-XXXXXX";
  if (!mkdtemp(tmpl)) return fail("cannot make a temporary directory");
  const std::string top = tmpl;
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{top};
  const std::string bridgeState = top + "/bridge", clientState = top + "/client";

  // The daemon's Extended OR port: it hears who connected, then sends its own stream while
  // it checks the client's.
  struct Sink {
    std::mutex mu;
    std::optional<platform::crypto::Digest32> got, sent;
    base::Event done;
  };
  auto sink = std::make_shared<Sink>();
  auto ext = ExtOrPort::start(top + "/auth_cookie", {}, [sink, bytes](ConnPtr c) {
    std::optional<platform::crypto::Digest32> sent;
    base::Thread w = base::spawn([&] {
      if (auto d = sendStream(*c, 2, bytes)) sent = *d;
    }).value();
    auto got = recvStream(*c, bytes);
    w.join();
    {
      std::lock_guard lk(sink->mu);
      if (got) sink->got = *got;
      sink->sent = sent;
    }
    sink->done.set();
  });
  if (!ext) return fail(ext.error().text());

  say("== 1. The bridge: zarn4proxy in server mode, the daemon's Extended OR port behind it");
  Env benv = serverEnv("zarn4", "zarn4-127.0.0.1:0", bridgeState) + (*ext)->env();
  benv["KELVO_PT_SERVER_TRANSPORT_OPTIONS"] = "zarn4:iat-mode=" + std::to_string(*iat);
  auto bridge = Child::start({.program = program, .args = {"-enableLogging", "-logLevel", "INFO"},
                              .env = benv});
  if (!bridge) return fail(bridge.error().text());
  auto sm = (*bridge)->waitFor("SMETHOD zarn4");
  if (!sm || !(*bridge)->waitFor("SMETHODS DONE")) return fail("bridge did not start:\n" + (*bridge)->stderrText());
  showLines("bridge", **bridge);
  const std::string bridgeAddr = sm->args.at(1);

  say("");
  say("== 2. The bridge line it wrote for its operator (" + bridgeState + "/zarn4_bridgeline.txt)");
  auto line = platform::fs::readFile(bridgeState + "/zarn4_bridgeline.txt");
  if (!line) return fail(line.error().text());
  std::string cert, args;
  for (std::size_t at = 0; at < line->size();) {
    std::size_t end = line->find('\n', at);
    std::string l = line->substr(at, end - at);
    if (l.starts_with("Bridge zarn4 ")) {
      say("  " + l);
      auto c = l.find("cert=");
      cert = l.substr(c + 5, l.find(' ', c) - c - 5);
    }
    at = end + 1;
  }
  if (cert.empty()) return fail("no cert in the bridge line");
  args = "cert=" + cert + ";iat-mode=" + std::to_string(*iat);

  say("");
  say("== 3. The client: zarn4proxy in client mode");
  auto client = Child::start({.program = program, .env = clientEnv("zarn4", clientState)});
  if (!client) return fail(client.error().text());
  auto cm = (*client)->waitFor("CMETHOD zarn4");
  if (!cm || !(*client)->waitFor("CMETHODS DONE")) return fail("client did not start");
  showLines("client", **client);

  say("");
  say(fmt::format("== 4. SOCKS5 CONNECT to {} through {}, arguments in the username and password",
                  bridgeAddr, cm->args.at(2)));
  say("  " + args);
  auto start = base::Clock::now();
  auto s = socks5Connect(cm->args.at(2), bridgeAddr, args);
  if (!s) return fail(s.error().text());
  if (s->reply != 0) return fail(fmt::format("SOCKS reply {}", s->reply));
  auto hs = base::Clock::now() - start;
  auto sess = (*ext)->accept();
  if (!sess || !sess->result) return fail("Extended OR port exchange failed");
  say(fmt::format("  connected, handshake done in {:.1f} ms; the Extended OR port heard USERADDR {} TRANSPORT {}",
                  std::chrono::duration<double, std::milli>(hs).count(), sess->userAddr.value_or("-"),
                  sess->transport.value_or("-")));

  say("");
  say(fmt::format("== 5. {} MiB each way at once", *mib));
  start = base::Clock::now();
  std::optional<platform::crypto::Digest32> up;
  base::Thread w = base::spawn([&] {
    if (auto d = sendStream(*s->conn, 1, bytes)) up = *d;
  }).value();
  auto down = recvStream(*s->conn, bytes);
  w.join();
  if (!sink->done.waitFor(30s)) return fail("the daemon side did not finish");
  double secs = std::chrono::duration<double>(base::Clock::now() - start).count();
  std::lock_guard lk(sink->mu);
  bool okUp = up && sink->got && *up == *sink->got;
  bool okDown = down && sink->sent && *down == *sink->sent;
  say(fmt::format("  client -> daemon: sha256 {}... {}", up ? hex8(*up) : "-", okUp ? "matches" : "DIFFERS"));
  say(fmt::format("  daemon -> client: sha256 {}... {}", down ? hex8(*down) : "-", okDown ? "matches" : "DIFFERS"));
  say(fmt::format("  {:.2f} s, {:.0f} MiB/s each way ({:.0f} MiB/s in all)", secs, *mib / secs, 2 * *mib / secs));
  (void)s->conn->close();

  say("");
  say("== 6. What the bridge logged (addresses scrubbed)");
  if (auto log = platform::fs::readFile(bridgeState + "/zarn4proxy.log")) {
    for (std::size_t at = 0; at < log->size();) {
      std::size_t end = log->find('\n', at);
      say("  " + log->substr(at, end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }

  say("");
  say("== 7. SIGTERM to both, as the daemon stops its transports");
  for (auto* c : {bridge->get(), client->get()}) {
    (void)c->signal(SIGTERM);
    auto st = c->wait(10s);
    say("  pid " + std::to_string(c->pid()) + ": " + (st ? st->toString() : st.error().text()));
  }
  if (!okUp || !okDown) return fail("the bytes that arrived differ from those sent");
  say("");
  say("OK");
  return 0;
}
