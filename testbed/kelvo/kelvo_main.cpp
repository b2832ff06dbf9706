// A stand-in daemon for demos: runs one transport program the way the daemon would (with its
// own environment passed on, the KELVO_PT_ variables set by its flags), prints its status
// lines, serves its bridge side with an echo OR port (or Extended OR port), and stops it with
// SIGTERM on Ctrl-C.
//
//   kelvo -client zarn4 -state /tmp/c -- build/bin/zarn4proxy
//   kelvo -server zarn4 -bindaddr zarn4-127.0.0.1:0 -state /tmp/s -extor -- build/bin/zarn4proxy

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "base/flags.hpp"
#include "platform/fs/fs.hpp"
#include "testbed/kelvo/kelvo.hpp"

using namespace testbed::kelvo;

namespace {

// Flushing after each line lets a reader on a pipe see the status at once, not when the buffer
// fills.
void say(const std::string& s) { std::fprintf(stdout, "%s\n", s.c_str()), std::fflush(stdout); }

// This process's environment without its KELVO_PT_ variables, which only the flags set.
Env inheritedEnv() {
  Env env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos || kv.substr(0, eq).starts_with("KELVO_PT_")) continue;
    env.emplace(kv.substr(0, eq), kv.substr(eq + 1));
  }
  return env;
}

}  // namespace

int main(int argc, char** argv) {
  base::FlagSet flags("kelvo");
  auto* client = flags.String("client", "", "client methods to start (comma-separated)");
  auto* server = flags.String("server", "", "server methods to start (comma-separated)");
  auto* bindaddr = flags.String("bindaddr", "", "server bind addresses, `name-IP:port,...`");
  auto* options = flags.String("options", "", "server transport options");
  auto* state = flags.String("state", "", "state directory (required)");
  auto* proxy = flags.String("proxy", "", "upstream proxy URL for the client");
  auto* extor = flags.Bool("extor", false, "serve an Extended OR port instead of a plain one");
  auto* stdinClose = flags.Bool("exit-on-stdin-close", false, "ask the program to stop on stdin close");
  auto* timeout = flags.Int("timeout", 30, "seconds to wait for the program's status lines");
  auto* cleanEnv = flags.Bool(
      "clean-env", false,
      "start the program with the KELVO_PT_ variables alone; by default it gets kelvo's own\n"
      "environment too (PATH, SSL_CERT_FILE, ...), as the daemon passes its own on, with any\n"
      "KELVO_PT_ variable of it replaced by what these flags set");
  switch (flags.parse(std::vector<std::string>(argv + 1, argv + argc))) {
    case base::FlagSet::Outcome::help: return 0;
    case base::FlagSet::Outcome::error: return 2;
    case base::FlagSet::Outcome::ok: break;
  }
  if (flags.rest().empty() || state->empty() || client->empty() == server->empty()) {
    std::fprintf(stderr, "need -state, exactly one of -client and -server, and -- program\n%s",
                 flags.usage().c_str());
    return 2;
  }
  if (auto st = platform::fs::mkdirAll(*state); !st) {
    std::fprintf(stderr, "kelvo: %s\n", st.error().text().c_str());
    return 1;
  }
  // Ctrl-C and SIGTERM are taken here, in order, once the program runs.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  std::unique_ptr<OrPort> orport;
  std::unique_ptr<ExtOrPort> extport;
  Env env;
  if (!client->empty()) {
    env = clientEnv(*client, *state);
    if (!proxy->empty()) env["KELVO_PT_PROXY"] = *proxy;
  } else {
    auto echo = [](platform::net::ConnPtr c) {
      std::uint8_t buf[16384];
      for (;;) {
        auto n = c->read(buf);
        if (!n || !c->write(base::ByteSpan(buf, *n))) break;
      }
      (void)c->close();
    };
    if (*extor) {
      auto p = ExtOrPort::start(platform::fs::join(*state, "extended_orport_auth_cookie"), {}, echo);
      if (!p) return std::fprintf(stderr, "kelvo: %s\n", p.error().text().c_str()), 1;
      extport = std::move(*p);
      env = serverEnv(*server, *bindaddr, *state) + extport->env();
      say("kelvo: Extended OR port (echo) at " + extport->addr().toString());
    } else {
      auto p = OrPort::start(echo);
      if (!p) return std::fprintf(stderr, "kelvo: %s\n", p.error().text().c_str()), 1;
      orport = std::move(*p);
      env = serverEnv(*server, *bindaddr, *state, orport->addr());
      say("kelvo: OR port (echo) at " + orport->addr().toString());
    }
    if (!options->empty()) env["KELVO_PT_SERVER_TRANSPORT_OPTIONS"] = *options;
  }
  if (*stdinClose) env["KELVO_PT_EXIT_ON_STDIN_CLOSE"] = "1";
  if (!*cleanEnv) env = inheritedEnv() + env;

  Child::Options opts{.program = flags.rest()[0],
                      .args = {flags.rest().begin() + 1, flags.rest().end()},
                      .env = env};
  auto child = Child::start(std::move(opts));
  if (!child) return std::fprintf(stderr, "kelvo: %s\n", child.error().text().c_str()), 1;
  const char* done = client->empty() ? "SMETHODS DONE" : "CMETHODS DONE";
  for (;;) {
    auto l = (*child)->nextLine(std::chrono::seconds(*timeout));
    if (!l) {
      std::fprintf(stderr, "kelvo: %s\n%s", l.error().text().c_str(),
                   (*child)->stderrText().c_str());
      return 1;
    }
    say("kelvo: <- " + l->raw);
    if (l->raw == done) break;
  }
  say("kelvo: running; Ctrl-C stops the program");
  int sig = 0;
  sigwait(&sigs, &sig);
  if (*stdinClose) {
    (*child)->closeStdin();
  } else {
    (void)(*child)->signal(SIGTERM);
  }
  auto st = (*child)->wait(std::chrono::seconds(10));
  std::fputs((*child)->stderrText().c_str(), stderr);
  if (!st) return std::fprintf(stderr, "kelvo: %s\n", st.error().text().c_str()), 1;
  say("kelvo: program ended with " + st->toString());
  return st->code == 0 ? 0 : 1;
}
