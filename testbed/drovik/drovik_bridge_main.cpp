// drovik-bridge --listen IP:PORT --forward HOST:PORT --password BASE32 [--no-tickets]
//               [--no-seed]
// Accepts drovik clients and relays each one's data to the forward address (an OR port).
// Prints "LISTEN IP:PORT" once ready; runs until killed.

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "base/thread.hpp"
#include "platform/encoding/encoding.hpp"
#include "platform/net/tcp.hpp"
#include "testbed/drovik/bridge.hpp"
#include "zarn4/zarn4proxy/copy_loop.hpp"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: drovik-bridge --listen IP:PORT --forward HOST:PORT --password BASE32 "
               "[--no-tickets] [--no-seed]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listenAddr, forward, password;
  testbed::drovik::BridgeOptions opts;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    if (a == "--listen") {
      if (!value(listenAddr)) return usage();
    } else if (a == "--forward") {
      if (!value(forward)) return usage();
    } else if (a == "--password") {
      if (!value(password)) return usage();
    } else if (a == "--no-tickets") {
      opts.issueTickets = false;
    } else if (a == "--no-seed") {
      opts.sendSeed = false;
    } else {
      return usage();
    }
  }
  if (listenAddr.empty() || forward.empty() || password.empty()) return usage();

  auto raw = platform::encoding::base32Decode(password);
  if (!raw || raw->size() != opts.kB.size()) {
    std::fprintf(stderr, "drovik-bridge: the password must be 20 bytes in base32\n");
    return 2;
  }
  std::memcpy(opts.kB.data(), raw->data(), opts.kB.size());

  auto ln = platform::net::listen("tcp", listenAddr);
  if (!ln) {
    std::fprintf(stderr, "drovik-bridge: %s\n", ln.error().text().c_str());
    return 1;
  }
  auto bridge = std::make_shared<testbed::drovik::Bridge>(opts);
  std::printf("LISTEN %s\n", (*ln)->addr().text.c_str());
  std::fflush(stdout);

  for (;;) {
    auto conn = (*ln)->accept();
    if (!conn) {
      std::fprintf(stderr, "drovik-bridge: accept: %s\n", conn.error().text().c_str());
      return 1;
    }
    auto started = base::spawnDetached([bridge, forward, c = *conn] {
      auto dc = bridge->accept(c);
      if (!dc) {
        std::fprintf(stderr, "drovik-bridge: handshake: %s\n", dc.error().text().c_str());
        (void)c->close();
        return;
      }
      auto up = platform::net::dial("tcp", forward);
      if (!up) {
        std::fprintf(stderr, "drovik-bridge: dial %s: %s\n", forward.c_str(),
                     up.error().text().c_str());
        (void)c->close();
        return;
      }
      (void)zarn4::zarn4proxy::copyLoop(*dc, *up);
    });
    if (!started) {
      std::fprintf(stderr, "drovik-bridge: %s\n", started.error().text().c_str());
      (void)(*conn)->close();
    }
  }
}
