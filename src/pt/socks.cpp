// The client transports' SOCKS5 listener (RFC 1928, with RFC 1929 username/password carrying
// the per-connection transport arguments).

#include <array>
#include <cstdio>

#include "base/time.hpp"
#include "platform/net/tcp.hpp"
#include "pt/pt.hpp"

namespace pt {
namespace {

using base::Error;
using base::Result;
using base::Status;

// Runs the server side of a SOCKS5 handshake and hands out connections whose request has been read
// but not yet answered. AcceptSocks calls socks5Handshake, which negotiates a method, reads the
// transport arguments if the client logs in, and then reads the target, all through one Rw buffer.
// Each client message must end exactly where the server's turn begins, which Rw::flush enforces.
// The final reply is left to the caller, through Grant, Reject or RejectReason.
constexpr std::uint8_t kSocksVersion = 0x05;
constexpr std::uint8_t kAuthNone = 0x00;
constexpr std::uint8_t kAuthRFC1929 = 0x02;
constexpr std::uint8_t kAuthNoAcceptable = 0xFF;
constexpr std::uint8_t kAuthRFC1929Ver = 0x01;
constexpr std::uint8_t kAuthRFC1929Success = 0x00;
constexpr std::uint8_t kAuthRFC1929Fail = 0x01;
constexpr std::uint8_t kCmdConnect = 0x01;
constexpr std::uint8_t kAtypV4 = 0x01;
constexpr std::uint8_t kAtypDomain = 0x03;
constexpr std::uint8_t kAtypV6 = 0x04;
constexpr std::uint8_t kRepSucceeded = 0x00;
constexpr std::uint8_t kRepGeneralFailure = 0x01;
constexpr std::uint8_t kRepCommandNotSupported = 0x07;
constexpr std::uint8_t kRepAddressNotSupported = 0x08;
constexpr auto kHandshakeTimeout = std::chrono::seconds(5);
constexpr std::size_t kBufferSize = 4096;

std::string hex2(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "0x%02x", v);
  return b;
}

// Buffered both ways, so that bytes a client sent ahead of our answer are seen and refused.
class Rw {
 public:
  explicit Rw(platform::net::Conn& c) : c_(c) {}

  // Refills only when the buffer is used up. One read may bring in more than the current message;
  // the surplus stays between pos_ and len_, where flush finds it.
  Result<std::uint8_t> readByte() {
    if (pos_ == len_) {
      std::size_t n = TRY(c_.read(base::MutByteSpan(buf_.data(), buf_.size())));
      pos_ = 0;
      len_ = n;
    }
    return buf_[pos_++];
  }
  Result<std::string> readBytes(std::size_t n) {
    std::string out;
    out.reserve(n);
    while (out.size() < n) {
      if (pos_ == len_) {
        auto r = c_.read(base::MutByteSpan(buf_.data(), buf_.size()));
        // The end of the stream inside a counted field means a truncated message, so it becomes an
        // unexpected EOF; readByte passes it on unchanged.
        if (!r) return base::fail(r.error().isEof() ? Error::unexpectedEof() : r.error());
        pos_ = 0;
        len_ = *r;
      }
      // With 16 bytes wanted, 10 already copied and 20 in the buffer, this takes 6 and leaves 14.
      std::size_t take = std::min(n - out.size(), len_ - pos_);
      out.append(reinterpret_cast<const char*>(buf_.data() + pos_), take);
      pos_ += take;
    }
    return out;
  }
  Status readByteVerify(const char* field, std::uint8_t expected) {
    std::uint8_t b = TRY(readByte());
    if (b != expected) {
      return base::fail(Error::protocol("SOCKS message field " + std::string(field) + " was " +
                                        hex2(b) + ", not " + hex2(expected)));
    }
    return {};
  }
  // Only queues the bytes; the client sees them after flush.
  void write(std::initializer_list<std::uint8_t> bytes) { out_.insert(out_.end(), bytes); }
  // Sends the queued answer first and then checks for early input, so the client gets its answer
  // even when the result is an error.
  Status flush() {
    if (!out_.empty()) {
      base::Bytes pending;
      // The queue is emptied before the write, so a failed write is not repeated by a later flush.
      pending.swap(out_);
      TRY(c_.write(pending));
    }
    // A greeting of 05 01 02 with three more bytes in the same read fails here, with 3 bytes left.
    if (len_ > pos_) {
      return base::fail(
          Error::protocol(std::to_string(len_ - pos_) + " bytes left after SOCKS message"));
    }
    return {};
  }

 private:
  platform::net::Conn& c_;
  std::array<std::uint8_t, kBufferSize> buf_{};
  std::size_t pos_ = 0, len_ = 0;
  base::Bytes out_;
};

Status sendSocks5Response(Rw& rw, std::uint8_t code) {
  rw.write({kSocksVersion, code, 0x00, kAtypV4, 0, 0, 0, 0, 0, 0});
  return rw.flush();
}

Result<std::uint8_t> socksNegotiateAuth(Rw& rw) {
  TRY(rw.readByteVerify("version", kSocksVersion));
  std::uint8_t n = TRY(rw.readByte());
  std::string methods = TRY(rw.readBytes(n));
  std::uint8_t choice = kAuthNoAcceptable;
  // Username/password wins over no authentication when both are offered, because it alone can
  // carry transport arguments. An empty method list leaves 0xFF.
  if (methods.find(static_cast<char>(kAuthRFC1929)) != std::string::npos) {
    choice = kAuthRFC1929;
  } else if (methods.find(static_cast<char>(kAuthNone)) != std::string::npos) {
    choice = kAuthNone;
  }
  // A refusal is sent here too; socksAuthenticate turns it into an error afterwards.
  rw.write({kSocksVersion, choice});
  TRY(rw.flush());
  return choice;
}

Status socksAuthRFC1929(Rw& rw, SocksRequest& req) {
  // The flush result is dropped so that the caller sees the original cause.
  auto failWith = [&](Error e) -> Status {
    rw.write({kAuthRFC1929Ver, kAuthRFC1929Fail});
    (void)rw.flush();
    return base::fail(std::move(e));
  };
  if (auto st = rw.readByteVerify("auth version", kAuthRFC1929Ver); !st) {
    return failWith(st.error());
  }
  std::uint8_t ulen = TRY(rw.readByte());
  if (ulen == 0) return failWith(Error::protocol("RFC1929 username with 0 length"));
  req.Username = TRY(rw.readBytes(ulen));
  std::uint8_t plen = TRY(rw.readByte());
  if (plen == 0) return failWith(Error::protocol("RFC1929 password with 0 length"));
  req.Password = TRY(rw.readBytes(plen));
  // A single NUL stands for "no password": the field cannot be empty on the wire.
  if (req.Password.size() == 1 && req.Password[0] == '\0') req.Password.clear();
  // Each field holds at most 255 bytes, so the argument string may run on from one into the other.
  // They are joined with nothing between: "a=1;b=" and "2" give a=1 and b=2.
  auto args = parseClientParameters(req.Username + req.Password);
  if (!args) return failWith(args.error());
  req.args = std::move(*args);
  // Only queued here; the flush in socksAuthenticate sends it.
  rw.write({kAuthRFC1929Ver, kAuthRFC1929Success});
  return {};
}

Status socksAuthenticate(Rw& rw, std::uint8_t method, SocksRequest& req) {
  switch (method) {
    case kAuthNone:
      return rw.flush();
    case kAuthRFC1929:
      TRY(socksAuthRFC1929(rw, req));
      return rw.flush();
    case kAuthNoAcceptable:
      return base::fail(Error::protocol("SOCKS method select had no compatible methods"));
    default:
      return base::fail(
          Error::protocol("SOCKS method select picked a unsupported method " + hex2(method)));
  }
}

Status socksReadCommand(Rw& rw, SocksRequest& req) {
  auto reject = [&](std::uint8_t code, Error e) -> Status {
    (void)sendSocks5Response(rw, code);
    return base::fail(std::move(e));
  };
  if (auto st = rw.readByteVerify("version", kSocksVersion); !st) {
    return reject(kRepGeneralFailure, st.error());
  }
  if (auto st = rw.readByteVerify("command", kCmdConnect); !st) {
    return reject(kRepCommandNotSupported, st.error());
  }
  if (auto st = rw.readByteVerify("reserved", 0x00); !st) {
    return reject(kRepGeneralFailure, st.error());
  }
  std::uint8_t atyp = TRY(rw.readByte());
  std::string host;
  switch (atyp) {
    case kAtypV4: {
      std::string b = TRY(rw.readBytes(4));
      host = platform::net::IpAddr::fromV4Bytes(reinterpret_cast<const std::uint8_t*>(b.data()))
                 .toString();
      break;
    }
    case kAtypDomain: {
      std::uint8_t n = TRY(rw.readByte());
      if (n == 0) return base::fail(Error::protocol("SOCKS request had domain name with 0 length"));
      host = TRY(rw.readBytes(n));
      // The resolver would stop at a NUL and reach whatever the prefix names.
      if (host.find('\0') != std::string::npos) {
        return reject(kRepGeneralFailure, Error::protocol("SOCKS request had domain name with a NUL byte"));
      }
      break;
    }
    case kAtypV6: {
      std::string b = TRY(rw.readBytes(16));
      auto ip = platform::net::IpAddr::fromV6Bytes(reinterpret_cast<const std::uint8_t*>(b.data()));
      // The brackets keep the address apart from the port appended below, as in "[::1]:443".
      host = "[" + ip.toString() + "]";
      break;
    }
    default:
      return reject(kRepAddressNotSupported,
                    Error::protocol("SOCKS request had unsupported address type " + hex2(atyp)));
  }
  std::string port = TRY(rw.readBytes(2));
  // Nothing is queued, so this only checks that the client sent no data ahead of the reply.
  TRY(rw.flush());
  // High byte first: 0x01 0xBB gives 443. The casts keep bytes from 0x80 up from turning negative
  // where char is signed.
  unsigned p = (static_cast<unsigned char>(port[0]) << 8) | static_cast<unsigned char>(port[1]);
  req.Target = host + ":" + std::to_string(p);
  return {};
}

// Writes straight to the connection, since the handshake's Rw no longer exists when the caller
// decides.
Status sendReply(platform::net::Conn& c, std::uint8_t code) {
  const std::uint8_t reply[10] = {kSocksVersion, code, 0x00, kAtypV4, 0, 0, 0, 0, 0, 0};
  return c.write(reply);
}

}  // namespace

// The buffer in rw is lost on return, which drops no client data because the last flush insisted
// that it be empty.
Result<SocksRequest> socks5Handshake(platform::net::Conn& c) {
  Rw rw(c);
  SocksRequest req;
  std::uint8_t method = TRY(socksNegotiateAuth(rw));
  TRY(socksAuthenticate(rw, method, req));
  TRY(socksReadCommand(rw, req));
  return req;
}

Status SocksConn::Grant() { return sendReply(*this, kRepSucceeded); }
Status SocksConn::Reject() { return sendReply(*this, kRepGeneralFailure); }
// The code goes out unchanged, so it should be one of the RFC 1928 reply codes.
Status SocksConn::RejectReason(std::uint8_t code) { return sendReply(*this, code); }

Result<SocksConnPtr> SocksListener::AcceptSocks() {
  for (;;) {
    platform::net::ConnPtr c = TRY(ln_->accept());
    // The lambda catches what TRY returns, so a failed handshake ends up in req instead of leaving
    // AcceptSocks; only an accept error does that.
    auto req = [&]() -> Result<SocksRequest> {
      TRY(c->setDeadline(base::deadlineIn(kHandshakeTimeout)));
      SocksRequest r = TRY(socks5Handshake(*c));
      // Without this the handshake limit would also cut off the traffic that follows.
      TRY(c->setDeadline(base::kNoDeadline));
      return r;
    }();
    if (req) return std::make_shared<SocksConn>(std::move(c), std::move(*req));
    // A failed handshake concerns that client only.
    (void)c->close();
  }
}

// The result is still a SocksConn behind the base pointer, and its request is still unanswered.
Result<platform::net::ConnPtr> SocksListener::Accept() {
  SocksConnPtr c = TRY(AcceptSocks());
  return platform::net::ConnPtr(std::move(c));
}

std::shared_ptr<SocksListener> NewSocksListener(platform::net::ListenerPtr ln) {
  return std::make_shared<SocksListener>(std::move(ln));
}

Result<std::shared_ptr<SocksListener>> ListenSocks(std::string_view network,
                                                  std::string_view addr) {
  platform::net::ListenerPtr ln = TRY(platform::net::listen(network, addr));
  return NewSocksListener(std::move(ln));
}

}  // namespace pt
