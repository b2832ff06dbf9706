// tls-dial -fingerprint NAME [-servername NAME] [-alpn LIST] [-linger SECONDS] HOST:PORT
// Dials HOST:PORT with the TLS client and the named fingerprint, verifying against the
// system roots (or SSL_CERT_FILE), prints what was negotiated on stderr, then copies stdin
// to the connection and the connection to stdout. After stdin ends it keeps reading until
// the server closes or the linger time passes.

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <thread>

#include "base/flags.hpp"
#include "platform/net/tcp.hpp"
#include "platform/tls/conn.hpp"
#include "platform/tls/names.hpp"

int main(int argc, char** argv) {
  base::FlagSet flags("tls-dial");
  std::string* fingerprint = flags.String("fingerprint", "", "fingerprint name, e.g. hellochrome_70");
  std::string* serverName = flags.String("servername", "", "server name (default: the host)");
  std::string* alpn = flags.String("alpn", "", "comma-separated ALPN protocols replacing the fingerprint's");
  long* linger = flags.Int("linger", 5, "seconds to keep reading after stdin ends");
  long* timeout = flags.Int("timeout", 10, "seconds for the dial and the handshake");
  std::vector<std::string> args(argv + 1, argv + argc);
  switch (flags.parse(args)) {
    case base::FlagSet::Outcome::help: return 0;
    case base::FlagSet::Outcome::error: return 2;
    case base::FlagSet::Outcome::ok: break;
  }
  if (flags.rest().size() != 1 || fingerprint->empty()) {
    std::fprintf(stderr, "usage: tls-dial -fingerprint NAME [-servername NAME] [-alpn LIST] HOST:PORT\n");
    return 2;
  }
  std::string lower = *fingerprint;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  auto id = platform::tls::clientHelloIDByName(lower);
  if (!id) {
    std::fprintf(stderr, "tls-dial: unknown fingerprint '%s'\n", lower.c_str());
    return 2;
  }
  const std::string& target = flags.rest()[0];
  platform::tls::Config cfg;
  cfg.serverName = *serverName;
  if (cfg.serverName.empty()) {
    auto colon = target.rfind(':');
    cfg.serverName = target.substr(0, colon);
    if (cfg.serverName.size() >= 2 && cfg.serverName.front() == '[' && cfg.serverName.back() == ']')
      cfg.serverName = cfg.serverName.substr(1, cfg.serverName.size() - 2);
  }
  for (std::size_t at = 0; !alpn->empty() && at <= alpn->size();) {
    std::size_t comma = alpn->find(',', at);
    if (comma == std::string::npos) comma = alpn->size();
    cfg.alpn.push_back(alpn->substr(at, comma - at));
    at = comma + 1;
  }
  auto deadline = base::deadlineIn(std::chrono::seconds(*timeout));
  auto tcp = platform::net::dial("tcp", target, deadline);
  if (!tcp) {
    std::fprintf(stderr, "tls-dial: %s\n", tcp.error().text().c_str());
    return 1;
  }
  auto conn = platform::tls::UConn::make(*tcp, *id, cfg);
  if (!conn) {
    std::fprintf(stderr, "tls-dial: %s\n", conn.error().text().c_str());
    (void)(*tcp)->close();
    return 1;
  }
  auto c = *conn;
  if (auto st = c->handshake(deadline); !st) {
    std::fprintf(stderr, "tls-dial: %s\n", st.error().text().c_str());
    (void)c->close();
    return 1;
  }
  auto state = c->connectionState();
  std::fprintf(stderr, "tls-dial: version %s, cipher suite %s, group %s, alpn %s\n",
               platform::tls::versionName(state.version).c_str(),
               platform::tls::suiteName(state.cipherSuite).c_str(),
               platform::tls::groupName(state.group).c_str(),
               state.negotiatedProtocol.empty() ? "(none)" : state.negotiatedProtocol.c_str());
  std::fflush(stderr);

  std::thread in([c, lingerSec = *linger] {
    std::uint8_t buf[16384];
    for (;;) {
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n <= 0) break;
      if (!c->write(base::ByteSpan(buf, static_cast<std::size_t>(n)))) break;
    }
    // close_notify tells the server we are done; its answer may still be on the way.
    (void)c->closeWrite();
    (void)c->setReadDeadline(base::deadlineIn(std::chrono::seconds(lingerSec)));
  });
  in.detach();
  std::uint8_t buf[65536];
  for (;;) {
    auto n = c->read(buf);
    if (!n) {
      if (n.error().isEof() || n.error().isTimeout()) break;
      std::fprintf(stderr, "tls-dial: %s\n", n.error().text().c_str());
      std::_Exit(1);
    }
    std::size_t off = 0;
    while (off < *n) {
      ssize_t w = ::write(1, buf + off, *n - off);
      if (w <= 0) std::_Exit(1);
      off += static_cast<std::size_t>(w);
    }
  }
  (void)c->close();
  std::_Exit(0);
}
