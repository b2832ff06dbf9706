#include "platform/net/udp.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/net/socket.hpp"

namespace platform::net {

using base::Deadline;
using base::Error;
using base::fail;
using base::Result;
using base::Status;
using detail::Socket;

namespace {

class UdpConn final : public PacketConn {
 public:
  UdpConn(int fd, int family) : sock_(fd), family_(family), local_{"udp", detail::localText(fd)} {}

  // Returns one datagram per call. An empty datagram is a success with 0 bytes, not an end of
  // stream, and one longer than buf is cut to fit, with the rest lost. from may be null when the
  // sender doesn't matter.
  Result<std::size_t> readFrom(base::MutByteSpan buf, Addr* from) override {
    Socket::Op op(sock_);
    if (!op) return opError("read", "", Error::closed());
    if (auto st = sock_.check(Socket::kRead); !st) return opError("read", "", st.error());
    for (;;) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      ssize_t n = ::recvfrom(sock_.fd(), buf.data(), buf.size(), 0,
                             reinterpret_cast<sockaddr*>(&ss), &len);
      if (n >= 0) {
        if (from) *from = Addr{"udp", detail::sockaddrText(ss)};
        return static_cast<std::size_t>(n);
      }
      if (errno == EINTR) continue;
      // Tested before the errors that are retried, so a closed socket ends the loop.
      if (sock_.isClosed()) return opError("read", "", Error::closed());
      // An ICMP error for an earlier send; the next datagram may still come.
      if (errno == ECONNREFUSED) continue;
      if (errno != EAGAIN) return opError("read", "", Error::os(errno, "recvfrom"));
      if (auto st = sock_.wait(Socket::kRead, POLLIN); !st) return opError("read", "", st.error());
    }
  }

  Result<std::size_t> writeTo(base::ByteSpan buf, const Addr& to) override {
    Socket::Op op(sock_);
    sockaddr_storage ss;
    socklen_t len = TRY(startWrite(op, to, ss, "sendto"));
    for (;;) {
      ssize_t n = ::sendto(sock_.fd(), buf.data(), buf.size(), MSG_NOSIGNAL,
                           reinterpret_cast<sockaddr*>(&ss), len);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (sock_.isClosed()) return opError("write", to.text, Error::closed());
      if (errno != EAGAIN && errno != ENOBUFS) {
        return opError("write", to.text, Error::os(errno, "sendto"));
      }
      if (auto st = sock_.wait(Socket::kWrite, POLLOUT); !st) {
        return opError("write", to.text, st.error());
      }
    }
  }

  Result<std::size_t> readBatch(std::span<const base::MutByteSpan> bufs,
                                std::span<std::size_t> lens, std::span<Addr> froms) override {
    Socket::Op op(sock_);
    if (!op) return opError("read", "", Error::closed());
    if (auto st = sock_.check(Socket::kRead); !st) return opError("read", "", st.error());
    std::size_t want = std::min(bufs.size(), kBatch);
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    sockaddr_storage ss[kBatch];
    for (std::size_t i = 0; i < want; ++i) {
      iov[i] = {bufs[i].data(), bufs[i].size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &ss[i];
      msgs[i].msg_hdr.msg_namelen = sizeof ss[i];
    }
    for (;;) {
      int n = ::recvmmsg(sock_.fd(), msgs, static_cast<unsigned>(want), 0, nullptr);
      if (n > 0) {
        for (int i = 0; i < n; ++i) {
          lens[i] = msgs[i].msg_len;
          if (!froms.empty()) froms[i] = Addr{"udp", detail::sockaddrText(ss[i])};
        }
        return static_cast<std::size_t>(n);
      }
      if (n == 0) continue;
      if (errno == EINTR) continue;
      if (sock_.isClosed()) return opError("read", "", Error::closed());
      if (errno == ECONNREFUSED) continue;
      if (errno != EAGAIN) return opError("read", "", Error::os(errno, "recvmmsg"));
      if (auto st = sock_.wait(Socket::kRead, POLLIN); !st) return opError("read", "", st.error());
    }
  }

  Status writeBatch(std::span<const base::ByteSpan> pkts, const Addr& to) override {
    Socket::Op op(sock_);
    sockaddr_storage ss;
    socklen_t len = TRY(startWrite(op, to, ss, "sendmmsg"));
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    while (!pkts.empty()) {
      std::size_t k = std::min(pkts.size(), kBatch);
      for (std::size_t i = 0; i < k; ++i) {
        iov[i] = {const_cast<std::uint8_t*>(pkts[i].data()), pkts[i].size()};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &ss;
        msgs[i].msg_hdr.msg_namelen = len;
      }
      int n = ::sendmmsg(sock_.fd(), msgs, static_cast<unsigned>(k), MSG_NOSIGNAL);
      if (n > 0) {
        pkts = pkts.subspan(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (sock_.isClosed()) return opError("write", to.text, Error::closed());
      if (n < 0 && errno != EAGAIN && errno != ENOBUFS) {
        return opError("write", to.text, Error::os(errno, "sendmmsg"));
      }
      if (auto st = sock_.wait(Socket::kWrite, POLLOUT); !st) {
        return opError("write", to.text, st.error());
      }
    }
    return {};
  }

  Status close() override {
    if (!sock_.close()) return opError("close", "", Error::closed());
    return {};
  }
  Addr localAddr() const override { return local_; }
  Status setReadDeadline(Deadline d) override {
    sock_.setDeadline(Socket::kRead, d);
    return {};
  }
  Status setWriteDeadline(Deadline d) override {
    sock_.setDeadline(Socket::kWrite, d);
    return {};
  }

 private:
  // The checks every write makes before its system call, and the destination in ss.
  Result<socklen_t> startWrite(const Socket::Op& op, const Addr& to, sockaddr_storage& ss,
                               const char* call) {
    if (!op) return opError("write", to.text, Error::closed());
    if (auto st = sock_.check(Socket::kWrite); !st) return opError("write", to.text, st.error());
    auto dst = parseTcpAddr(to.text);
    if (!dst) return opError("write", to.text, dst.error());
    if (family_ == AF_INET && !dst->ip.isV4()) {
      return opError("write", to.text, Error::os(EAFNOSUPPORT, call));
    }
    return detail::toSockaddr(*dst, ss, family_ == AF_INET6);
  }

  base::Unexpected opError(const char* op, const std::string& to, Error cause) const {
    return fail(Error::netOp(op, "udp", local_.text, to, std::move(cause)));
  }

  // Datagrams per system call; a KCP flush rarely makes more.
  static constexpr std::size_t kBatch = 64;

  Socket sock_;
  int family_;
  // Read from the socket after the bind, so listening on port 0 shows the port the system picked.
  Addr local_;
};

}  // namespace

namespace {
// KCP sends its whole window at once (it has no congestion window), so a burst of a few
// hundred datagrams is normal: deep buffers keep the kernel from dropping most of it. Best
// effort; the forced form works for root, the plain one up to the system's maximum.
void deepenBuffers(int fd) {
  // 4 << 20 is 4194304 bytes, asked for in each direction.
  int bytes = 4 << 20;
  for (auto [force, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, {SO_SNDBUFFORCE, SO_SNDBUF}}) {
    if (::setsockopt(fd, SOL_SOCKET, force, &bytes, sizeof bytes) != 0)
      (void)::setsockopt(fd, SOL_SOCKET, plain, &bytes, sizeof bytes);
  }
}
}  // namespace

Result<PacketConnPtr> listenUdp(const TcpAddr& addr) {
  int fd = TRY(detail::bindSocket(addr, SOCK_DGRAM, "listen", "udp"));
  deepenBuffers(fd);
  // Must match the family bindSocket chose from the same address, because writeTo encodes
  // destinations by it.
  int family = addr.ip.isV4() ? AF_INET : AF_INET6;
  return PacketConnPtr(std::make_shared<UdpConn>(fd, family));
}

Result<PacketConnPtr> listenPacket(std::string_view network, std::string_view address) {
  auto fam = TRY(detail::parseNetwork(network, "udp"));
  return listenUdp(TRY(detail::parseListenAddr(network, fam, address)));
}

}  // namespace platform::net
