// kcp-echo-server IP:PORT
// Echoes every stream of every KCP + multiplexer session that reaches the UDP address.
// Prints "LISTEN IP:PORT" once ready; runs until killed.

#include <unistd.h>

#include <cstdio>

#include "platform/net/udp.hpp"
#include "testbed/kcp_echo/echo.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kcp-echo-server IP:PORT\n");
    return 2;
  }
  auto pc = platform::net::listenPacket("udp", argv[1]);
  if (!pc) {
    std::fprintf(stderr, "kcp-echo-server: %s\n", pc.error().text().c_str());
    return 1;
  }
  auto l = platform::kcp::Listener::listen(*pc);
  if (!l) {
    std::fprintf(stderr, "kcp-echo-server: %s\n", l.error().text().c_str());
    return 1;
  }
  testbed::kcp_echo::serveEcho(*l);
  std::printf("LISTEN %s\n", (*pc)->localAddr().text.c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}
