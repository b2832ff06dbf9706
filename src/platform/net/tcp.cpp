#include "platform/net/tcp.hpp"

#include "platform/net/socket.hpp"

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

using detail::Socket;

class TcpConn final : public Conn {
 public:
  // remote: the peer's address when the caller knows it already (from accept or connect),
  // which spares a system call per connection.
  TcpConn(int fd, std::string remote)
      : sock_(fd),
        local_{"tcp", detail::localText(fd)},
        remote_{"tcp", remote.empty() ? detail::peerText(fd) : std::move(remote)} {}

  // The deadline is checked before recv, so a read whose deadline has passed times out even when
  // bytes are already waiting.
  Result<std::size_t> read(base::MutByteSpan buf) override {
    Socket::Op op(sock_);
    if (!op) return opError("read", Error::closed());
    if (auto st = sock_.check(Socket::kRead); !st) return opError("read", st.error());
    // recv with a zero size returns 0, which the loop would take for the end of the stream.
    if (buf.empty()) return 0;
    for (;;) {
      ssize_t n = ::recv(sock_.fd(), buf.data(), buf.size(), 0);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        // The shutdown in close also makes recv return 0, so a local close must be told apart from
        // the peer ending its side.
        if (sock_.isClosed()) return opError("read", Error::closed());
        return fail(Error::eof());
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return opError("read", Error::os(errno, "read"));
      if (auto st = sock_.wait(Socket::kRead, POLLIN); !st) return opError("read", st.error());
    }
  }

  // Returns 0 when nothing has arrived yet. The end of the stream is an error, so with a non-empty
  // buffer 0 can only mean "try later".
  Result<std::size_t> tryRead(base::MutByteSpan buf) override {
    Socket::Op op(sock_);
    if (!op) return opError("read", Error::closed());
    if (auto st = sock_.check(Socket::kRead); !st) return opError("read", st.error());
    if (buf.empty()) return 0;
    for (;;) {
      ssize_t n = ::recv(sock_.fd(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        if (sock_.isClosed()) return opError("read", Error::closed());
        return fail(Error::eof());
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return 0;
      return opError("read", Error::os(errno, "read"));
    }
  }

  bool peerEnded() override {
    Socket::Op op(sock_);
    if (!op) return true;
    pollfd p{sock_.fd(), POLLRDHUP, 0};
    int r;
    do r = ::poll(&p, 1, 0);
    while (r < 0 && errno == EINTR);
    return r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  // Sends the whole buffer or fails; on failure the caller isn't told how much went out. With 10
  // bytes of which send takes 6, the span shrinks to the last 4 and the loop goes on. The deadline
  // is looked at on entry and in each wait, not between sends that make progress.
  Status write(base::ByteSpan buf) override {
    Socket::Op op(sock_);
    if (!op) return opError("write", Error::closed());
    if (auto st = sock_.check(Socket::kWrite); !st) return opError("write", st.error());
    while (!buf.empty()) {
      // Without MSG_NOSIGNAL, writing to a connection the peer has dropped would raise SIGPIPE,
      // which by default ends the process; with it the call fails with EPIPE.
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

  // Ends only the sending side: the peer reads to the end of the stream while read here keeps
  // working. The descriptor stays open until close or destruction.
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

  // Declared first so that it owns the descriptor before the address texts are built; should
  // building them throw, its destructor still closes it.
  Socket sock_;
  Addr local_, remote_;
};

class TcpListener final : public Listener {
 public:
  explicit TcpListener(int fd) : sock_(fd), addr_{"tcp", detail::localText(fd)} {}

  Result<ConnPtr> accept() override {
    Socket::Op op(sock_);
    if (!op) return opError(Error::closed());
    if (auto st = sock_.check(Socket::kRead); !st) return opError(st.error());
    for (;;) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      int fd = ::accept4(sock_.fd(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) return adoptTcpSocket(fd, detail::sockaddrText(peer));
      // ECONNABORTED means a queued connection died before it was taken. That concerns one peer,
      // not the listener, so the next one is tried.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (sock_.isClosed()) return opError(Error::closed());
      if (errno != EAGAIN) return opError(Error::os(errno, "accept"));
      // Readiness is only a hint: another thread may take the connection first, and then accept4
      // gives EAGAIN and the loop waits again.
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

// The descriptor must already be non-blocking, since nothing here sets that; a blocking one would
// sit in recv or send past its deadline. TCP_NODELAY lets small writes leave without waiting for
// earlier ones to be acknowledged, and its failure is ignored because the connection works without
// it.
ConnPtr adoptTcpSocket(int fd, std::string remote) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::make_shared<TcpConn>(fd, std::move(remote));
}

Result<ConnPtr> dialTcp(const TcpAddr& addr, Deadline deadline) {
  const std::string to = addr.toString();
  auto err = [&](Error cause) { return fail(Error::netOp("dial", "tcp", "", to, std::move(cause))); };
  sockaddr_storage ss;
  socklen_t len = detail::toSockaddr(addr, ss);
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return err(Error::os(errno, "socket"));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) {
      // Saved first, because the close may overwrite errno.
      int e = errno;
      ::close(fd);
      return err(Error::os(e, "connect"));
    }
    for (;;) {
      auto r = detail::pollUntil(fd, POLLOUT, deadline);
      if (!r || *r == detail::PollResult::timed_out) {
        ::close(fd);
        return err(r ? Error::timeout() : r.error());
      }
      // A woken poll goes round again with the same absolute deadline, so wake-ups don't lengthen
      // the dial.
      if (*r == detail::PollResult::ready) break;
    }
    // A socket turns writable when the connect fails as well as when it succeeds; SO_ERROR holds
    // the actual outcome.
    int soErr = 0;
    socklen_t sl = sizeof soErr;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &sl);
    if (soErr != 0) {
      ::close(fd);
      return err(Error::os(soErr, "connect"));
    }
  }
  return adoptTcpSocket(fd, detail::sockaddrText(ss));
}

Result<std::vector<IpAddr>> lookupHost(std::string_view host) {
  // An IP literal is returned as the only result, without asking the resolver.
  if (auto ip = IpAddr::parse(host)) return std::vector<IpAddr>{*ip};
  std::string h(host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing the socket type stops getaddrinfo from listing an address once for each type.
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
  // IPv6 addresses go after the IPv4 ones unless already in the list: A with B, B gives A, B.
  for (auto& a : v6) {
    if (std::find(v4.begin(), v4.end(), a) == v4.end()) v4.push_back(a);
  }
  if (v4.empty()) return fail(Error::lookup(h, "", "no such host"));
  return v4;
}

using detail::Family;

// Tries the looked-up addresses in order and returns the first that connects. The deadline is a
// point in time shared by the attempts, so one that uses it up leaves nothing for those after it.
Result<ConnPtr> dial(std::string_view network, std::string_view address, Deadline deadline) {
  Family fam = TRY(detail::parseNetwork(network, "tcp"));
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
    // The first failure is the one reported. dialTcp has already wrapped it with the address it
    // tried, so it is returned below without opErr.
    if (!first) first = c.error();
  }
  if (first) return fail(*first);
  // Reached when the family filter skipped every address, such as "tcp6" for a host with only IPv4
  // addresses.
  return opErr(Error::address("no suitable address found", std::string(address)));
}

Result<ListenerPtr> listenTcp(const TcpAddr& addr) {
  int fd = TRY(detail::bindSocket(addr, SOCK_STREAM, "listen", "tcp"));
  return ListenerPtr(std::make_shared<TcpListener>(fd));
}

Result<ListenerPtr> listen(std::string_view network, std::string_view address) {
  Family fam = TRY(detail::parseNetwork(network, "tcp"));
  return listenTcp(TRY(detail::parseListenAddr(network, fam, address)));
}

}  // namespace platform::net
