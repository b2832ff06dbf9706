#include "testbed/lossy_udp/relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <queue>
#include <random>
#include <vector>

namespace testbed::lossy_udp {

namespace {

using Clock = std::chrono::steady_clock;

base::Unexpected osFail(const char* what) {
  return base::fail(base::Error(std::string("lossy-udp-relay: ") + what + ": " +
                                std::strerror(errno)));
}

bool parseAddr(const std::string& text, sockaddr_in& out) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::memset(&out, 0, sizeof out);
  out.sin_family = AF_INET;
  std::string host = text.substr(0, colon);
  if (host.empty()) host = "0.0.0.0";
  if (::inet_pton(AF_INET, host.c_str(), &out.sin_addr) != 1) return false;
  char* end = nullptr;
  long port = std::strtol(text.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || port < 0 || port > 65535) return false;
  out.sin_port = htons(static_cast<std::uint16_t>(port));
  return true;
}

std::string addrText(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
}

std::uint64_t key(const sockaddr_in& a) {
  return std::uint64_t{a.sin_addr.s_addr} << 16 | a.sin_port;
}

// A socket of the relay: non-blocking, with the receive buffer asked for.
base::Result<int> udpSocket(int rcvBuf) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return osFail("socket");
  int deep = 4 << 20;
  int want = rcvBuf > 0 ? rcvBuf : deep;
  if (rcvBuf > 0 || ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0)
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &deep, sizeof deep) != 0)
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &deep, sizeof deep);
  return fd;
}

}  // namespace

struct Relay::State {
  Config cfg;
  int listenFd = -1, wakeFd = -1;
  sockaddr_in target{};
  // One socket toward the target per client; a client beyond the limit is not served.
  static constexpr std::size_t kMaxClients = 64;
  struct Client {
    sockaddr_in addr;
    int fd;
  };
  std::map<std::uint64_t, Client> clients;
  std::map<int, sockaddr_in> clientOfFd;

  struct Held {
    Clock::time_point due;
    std::uint64_t order;
    int fd;           // the socket it leaves by
    sockaddr_in to;   // where to (down), unused up (connected)
    bool down;
    std::vector<std::uint8_t> data;
    bool operator>(const Held& o) const {
      return due != o.due ? due > o.due : order > o.order;
    }
  };
  std::priority_queue<Held, std::vector<Held>, std::greater<>> held;
  std::size_t heldBytes = 0;
  std::uint64_t order = 0;
  std::mt19937_64 rng;
  std::uniform_real_distribution<double> u{0, 1};

  mutable std::mutex mu;  // guards counts for readers on other threads
  Counts counts;

  ~State() {
    for (auto& [k, c] : clients) ::close(c.fd);
    if (listenFd >= 0) ::close(listenFd);
    if (wakeFd >= 0) ::close(wakeFd);
  }

  void count(std::uint64_t Counts::*field) {
    std::lock_guard lk(mu);
    ++(counts.*field);
  }

  void hold(int outFd, const sockaddr_in& to, bool down, const std::uint8_t* p, std::size_t n) {
    if (u(rng) < (down ? cfg.lossDown : cfg.lossUp)) return count(&Counts::lost);
    if (heldBytes + n > cfg.maxHeldBytes) return count(&Counts::overflowed);
    auto due = Clock::now() + std::chrono::milliseconds(cfg.delayMs);
    if (cfg.reorder > 0 && u(rng) < cfg.reorder) {
      due += std::chrono::milliseconds(cfg.reorderMs);
      count(&Counts::reordered);
    }
    heldBytes += n;
    held.push(Held{due, order++, outFd, to, down, std::vector<std::uint8_t>(p, p + n)});
  }

  void drain(int fd) {
    std::uint8_t buf[65536];
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) return;  // EAGAIN, or an ICMP error for an earlier send
      if (fd == listenFd) {
        auto it = clients.find(key(from));
        if (it == clients.end()) {
          if (clients.size() >= kMaxClients) continue;
          auto up = udpSocket(cfg.rcvBuf);
          if (!up) continue;
          if (::connect(*up, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
            ::close(*up);
            continue;
          }
          it = clients.emplace(key(from), Client{from, *up}).first;
          clientOfFd[*up] = from;
        }
        hold(it->second.fd, target, false, buf, static_cast<std::size_t>(n));
      } else {
        hold(listenFd, clientOfFd[fd], true, buf, static_cast<std::size_t>(n));
      }
    }
  }

  // Sends what is due; returns the time until the next, or -1 when nothing waits.
  int sendDue() {
    auto now = Clock::now();
    while (!held.empty() && held.top().due <= now) {
      const Held& h = held.top();
      ssize_t n = h.down ? ::sendto(h.fd, h.data.data(), h.data.size(), 0,
                                    reinterpret_cast<const sockaddr*>(&h.to), sizeof h.to)
                         : ::send(h.fd, h.data.data(), h.data.size(), 0);
      if (n >= 0) {
        count(&Counts::passed);
      } else {
        count(&Counts::overflowed);  // the next hop's queue is full: a drop, as on a link
      }
      heldBytes -= h.data.size();
      held.pop();
    }
    if (held.empty()) return -1;
    auto wait = std::chrono::duration_cast<std::chrono::microseconds>(held.top().due - now);
    return static_cast<int>(wait.count());
  }

  void run() {
    for (;;) {
      int waitUs = sendDue();
      std::vector<pollfd> fds;
      fds.push_back({wakeFd, POLLIN, 0});
      fds.push_back({listenFd, POLLIN, 0});
      for (auto& [k, c] : clients) fds.push_back({c.fd, POLLIN, 0});
      timespec ts{waitUs / 1000000, (waitUs % 1000000) * 1000};
      int r = ::ppoll(fds.data(), fds.size(), waitUs < 0 ? nullptr : &ts, nullptr);
      if (r < 0 && errno != EINTR) return;
      if (fds[0].revents) return;
      for (std::size_t i = 1; i < fds.size(); ++i)
        if (fds[i].revents & POLLIN) drain(fds[i].fd);
    }
  }
};

base::Result<std::unique_ptr<Relay>> Relay::start(const Config& cfg) {
  auto st = std::make_unique<State>();
  st->cfg = cfg;
  st->rng.seed(cfg.seed);
  sockaddr_in listenAt{};
  if (!parseAddr(cfg.listen, listenAt))
    return base::fail(base::Error("lossy-udp-relay: bad listen address " + cfg.listen));
  if (!parseAddr(cfg.target, st->target) || st->target.sin_port == 0)
    return base::fail(base::Error("lossy-udp-relay: bad target address " + cfg.target));
  st->listenFd = TRY(udpSocket(cfg.rcvBuf));
  if (::bind(st->listenFd, reinterpret_cast<const sockaddr*>(&listenAt), sizeof listenAt) != 0)
    return osFail("bind");
  socklen_t len = sizeof listenAt;
  ::getsockname(st->listenFd, reinterpret_cast<sockaddr*>(&listenAt), &len);
  st->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (st->wakeFd < 0) return osFail("eventfd");
  std::unique_ptr<Relay> r(new Relay(std::move(st)));
  r->addr_ = addrText(listenAt);
  r->thread_ = TRY(base::spawn([s = r->st_.get()] { s->run(); }));
  return r;
}

Relay::Relay(std::unique_ptr<State> st) : st_(std::move(st)) {}

Relay::~Relay() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    (void)!::write(st_->wakeFd, &one, sizeof one);
    thread_.join();
  }
}

Counts Relay::counts() const {
  std::lock_guard lk(st_->mu);
  return st_->counts;
}

}  // namespace testbed::lossy_udp
