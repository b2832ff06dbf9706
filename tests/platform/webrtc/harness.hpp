#pragma once
// Shared by the WebRTC tests: a private network namespace for the whole test process,
// and an endpoint that records what a data channel reports.

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/sync.hpp"
#include "platform/webrtc/peer_connection.hpp"

namespace webrtc_test {

using namespace platform::webrtc;
using namespace std::chrono_literals;

// Moves the process, before any thread exists, into a network namespace of its own with
// only loopback up, so no packet of a test can leave the machine. Children inherit it;
// it ends with the process. extraLoopback adds 127.0.0.2 (one peer skips 127.0.0.1).
inline bool enterPrivateNetwork(bool extraLoopback) {
  if (unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "unshare(CLONE_NEWNET): %s\n", std::strerror(errno));
    return false;
  }
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  if (ok && extraLoopback) {
    ok = std::system("ip addr add 127.0.0.2/8 dev lo 2>/dev/null") == 0;
  }
  return ok;
}

inline Configuration loopbackConfig() {
  Configuration c;
  c.localAddresses = {"127.0.0.1"};
  return c;
}

// What one data channel reported.
struct Endpoint {
  std::shared_ptr<DataChannel> dc;
  base::Chan<Message> messages{1 << 16};
  base::Event opened, closed, errored;
  std::mutex mu;
  std::string error;

  void attach(const std::shared_ptr<DataChannel>& ch) {
    dc = ch;
    ch->onOpen([this] { opened.set(); });
    ch->onClose([this] { closed.set(); });
    ch->onError([this](base::Error e) {
      {
        std::lock_guard lk(mu);
        error = e.text();
      }
      errored.set();
    });
    ch->onMessage([this](Message m) { messages.send(std::move(m)); });
  }
  std::optional<Message> next(base::Duration d = 10s) {
    std::optional<Message> m;
    messages.recvFor(m, d, {});
    return m;
  }
};

inline base::Bytes pattern(std::size_t n, std::uint8_t tag) {
  base::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + n);
  if (n) b[0] = tag;
  return b;
}

}  // namespace webrtc_test
