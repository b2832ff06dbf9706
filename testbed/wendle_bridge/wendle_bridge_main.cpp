// wendle-bridge --listen IP:PORT (--or HOST:PORT | --extor HOST:PORT --cookie PATH)
// The far end of wendle sessions: proxies connect over TCP; each session's streams are relayed
// to the OR port, or to the Extended OR port with the cookie's authentication.
// Prints "LISTEN IP:PORT" once ready; runs until killed.

#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/net/tcp.hpp"
#include "pt/pt.hpp"
#include "testbed/wendle_bridge/bridge.hpp"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: wendle-bridge --listen IP:PORT (--or HOST:PORT | --extor HOST:PORT "
               "--cookie PATH)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listenAddr, orAddr, extorAddr, cookie;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    if (a == "--listen") {
      if (!value(listenAddr)) return usage();
    } else if (a == "--or") {
      if (!value(orAddr)) return usage();
    } else if (a == "--extor") {
      if (!value(extorAddr)) return usage();
    } else if (a == "--cookie") {
      if (!value(cookie)) return usage();
    } else {
      return usage();
    }
  }
  if (listenAddr.empty() || orAddr.empty() == extorAddr.empty()) return usage();
  if (!extorAddr.empty() && cookie.empty()) return usage();

  testbed::wendle_bridge::Config cfg;
  cfg.listen = listenAddr;
  if (!orAddr.empty()) {
    cfg.dialOr = [orAddr] { return platform::net::dial("tcp", orAddr); };
  } else {
    auto ext = platform::net::parseTcpAddr(extorAddr);
    if (!ext) {
      std::fprintf(stderr, "wendle-bridge: %s\n", ext.error().text().c_str());
      return 2;
    }
    pt::ServerInfo info;
    info.ExtendedOrAddr = *ext;
    info.AuthCookiePath = cookie;
    cfg.dialOr = [info] { return pt::DialOr(info, "127.0.0.1:0", "wendle"); };
  }
  auto bridge = testbed::wendle_bridge::Bridge::start(cfg);
  if (!bridge) {
    std::fprintf(stderr, "wendle-bridge: %s\n", bridge.error().text().c_str());
    return 1;
  }
  std::printf("LISTEN %s\n", (*bridge)->addr().text.c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}
