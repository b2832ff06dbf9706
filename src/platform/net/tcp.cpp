#include "platform/net/tcp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

namespace platform::net {

using base::Deadline;
using base::Error;
using base::fail;
using base::Result;
using base::Status;

namespace {

// A thread blocked in ppoll is woken by this signal when its deadline changes or its socket is
// closed. Every thread keeps it blocked outside ppoll, so a wake sent between the deadline
// check and the ppoll call stays pending instead of being lost.
constexpr int kWakeSignal = SIGURG;

void onWake(int) {}

struct WakeSignalSetup {
  WakeSignalSetup() {
    struct sigaction sa {};
    sa.sa_handler = onWake;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: ppoll must return EINTR
    sigaction(kWakeSignal, &sa, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, kWakeSignal);
    // Runs during static initialisation in the main thread; later threads inherit the mask.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }
};
const WakeSignalSetup wakeSignalSetup;

sigset_t unblockedMask() {
  sigset_t m;
  pthread_sigmask(SIG_SETMASK, nullptr, &m);
  sigdelset(&m, kWakeSignal);
  return m;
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

socklen_t toSockaddr(const TcpAddr& a, sockaddr_storage& ss, bool forceV6 = false) {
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

// Waits for events on fd until a deadline; 0 on readiness, else the error.
Status pollUntil(int fd, short events, Deadline d) {
  static thread_local sigset_t mask = unblockedMask();
  {
    timespec ts{}, *tsp = nullptr;
    if (base::hasDeadline(d)) {
      auto left = d - base::Clock::now();
      if (left <= base::Duration::zero()) return fail(Error::timeout());
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      ts.tv_sec = ns / 1000000000;
      ts.tv_nsec = ns % 1000000000;
      tsp = &ts;
    }
    pollfd p{fd, events, 0};
    int r = ppoll(&p, 1, tsp, &mask);
    if (r > 0) return {};
    if (r < 0 && errno != EINTR) return fail(Error::os(errno, "poll"));
    // Timed out or woken: the caller re-checks state and deadline.
    return {};
  }
}

// A socket shared by the threads that use it. The descriptor is closed only when no
// operation is in flight, so a number is never reused under a thread still using it.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }

  int fd() const { return fd_; }

  // RAII marker of an operation in flight.
  class Op {
   public:
    explicit Op(Socket& s) : s_(s) {
      std::lock_guard lk(s_.mu_);
      ok_ = !s_.closed_;
      if (ok_) ++s_.inflight_;
    }
    ~Op() {
      if (ok_) s_.endOp();
    }
    explicit operator bool() const { return ok_; }

   private:
    Socket& s_;
    bool ok_;
  };

  enum Dir { kRead = 0, kWrite = 1 };

  // Waits until fd is ready for the direction, the direction's deadline passes or the socket
  // is closed.
  Status wait(Dir dir, short events) {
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
      Status st = pollUntil(fd_, events, d);
      {
        std::lock_guard lk(mu_);
        auto& w = waiters_[dir];
        w.erase(std::find(w.begin(), w.end(), self));
        if (closed_) return fail(Error::closed());
      }
      if (!st && !st.error().isTimeout()) return st;
      pollfd p{fd_, events, 0};
      if (::poll(&p, 1, 0) > 0) return {};
    }
  }

  void setDeadline(Dir dir, Deadline d) {
    std::lock_guard lk(mu_);
    deadline_[dir] = d;
    for (pthread_t t : waiters_[dir]) pthread_kill(t, kWakeSignal);
  }

  bool isClosed() {
    std::lock_guard lk(mu_);
    return closed_;
  }

  // False when already closed.
  bool close() {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    closed_ = true;
    // Wakes pollers at once and sends FIN now rather than when the last user lets go.
    ::shutdown(fd_, SHUT_RDWR);
    for (auto& w : waiters_) {
      for (pthread_t t : w) pthread_kill(t, kWakeSignal);
    }
    if (inflight_ == 0) closeFdLocked();
    return true;
  }

 private:
  void endOp() {
    std::lock_guard lk(mu_);
    if (--inflight_ == 0 && closed_) closeFdLocked();
  }
  void closeFdLocked() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_;
  std::mutex mu_;
  bool closed_ = false;
  int inflight_ = 0;
  Deadline deadline_[2]{};
  std::vector<pthread_t> waiters_[2];
};

class TcpConn final : public Conn {
 public:
  explicit TcpConn(int fd)
      : sock_(fd), local_{"tcp", localText(fd)}, remote_{"tcp", peerText(fd)} {}

  Result<std::size_t> read(base::MutByteSpan buf) override {
    Socket::Op op(sock_);
    if (!op) return opError("read", Error::closed());
    if (buf.empty()) return 0;
    for (;;) {
      ssize_t n = ::recv(sock_.fd(), buf.data(), buf.size(), 0);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        if (sock_.isClosed()) return opError("read", Error::closed());
        return fail(Error::eof());
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return opError("read", Error::os(errno, "read"));
      if (auto st = sock_.wait(Socket::kRead, POLLIN); !st) return opError("read", st.error());
    }
  }

  Status write(base::ByteSpan buf) override {
    Socket::Op op(sock_);
    if (!op) return opError("write", Error::closed());
    while (!buf.empty()) {
      ssize_t n = ::send(sock_.fd(), buf.data(), buf.size(), MSG_NOSIGNAL);
      if (n > 0) {
        buf = buf.subspan(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) {
        if (sock_.isClosed()) return opError("write", Error::closed());
        return opError("write", Error::os(errno, "write"));
      }
      if (auto st = sock_.wait(Socket::kWrite, POLLOUT); !st) return opError("write", st.error());
    }
    return {};
  }

  Status close() override {
    if (!sock_.close()) return opError("close", Error::closed());
    return {};
  }

  Status closeWrite() override {
    Socket::Op op(sock_);
    if (!op) return opError("close", Error::closed());
    if (::shutdown(sock_.fd(), SHUT_WR) != 0) return opError("close", Error::os(errno, "shutdown"));
    return {};
  }

  Addr localAddr() const override { return local_; }
  Addr remoteAddr() const override { return remote_; }
  Status setReadDeadline(Deadline d) override {
    sock_.setDeadline(Socket::kRead, d);
    return {};
  }
  Status setWriteDeadline(Deadline d) override {
    sock_.setDeadline(Socket::kWrite, d);
    return {};
  }

 private:
  base::Unexpected opError(const char* op, Error cause) const {
    return fail(Error::netOp(op, "tcp", local_.text, remote_.text, std::move(cause)));
  }

  Socket sock_;
  Addr local_, remote_;
};

class TcpListener final : public Listener {
 public:
  explicit TcpListener(int fd) : sock_(fd), addr_{"tcp", localText(fd)} {}

  Result<ConnPtr> accept() override {
    Socket::Op op(sock_);
    if (!op) return opError(Error::closed());
    for (;;) {
      int fd = ::accept4(sock_.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) return adoptTcpSocket(fd);
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (sock_.isClosed()) return opError(Error::closed());
      if (errno != EAGAIN) return opError(Error::os(errno, "accept"));
      if (auto st = sock_.wait(Socket::kRead, POLLIN); !st) return opError(st.error());
    }
  }

  Status close() override {
    if (!sock_.close()) return opError(Error::closed());
    return {};
  }
  Addr addr() const override { return addr_; }

 private:
  base::Unexpected opError(Error cause) const {
    return fail(Error::netOp("accept", "tcp", addr_.text, "", std::move(cause)));
  }
  Socket sock_;
  Addr addr_;
};

}  // namespace

ConnPtr adoptTcpSocket(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::make_shared<TcpConn>(fd);
}

Result<ConnPtr> dialTcp(const TcpAddr& addr, Deadline deadline) {
  const std::string to = addr.toString();
  auto err = [&](Error cause) { return fail(Error::netOp("dial", "tcp", "", to, std::move(cause))); };
  sockaddr_storage ss;
  socklen_t len = toSockaddr(addr, ss);
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return err(Error::os(errno, "socket"));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) {
      int e = errno;
      ::close(fd);
      return err(Error::os(e, "connect"));
    }
    for (;;) {
      Status st = pollUntil(fd, POLLOUT, deadline);
      if (!st) {
        ::close(fd);
        return err(st.error());
      }
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 0) > 0) break;
    }
    int soErr = 0;
    socklen_t sl = sizeof soErr;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &sl);
    if (soErr != 0) {
      ::close(fd);
      return err(Error::os(soErr, "connect"));
    }
  }
  return adoptTcpSocket(fd);
}

Result<std::vector<IpAddr>> lookupHost(std::string_view host) {
  if (auto ip = IpAddr::parse(host)) return std::vector<IpAddr>{*ip};
  std::string h(host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(h.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    std::string reason = (rc == EAI_NONAME || rc == EAI_NODATA) ? "no such host" : gai_strerror(rc);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
    return fail(Error::lookup(h, "", reason));
  }
  std::vector<IpAddr> v4, v6;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    if (ai->ai_family == AF_INET) {
      auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
      v4.push_back(IpAddr::fromV4Bytes(reinterpret_cast<std::uint8_t*>(&s4->sin_addr)));
    } else if (ai->ai_family == AF_INET6) {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
      v6.push_back(IpAddr::fromV6Bytes(reinterpret_cast<std::uint8_t*>(&s6->sin6_addr)));
    }
  }
  freeaddrinfo(res);
  for (auto& a : v6) {
    if (std::find(v4.begin(), v4.end(), a) == v4.end()) v4.push_back(a);
  }
  if (v4.empty()) return fail(Error::lookup(h, "", "no such host"));
  return v4;
}

namespace {
enum class Family { any, v4, v6 };
Result<Family> parseNetwork(std::string_view network) {
  if (network == "tcp") return Family::any;
  if (network == "tcp4") return Family::v4;
  if (network == "tcp6") return Family::v6;
  return fail(Error::unknownNetwork(std::string(network)));
}
}  // namespace

Result<ConnPtr> dial(std::string_view network, std::string_view address, Deadline deadline) {
  Family fam = TRY(parseNetwork(network));
  auto opErr = [&](Error cause) {
    return fail(Error::netOp("dial", std::string(network), "", std::string(address),
                             std::move(cause)));
  };
  auto hp = splitHostPort(address);
  if (!hp) return opErr(hp.error());
  auto port = parsePort(hp->port);
  if (!port) return opErr(Error::address("invalid port", std::string(address)));
  auto ips = lookupHost(hp->host);
  if (!ips) return opErr(ips.error());
  std::optional<Error> first;
  for (const IpAddr& ip : *ips) {
    if ((fam == Family::v4 && !ip.isV4()) || (fam == Family::v6 && ip.isV4())) continue;
    auto c = dialTcp(TcpAddr{ip, *port}, deadline);
    if (c) return c;
    if (!first) first = c.error();
  }
  if (first) return fail(*first);
  return opErr(Error::address("no suitable address found", std::string(address)));
}

Result<ListenerPtr> listenTcp(const TcpAddr& addr) {
  const std::string at = addr.toString();
  auto err = [&](Error cause) { return fail(Error::netOp("listen", "tcp", "", at, std::move(cause))); };
  sockaddr_storage ss;
  // An unspecified IPv6 address listens on both families, as daemons expect of "[::]".
  socklen_t len = toSockaddr(addr, ss);
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return err(Error::os(errno, "socket"));
  int one = 1, zero = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ss.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int e = errno;
    ::close(fd);
    return err(Error::os(e, "bind"));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return err(Error::os(e, "listen"));
  }
  return ListenerPtr(std::make_shared<TcpListener>(fd));
}

Result<ListenerPtr> listen(std::string_view network, std::string_view address) {
  Family fam = TRY(parseNetwork(network));
  auto hp = splitHostPort(address);
  if (!hp) return fail(Error::netOp("listen", std::string(network), "", std::string(address), hp.error()));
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
  return listenTcp(TcpAddr{*ip, *port});
}

}  // namespace platform::net
