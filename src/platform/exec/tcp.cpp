#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/ip/tcp.hpp>

#include "platform/exec/buffers.hpp"
#include "platform/exec/conn.hpp"
#include "platform/net/socket.hpp"
#include "platform/net/tcp.hpp"

namespace platform::exec {

using base::Deadline;
using base::Error;
using base::fail;
using base::Result;
using base::Status;
namespace ndetail = net::detail;

namespace {

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

asio::ip::tcp protocolOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ss.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
}

// asio takes any socket it is handed for a possible duplicate, removes it from epoll by hand
// when it closes, and makes it non-blocking with a call of its own. A socket this file made
// itself, non-blocking from the start and shared with nobody, is said to be so and spares both.
class Socket : public asio::ip::tcp::socket {
 public:
  using asio::ip::tcp::socket::basic_stream_socket;
  explicit Socket(asio::ip::tcp::socket&& s) : asio::ip::tcp::socket(std::move(s)) {}
  void ownFreshNonBlocking() {
    auto& st = impl_.get_implementation().state_;
    st = static_cast<unsigned char>((st & ~asio::detail::socket_ops::possible_dup) |
                                    asio::detail::socket_ops::internal_non_blocking);
  }
  // Once the number is handed out it may be duplicated, and a duplicate keeps the epoll entry.
  void mayBeShared() { impl_.get_implementation().state_ |= asio::detail::socket_ops::possible_dup; }
};

// An accepted or dialled descriptor (non-blocking, close-on-exec, nobody else's) on loop.
Result<Socket> adoptFresh(int fd, Loop& loop, int family) {
  Socket s(loop.context());
  std::error_code ec;
  s.assign(family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return fail(Error::os(ec.value(), "socket"));
  }
  s.ownFreshNonBlocking();
  return s;
}

// One direction's deadline: a timer, made only once a deadline is set, that cancels the
// operation in flight when it fires.
struct Direction {
  Deadline deadline{};
  std::unique_ptr<asio::steady_timer> timer;
  asio::cancellation_signal cancel;
  std::uint32_t gen = 0;
  bool inFlight = false;
  bool timedOut = false;
  bool passed() const { return base::hasDeadline(deadline) && base::Clock::now() >= deadline; }
};

class TcpConn final : public AsyncConn, public std::enable_shared_from_this<TcpConn> {
 public:
  TcpConn(int fd, Loop& loop, std::string remote)
      : loop_(loop),
        sock_(loop.context()),
        fd_(fd),
        remote_{"tcp", remote.empty() ? ndetail::peerText(fd) : std::move(remote)} {
    (void)local();
    std::error_code ec;
    sock_.assign(protocolOf(fd), fd, ec);
    if (ec) ::close(fd);
    sock_.non_blocking(true, ec);
  }
  // A connected socket from adoptFresh, with its options set. Its own address is asked for
  // only when something wants it: most connections never say it.
  TcpConn(Socket s, Loop& loop, std::string remote)
      : loop_(loop), sock_(std::move(s)), fd_(sock_.native_handle()), remote_{"tcp", std::move(remote)} {}
  ~TcpConn() override {
    std::error_code ec;
    sock_.close(ec);
  }

  Loop& loop() override { return loop_; }

  Task<Result<std::size_t>> read(base::MutByteSpan buf) override {
    Direction& d = dir_[0];
    if (closed_) co_return opError("read", Error::closed());
    if (d.passed()) co_return opError("read", Error::timeout());
    if (buf.empty()) co_return 0;
    if (peerEnded_) co_return fail(Error::eof());
    // The common case, data already waiting, without a trip through the reactor.
    for (;;) {
      ssize_t n = ::recv(sock_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) co_return static_cast<std::size_t>(n);
      if (n == 0) co_return fail(Error::eof());
      if (errno == EINTR) continue;
      if (errno != EAGAIN) co_return opError("read", Error::os(errno, "read"));
      break;
    }
    // asio's own read retries under the reactor's lock, so a byte that arrives between the
    // attempt above and the wait is not missed.
    begin(0);
    auto [ec, n] = co_await sock_.async_read_some(
        asio::buffer(buf.data(), buf.size()), asio::bind_cancellation_slot(d.cancel.slot(), kAsTuple));
    if (auto err = end(0, ec)) {
      if (ec == asio::error::eof) co_return fail(Error::eof());
      co_return fail(*err);
    }
    co_return n;
  }

  Result<std::size_t> tryRead(base::MutByteSpan buf) override {
    if (closed_) return opError("read", Error::closed());
    if (dir_[0].passed()) return opError("read", Error::timeout());
    if (peerEnded_) return buf.empty() ? Result<std::size_t>(0) : fail(Error::eof());
    for (;;) {
      ssize_t n = ::recv(sock_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) return buf.empty() ? Result<std::size_t>(0) : fail(Error::eof());
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return 0;
      return opError("read", Error::os(errno, "read"));
    }
  }

  Task<Status> readable() override {
    Direction& d = dir_[0];
    if (closed_) co_return opError("read", Error::closed());
    if (d.passed()) co_return opError("read", Error::timeout());
    if (peerEnded_) co_return Status{};
    std::uint8_t peek;
    begin(0);
    auto [ec, n] = co_await sock_.async_receive(asio::buffer(&peek, 1), asio::socket_base::message_peek,
                                                 asio::bind_cancellation_slot(d.cancel.slot(), kAsTuple));
    (void)n;
    auto err = end(0, ec);
    if (err && (closed_ || d.timedOut)) co_return fail(*err);
    // Nothing can follow the end, so the read after this one need not ask again.
    if (ec == asio::error::eof) peerEnded_ = true;
    co_return Status{};  // data, the end of stream or a socket error: the read reports it
  }

  Task<Status> write(base::ByteSpan buf) override {
    Direction& d = dir_[1];
    if (closed_) co_return opError("write", Error::closed());
    if (d.passed()) co_return opError("write", Error::timeout());
    while (!buf.empty()) {
      ssize_t n = ::send(sock_.native_handle(), buf.data(), buf.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        buf = buf.subspan(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) co_return opError("write", Error::os(errno, "write"));
      begin(1);
      auto [ec, m] = co_await sock_.async_write_some(asio::buffer(buf.data(), buf.size()),
                                                     asio::bind_cancellation_slot(d.cancel.slot(), kAsTuple));
      if (auto err = end(1, ec)) co_return fail(*err);
      buf = buf.subspan(m);
    }
    co_return Status{};
  }

  Task<Status> writeGather(std::span<const base::ByteSpan> pieces) override {
    Direction& d = dir_[1];
    if (closed_) co_return opError("write", Error::closed());
    if (d.passed()) co_return opError("write", Error::timeout());
    std::size_t i = 0, off = 0;  // the unsent rest starts off bytes into pieces[i]
    while (i < pieces.size()) {
      iov_.clear();
      for (std::size_t j = i; j < pieces.size() && iov_.size() < kMaxIov; ++j) {
        const std::size_t skip = j == i ? off : 0;
        if (pieces[j].size() > skip) {
          iov_.push_back({const_cast<std::uint8_t*>(pieces[j].data()) + skip, pieces[j].size() - skip});
        }
      }
      if (iov_.empty()) break;
      msghdr m{};
      m.msg_iov = iov_.data();
      m.msg_iovlen = iov_.size();
      ssize_t n = ::sendmsg(sock_.native_handle(), &m, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        for (auto left = static_cast<std::size_t>(n); left > 0;) {
          const std::size_t take = std::min(left, pieces[i].size() - off);
          off += take;
          left -= take;
          if (off == pieces[i].size()) {
            ++i;
            off = 0;
          }
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) co_return opError("write", Error::os(errno, "write"));
      begin(1);
      auto [ec] = co_await sock_.async_wait(asio::socket_base::wait_write,
                                            asio::bind_cancellation_slot(d.cancel.slot(), kAsTuple));
      if (auto err = end(1, ec)) co_return fail(*err);
    }
    co_return Status{};
  }

  Status closeWrite() override {
    if (closed_) return opError("close", Error::closed());
    if (::shutdown(sock_.native_handle(), SHUT_WR) != 0) return opError("close", Error::os(errno, "shutdown"));
    writeShut_ = true;
    return {};
  }

  Status close() override {
    if (closeAsked_.exchange(true)) return opError("close", Error::closed());
    if (loop_.inLoop()) {
      closeNow();
    } else {
      loop_.post([self = shared_from_this()] { self->closeNow(); });
    }
    return {};
  }

  int socketHandle() override {
    if (closed_) return -1;
    // Asked while the number is still this socket's, for whoever holds a duplicate.
    (void)local();
    handedOut_ = true;
    sock_.mayBeShared();
    return sock_.native_handle();
  }
  net::Addr localAddr() const override { return local(); }
  net::Addr remoteAddr() const override { return remote_; }
  Status setReadDeadline(Deadline dl) override { return setDeadlineOf(0, dl); }
  Status setWriteDeadline(Deadline dl) override { return setDeadlineOf(1, dl); }

 private:
  base::Unexpected opError(const char* op, Error cause) const {
    return fail(Error::netOp(op, "tcp", local().text, remote_.text, std::move(cause)));
  }

  // The blocking face may ask from another thread. Once a close is asked for, the number may
  // soon be another socket's, so an address not asked for before stays unknown.
  // A lock rather than call_once, whose every first run wakes the futex.
  const net::Addr& local() const {
    std::lock_guard lock(localMu_);
    if (!localKnown_) {
      local_ = {"tcp", closeAsked_ ? "" : ndetail::localText(fd_)};
      localKnown_ = true;
    }
    return local_;
  }

  void begin(int i) {
    Direction& d = dir_[i];
    d.inFlight = true;
    d.timedOut = false;
    arm(i);
  }

  // The error that ends an operation: closed, timed out, or what the socket said.
  std::optional<Error> end(int i, const std::error_code& ec) {
    Direction& d = dir_[i];
    d.inFlight = false;
    d.cancel.slot().clear();  // its handler points into the socket, which close may reset
    if (d.timer) d.timer->cancel();
    const char* op = i == 0 ? "read" : "write";
    if (closed_) return Error::netOp(op, "tcp", local().text, remote_.text, Error::closed());
    if (d.timedOut) return Error::netOp(op, "tcp", local().text, remote_.text, Error::timeout());
    if (!ec) return std::nullopt;
    if (ec == asio::error::eof) return Error::eof();
    return Error::netOp(op, "tcp", local().text, remote_.text, Error::os(ec.value(), op));
  }

  void arm(int i) {
    Direction& d = dir_[i];
    ++d.gen;
    if (!base::hasDeadline(d.deadline)) {
      if (d.timer) d.timer->cancel();
      return;
    }
    if (!d.timer) d.timer = std::make_unique<asio::steady_timer>(loop_.context());
    d.timer->expires_at(d.deadline);
    d.timer->async_wait([self = shared_from_this(), i, gen = d.gen](const std::error_code& ec) {
      Direction& dd = self->dir_[i];
      if (ec || gen != dd.gen || !dd.inFlight) return;
      dd.timedOut = true;
      dd.cancel.emit(asio::cancellation_type::terminal);
    });
  }

  Status setDeadlineOf(int i, Deadline dl) {
    auto apply = [this, i, dl] {
      dir_[i].deadline = dl;
      if (dir_[i].inFlight) arm(i);  // re-timed; a deadline already past fires at once
    };
    if (loop_.inLoop()) {
      apply();
    } else {
      loop_.post([self = shared_from_this(), apply] { apply(); });
    }
    return {};
  }

  void closeNow() {
    if (closed_) return;
    closed_ = true;
    std::error_code ec;
    // The end goes out before the close, and a duplicate's holder sees it; a socket whose
    // end went out already and that nobody else holds has nothing left to shut.
    if (!writeShut_ || handedOut_) ::shutdown(sock_.native_handle(), SHUT_RDWR);
    sock_.close(ec);  // fails what is in flight with operation_aborted
    for (auto& d : dir_) {
      if (d.timer) d.timer->cancel();
    }
  }

  Loop& loop_;
  Socket sock_;
  const int fd_;  // sock_'s number, readable from any thread
  mutable std::mutex localMu_;
  mutable bool localKnown_ = false;
  mutable net::Addr local_;
  net::Addr remote_;
  Direction dir_[2];
  static constexpr std::size_t kMaxIov = 256;
  std::vector<iovec> iov_;  // writeGather's, kept for the next one
  bool closed_ = false;  // on the loop
  bool peerEnded_ = false, writeShut_ = false, handedOut_ = false;  // on the loop
  std::atomic<bool> closeAsked_{false};
};

class TcpListener final : public AsyncListener, public std::enable_shared_from_this<TcpListener> {
 public:
  // ownLoop: connections stay on this listener's loop instead of going round the loops.
  TcpListener(int fd, Loop& loop, bool ownLoop = false)
      : loop_(loop), ownLoop_(ownLoop), acc_(loop.context()), addr_{"tcp", ndetail::localText(fd)} {
    // Accepted sockets inherit it.
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::error_code ec;
    acc_.assign(protocolOf(fd), fd, ec);
    if (ec) ::close(fd);
    acc_.non_blocking(true, ec);
  }

  Task<Result<AsyncConnPtr>> accept() override {
    for (;;) {
      if (closed_) co_return opError(Error::closed());
      // Accepted non-blocking and straight onto the loop it will live on: one registration,
      // and the peer's address from accept itself. TCP_NODELAY comes from the listener.
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      const int fd = ::accept4(acc_.native_handle(), reinterpret_cast<sockaddr*>(&ss), &len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        Loop& to = ownLoop_ ? loop_ : Executor::get().next();
        auto s = adoptFresh(fd, to, ss.ss_family);
        if (!s) co_return opError(s.error());
        co_return std::make_shared<TcpConn>(std::move(*s), to, ndetail::sockaddrText(ss));
      }
      if (errno == ECONNABORTED || errno == EINTR) continue;
      if (errno != EAGAIN) co_return opError(Error::os(errno, "accept"));
      auto [ec] = co_await acc_.async_wait(asio::socket_base::wait_read, kAsTuple);
      if (closed_) co_return opError(Error::closed());
      if (ec) co_return opError(Error::os(ec.value(), "accept"));
    }
  }

  Status close() override {
    if (closeAsked_.exchange(true)) return opError(Error::closed());
    auto now = [self = shared_from_this()] {
      self->closed_ = true;
      std::error_code ec;
      self->acc_.close(ec);
    };
    if (loop_.inLoop()) {
      now();
    } else {
      loop_.post(now);
    }
    return {};
  }
  net::Addr addr() const override { return addr_; }
  Loop& loop() override { return loop_; }

 private:
  base::Unexpected opError(Error cause) const {
    return fail(Error::netOp("accept", "tcp", addr_.text, "", std::move(cause)));
  }
  Loop& loop_;
  const bool ownLoop_;
  asio::ip::tcp::acceptor acc_;
  net::Addr addr_;
  bool closed_ = false;
  std::atomic<bool> closeAsked_{false};
};

}  // namespace

AsyncConnPtr adoptTcpSocket(int fd, Loop& loop, std::string remote) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::make_shared<TcpConn>(fd, loop, std::move(remote));
}

Result<AsyncListenerPtr> listenTcp(const net::TcpAddr& addr, Loop& loop) {
  int fd = TRY(ndetail::bindSocket(addr, SOCK_STREAM, "listen", "tcp"));
  return std::make_shared<TcpListener>(fd, loop);
}

Result<std::vector<AsyncListenerPtr>> listenTcpOnEveryLoop(const net::TcpAddr& addr) {
  // A socket that does not share the port first: an address in use fails here as it would
  // for one listener, rather than being shared with whatever holds it.
  net::TcpAddr at = addr;
  {
    int probe = TRY(ndetail::bindSocket(addr, SOCK_STREAM, "listen", "tcp"));
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const int got = ::getsockname(probe, reinterpret_cast<sockaddr*>(&ss), &len);
    ::close(probe);
    if (got != 0) return fail(Error::netOp("listen", "tcp", "", addr.toString(), Error::os(errno, "getsockname")));
    at.port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  Executor& e = Executor::get();
  std::vector<AsyncListenerPtr> out;
  for (std::size_t i = 0; i < e.size(); ++i) {
    auto fd = ndetail::bindSocket(at, SOCK_STREAM, "listen", "tcp", true);
    if (!fd) {
      for (auto& l : out) (void)l->close();
      return fail(fd.error());
    }
    out.push_back(std::make_shared<TcpListener>(*fd, e.loop(i), true));
  }
  return out;
}

Result<AsyncListenerPtr> listen(std::string_view network, std::string_view address, Loop& loop) {
  auto fam = TRY(ndetail::parseNetwork(network, "tcp"));
  auto a = TRY(ndetail::parseListenAddr(network, fam, address));
  return listenTcp(a, loop);
}

Task<Result<AsyncConnPtr>> dialTcp(net::TcpAddr addr, Deadline deadline) {
  const std::string to = addr.toString();
  auto err = [&](Error cause) { return fail(Error::netOp("dial", "tcp", "", to, std::move(cause))); };
  sockaddr_storage ss;
  socklen_t len = ndetail::toSockaddr(addr, ss);
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) co_return err(Error::os(errno, "socket"));
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Loop* home = Loop::current();
  if (!home) {
    ::close(fd);
    co_return err(Error("dial: not on a loop of the executor"));
  }
  auto s = adoptFresh(fd, *home, ss.ss_family);
  if (!s) co_return err(s.error());
  // The connect is ours rather than asio's, which polls and asks again once it completes.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&ss), len) == 0) {
    co_return std::make_shared<TcpConn>(std::move(*s), *home, ndetail::sockaddrText(ss));
  }
  if (errno != EINPROGRESS && errno != EINTR) co_return err(Error::os(errno, "connect"));
  // Shared with the timer's handler, which may run after this frame is gone.
  struct Watch {
    asio::cancellation_signal cancel;
    bool timedOut = false;
  };
  auto watch = std::make_shared<Watch>();
  asio::steady_timer timer(home->context());
  if (base::hasDeadline(deadline)) {
    timer.expires_at(deadline);
    timer.async_wait([watch](const std::error_code& e) {
      if (e) return;
      watch->timedOut = true;
      watch->cancel.emit(asio::cancellation_type::terminal);
    });
  }
  auto [wec] = co_await s->async_wait(asio::socket_base::wait_write,
                                      asio::bind_cancellation_slot(watch->cancel.slot(), kAsTuple));
  // The slot's handler points into the socket, which goes with this frame.
  watch->cancel.slot().clear();
  timer.cancel();
  if (watch->timedOut) co_return err(Error::timeout());
  if (wec) co_return err(Error::os(wec.value(), "connect"));
  int soErr = 0;
  socklen_t soLen = sizeof soErr;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &soLen) != 0) soErr = errno;
  if (soErr != 0) co_return err(Error::os(soErr, "connect"));
  co_return std::make_shared<TcpConn>(std::move(*s), *home, ndetail::sockaddrText(ss));
}

Task<Status> AsyncConn::writeGather(std::span<const base::ByteSpan> pieces) {
  if (pieces.size() == 1) co_return co_await writeBehind(pieces[0]);
  std::size_t total = 0;
  for (const auto& p : pieces) total += p.size();
  if (total == 0) co_return Status{};
  Buffer joined(total);
  std::size_t at = 0;
  for (const auto& p : pieces) {
    std::memcpy(joined.data() + at, p.data(), p.size());
    at += p.size();
  }
  co_return co_await writeBehind({joined.data(), total});
}

Task<Status> readFull(AsyncConn& c, base::MutByteSpan buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await c.read(buf.subspan(got));
    if (!n) {
      if (n.error().isEof() && got > 0) co_return fail(Error::unexpectedEof());
      co_return fail(n.error());
    }
    got += *n;
  }
  co_return Status{};
}

}  // namespace platform::exec
