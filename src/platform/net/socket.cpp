#include "platform/net/socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace platform::net::detail {

using base::Deadline;
using base::Error;
using base::fail;
using base::Result;
using base::Status;

namespace {

// A thread blocked in ppoll is woken by this signal when its deadline changes or its socket is
// closed. A signal rather than an eventfd per socket: a bridge relays thousands of connections
// under a hard cap on open files, and a second descriptor per socket would halve what fits.
// Every thread keeps it blocked outside ppoll, so a wake sent between the deadline check and
// the ppoll call stays pending instead of being lost.
constexpr int kWakeSignal = SIGURG;

void onWake(int) {}

void installHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = onWake;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: ppoll must return EINTR
    sigaction(kWakeSignal, &sa, nullptr);
  });
}

struct WakeSignalSetup {
  // Runs during static initialisation in the main thread, so threads it starts later inherit
  // the block even before they touch a socket.
  WakeSignalSetup() { blockWakeSignal(); }
};
const WakeSignalSetup wakeSignalSetup;

sigset_t unblockedMask() {
  sigset_t m;
  pthread_sigmask(SIG_SETMASK, nullptr, &m);
  sigdelset(&m, kWakeSignal);
  return m;
}

}  // namespace

void blockWakeSignal() {
  static thread_local bool blocked = false;
  if (blocked) return;
  installHandler();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, kWakeSignal);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  blocked = true;
}

Result<PollResult> pollUntil(int fd, short events, Deadline d) {
  blockWakeSignal();
  // Taken after the block, so ppoll opens exactly the wake signal for its duration.
  static thread_local sigset_t mask = unblockedMask();
  timespec ts{}, *tsp = nullptr;
  if (base::hasDeadline(d)) {
    auto left = d - base::Clock::now();
    if (left <= base::Duration::zero()) return PollResult::timed_out;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    ts.tv_sec = ns / 1000000000;
    ts.tv_nsec = ns % 1000000000;
    tsp = &ts;
  }
  pollfd p{fd, events, 0};
  int r = ppoll(&p, 1, tsp, &mask);
  if (r > 0) return PollResult::ready;
  if (r == 0) return PollResult::timed_out;
  if (errno == EINTR) return PollResult::woken;
  return fail(Error::os(errno, "poll"));
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

Socket::Op::Op(Socket& s) : s_(s) {
  std::lock_guard lk(s_.mu_);
  ok_ = !s_.closed_;
  if (ok_) ++s_.inflight_;
}

Socket::Op::~Op() {
  if (ok_) s_.endOp();
}

Status Socket::check(Dir dir) {
  std::lock_guard lk(mu_);
  if (closed_) return fail(Error::closed());
  Deadline d = deadline_[dir];
  if (base::hasDeadline(d) && base::Clock::now() >= d) return fail(Error::timeout());
  return {};
}

Status Socket::wait(Dir dir, short events) {
  blockWakeSignal();  // before registering: a wake from then on must stay pending
  pthread_t self = pthread_self();
  for (;;) {
    Deadline d;
    {
      std::lock_guard lk(mu_);
      if (closed_) return fail(Error::closed());
      d = deadline_[dir];
      if (base::hasDeadline(d) && base::Clock::now() >= d) return fail(Error::timeout());
      waiters_[dir].push_back(self);
    }
    auto r = pollUntil(fd_, events, d);
    {
      std::lock_guard lk(mu_);
      auto& w = waiters_[dir];
      w.erase(std::find(w.begin(), w.end(), self));
      if (closed_) return fail(Error::closed());
    }
    if (!r) return fail(r.error());
    if (*r == PollResult::ready) return {};
    // Woken or timed out: the deadline may have moved; the loop re-reads it.
  }
}

void Socket::wakeLocked(Dir dir) {
  for (pthread_t t : waiters_[dir]) pthread_kill(t, kWakeSignal);
}

void Socket::setDeadline(Dir dir, Deadline d) {
  std::lock_guard lk(mu_);
  deadline_[dir] = d;
  wakeLocked(dir);
}

bool Socket::isClosed() {
  std::lock_guard lk(mu_);
  return closed_;
}

bool Socket::close() {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  closed_ = true;
  // Wakes pollers at once and sends FIN now rather than when the last user lets go.
  ::shutdown(fd_, SHUT_RDWR);
  wakeLocked(kRead);
  wakeLocked(kWrite);
  if (inflight_ == 0) closeFdLocked();
  return true;
}

void Socket::endOp() {
  std::lock_guard lk(mu_);
  if (--inflight_ == 0 && closed_) closeFdLocked();
}

void Socket::closeFdLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string sockaddrText(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    auto* s4 = reinterpret_cast<const sockaddr_in*>(&ss);
    TcpAddr a{IpAddr::fromV4Bytes(reinterpret_cast<const std::uint8_t*>(&s4->sin_addr)),
              ntohs(s4->sin_port)};
    return a.toString();
  }
  if (ss.ss_family == AF_INET6) {
    auto* s6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    TcpAddr a{IpAddr::fromV6Bytes(reinterpret_cast<const std::uint8_t*>(&s6->sin6_addr)),
              ntohs(s6->sin6_port)};
    return a.toString();
  }
  return "";
}

socklen_t toSockaddr(const TcpAddr& a, sockaddr_storage& ss, bool forceV6) {
  std::memset(&ss, 0, sizeof ss);
  if (a.ip.isV4() && !forceV6) {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(a.port);
    std::memcpy(&s4->sin_addr, a.ip.bytes4(), 4);
    return sizeof *s4;
  }
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
  s6->sin6_family = AF_INET6;
  s6->sin6_port = htons(a.port);
  std::memcpy(&s6->sin6_addr, a.ip.bytes16().data(), 16);
  return sizeof *s6;
}

std::string localText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return sockaddrText(ss);
}

std::string peerText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return sockaddrText(ss);
}

Result<Family> parseNetwork(std::string_view network, std::string_view base) {
  if (network.starts_with(base)) {
    auto rest = network.substr(base.size());
    if (rest.empty()) return Family::any;
    if (rest == "4") return Family::v4;
    if (rest == "6") return Family::v6;
  }
  return fail(Error::unknownNetwork(std::string(network)));
}

Result<TcpAddr> parseListenAddr(std::string_view network, Family fam, std::string_view address) {
  auto hp = splitHostPort(address);
  if (!hp) {
    return fail(Error::netOp("listen", std::string(network), "", std::string(address), hp.error()));
  }
  std::optional<IpAddr> ip;
  if (hp->host.empty()) {
    ip = fam == Family::v4 ? IpAddr::v4(0, 0, 0, 0) : IpAddr();
  } else {
    ip = IpAddr::parse(hp->host);
  }
  auto port = parsePort(hp->port);
  if (!ip || !port) {
    return fail(Error::netOp("listen", std::string(network), "", std::string(address),
                             Error::invalidAddress("invalid address " + std::string(address))));
  }
  return TcpAddr{*ip, *port};
}

Result<int> bindSocket(const TcpAddr& addr, int type, const char* op, const char* net, bool sharePort) {
  const std::string at = addr.toString();
  auto err = [&](Error cause) { return fail(Error::netOp(op, net, "", at, std::move(cause))); };
  sockaddr_storage ss;
  socklen_t len = toSockaddr(addr, ss);
  int fd = ::socket(ss.ss_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return err(Error::os(errno, "socket"));
  int one = 1, zero = 0;
  if (type == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (sharePort && setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
    int e = errno;
    ::close(fd);
    return err(Error::os(e, "setsockopt"));
  }
  if (ss.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int e = errno;
    ::close(fd);
    return err(Error::os(e, "bind"));
  }
  if (type == SOCK_STREAM && ::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return err(Error::os(e, "listen"));
  }
  return fd;
}

}  // namespace platform::net::detail
