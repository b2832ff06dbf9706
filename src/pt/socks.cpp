// The client transports' SOCKS5 listener (RFC 1928, with RFC 1929 username/password carrying
// the per-connection transport arguments).

#include <array>
#include <cstdio>
#include <optional>

#include "base/time.hpp"
#include "platform/exec/conn.hpp"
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

using platform::exec::Task;

// A coroutine's TRY that keeps the value: declares var from a Result, or returns its error.
#define CO_TRY_VALUE(var, ...)                                                   \
  auto var##Result_ = (__VA_ARGS__);                                             \
  if (!var##Result_) co_return std::unexpected(std::move(var##Result_).error()); \
  auto var = std::move(*var##Result_)

// The handshake's end of a connection: a loop's connection, or a blocking one read on the
// caller's thread (the coroutines then never wait).
struct Io {
  virtual ~Io() = default;
  virtual Task<Result<std::size_t>> read(base::MutByteSpan b) = 0;
  virtual Task<Status> write(base::ByteSpan b) = 0;
};

struct AsyncIo final : Io {
  explicit AsyncIo(platform::exec::AsyncConn& c) : c(c) {}
  Task<Result<std::size_t>> read(base::MutByteSpan b) override { return c.read(b); }
  Task<Status> write(base::ByteSpan b) override { return c.write(b); }
  platform::exec::AsyncConn& c;
};

struct BlockingIo final : Io {
  explicit BlockingIo(platform::net::Conn& c) : c(c) {}
  Task<Result<std::size_t>> read(base::MutByteSpan b) override { co_return c.read(b); }
  Task<Status> write(base::ByteSpan b) override { co_return c.write(b); }
  platform::net::Conn& c;
};

// Buffered both ways, so that bytes a client sent ahead of our answer are seen and refused.
class Rw {
 public:
  explicit Rw(Io& c) : c_(c) {}

  Task<Result<std::uint8_t>> readByte() {
    if (pos_ == len_) {
      CO_TRY_VALUE(n, co_await c_.read(base::MutByteSpan(buf_.data(), buf_.size())));
      pos_ = 0;
      len_ = n;
    }
    co_return buf_[pos_++];
  }
  Task<Result<std::string>> readBytes(std::size_t n) {
    std::string out;
    out.reserve(n);
    while (out.size() < n) {
      if (pos_ == len_) {
        auto r = co_await c_.read(base::MutByteSpan(buf_.data(), buf_.size()));
        if (!r) co_return base::fail(r.error().isEof() ? Error::unexpectedEof() : r.error());
        pos_ = 0;
        len_ = *r;
      }
      std::size_t take = std::min(n - out.size(), len_ - pos_);
      out.append(reinterpret_cast<const char*>(buf_.data() + pos_), take);
      pos_ += take;
    }
    co_return out;
  }
  Task<Status> readByteVerify(const char* field, std::uint8_t expected) {
    CO_TRY_VALUE(b, co_await readByte());
    if (b != expected) {
      co_return base::fail(Error::protocol("SOCKS message field " + std::string(field) + " was " +
                                           hex2(b) + ", not " + hex2(expected)));
    }
    co_return Status{};
  }
  void write(std::initializer_list<std::uint8_t> bytes) { out_.insert(out_.end(), bytes); }
  Task<Status> flush() {
    if (!out_.empty()) {
      base::Bytes pending;
      pending.swap(out_);
      CO_TRY(co_await c_.write(pending));
    }
    if (len_ > pos_) {
      co_return base::fail(
          Error::protocol(std::to_string(len_ - pos_) + " bytes left after SOCKS message"));
    }
    co_return Status{};
  }

 private:
  Io& c_;
  std::array<std::uint8_t, kBufferSize> buf_{};
  std::size_t pos_ = 0, len_ = 0;
  base::Bytes out_;
};

Task<Status> sendSocks5Response(Rw& rw, std::uint8_t code) {
  rw.write({kSocksVersion, code, 0x00, kAtypV4, 0, 0, 0, 0, 0, 0});
  co_return co_await rw.flush();
}

Task<Result<std::uint8_t>> socksNegotiateAuth(Rw& rw) {
  CO_TRY(co_await rw.readByteVerify("version", kSocksVersion));
  CO_TRY_VALUE(n, co_await rw.readByte());
  CO_TRY_VALUE(methods, co_await rw.readBytes(n));
  std::uint8_t choice = kAuthNoAcceptable;
  if (methods.find(static_cast<char>(kAuthRFC1929)) != std::string::npos) {
    choice = kAuthRFC1929;
  } else if (methods.find(static_cast<char>(kAuthNone)) != std::string::npos) {
    choice = kAuthNone;
  }
  rw.write({kSocksVersion, choice});
  CO_TRY(co_await rw.flush());
  co_return choice;
}

// The refusal a step ends with, answered before the error is returned.
struct Refusal {
  std::optional<Error> error;
  std::uint8_t code = 0;
  void set(Error e, std::uint8_t c = 0) {
    error = std::move(e);
    code = c;
  }
};

Task<Status> socksAuthRFC1929(Rw& rw, SocksRequest& req) {
  Refusal no;
  do {
    if (auto st = co_await rw.readByteVerify("auth version", kAuthRFC1929Ver); !st) {
      no.set(st.error());
      break;
    }
    CO_TRY_VALUE(ulen, co_await rw.readByte());
    if (ulen == 0) {
      no.set(Error::protocol("RFC1929 username with 0 length"));
      break;
    }
    CO_TRY_VALUE(user, co_await rw.readBytes(ulen));
    req.Username = std::move(user);
    CO_TRY_VALUE(plen, co_await rw.readByte());
    if (plen == 0) {
      no.set(Error::protocol("RFC1929 password with 0 length"));
      break;
    }
    CO_TRY_VALUE(pass, co_await rw.readBytes(plen));
    req.Password = std::move(pass);
    // A single NUL stands for "no password": the field cannot be empty on the wire.
    if (req.Password.size() == 1 && req.Password[0] == '\0') req.Password.clear();
    auto args = parseClientParameters(req.Username + req.Password);
    if (!args) {
      no.set(args.error());
      break;
    }
    req.args = std::move(*args);
  } while (false);
  if (no.error) {
    rw.write({kAuthRFC1929Ver, kAuthRFC1929Fail});
    (void)co_await rw.flush();
    co_return base::fail(std::move(*no.error));
  }
  rw.write({kAuthRFC1929Ver, kAuthRFC1929Success});
  co_return Status{};
}

Task<Status> socksAuthenticate(Rw& rw, std::uint8_t method, SocksRequest& req) {
  switch (method) {
    case kAuthNone:
      co_return co_await rw.flush();
    case kAuthRFC1929:
      CO_TRY(co_await socksAuthRFC1929(rw, req));
      co_return co_await rw.flush();
    case kAuthNoAcceptable:
      co_return base::fail(Error::protocol("SOCKS method select had no compatible methods"));
    default:
      co_return base::fail(
          Error::protocol("SOCKS method select picked a unsupported method " + hex2(method)));
  }
}

Task<Status> socksReadCommand(Rw& rw, SocksRequest& req) {
  Refusal no;
  std::string host;
  do {
    if (auto st = co_await rw.readByteVerify("version", kSocksVersion); !st) {
      no.set(st.error(), kRepGeneralFailure);
      break;
    }
    if (auto st = co_await rw.readByteVerify("command", kCmdConnect); !st) {
      no.set(st.error(), kRepCommandNotSupported);
      break;
    }
    if (auto st = co_await rw.readByteVerify("reserved", 0x00); !st) {
      no.set(st.error(), kRepGeneralFailure);
      break;
    }
    CO_TRY_VALUE(atyp, co_await rw.readByte());
    if (atyp == kAtypV4) {
      CO_TRY_VALUE(b, co_await rw.readBytes(4));
      host = platform::net::IpAddr::fromV4Bytes(reinterpret_cast<const std::uint8_t*>(b.data()))
                 .toString();
    } else if (atyp == kAtypDomain) {
      CO_TRY_VALUE(n, co_await rw.readByte());
      if (n == 0) co_return base::fail(Error::protocol("SOCKS request had domain name with 0 length"));
      CO_TRY_VALUE(name, co_await rw.readBytes(n));
      host = std::move(name);
      // The resolver would stop at a NUL and reach whatever the prefix names.
      if (host.find('\0') != std::string::npos) {
        no.set(Error::protocol("SOCKS request had domain name with a NUL byte"), kRepGeneralFailure);
      }
    } else if (atyp == kAtypV6) {
      CO_TRY_VALUE(b, co_await rw.readBytes(16));
      auto ip = platform::net::IpAddr::fromV6Bytes(reinterpret_cast<const std::uint8_t*>(b.data()));
      host = "[" + ip.toString() + "]";
    } else {
      no.set(Error::protocol("SOCKS request had unsupported address type " + hex2(atyp)),
             kRepAddressNotSupported);
    }
  } while (false);
  if (no.error) {
    (void)co_await sendSocks5Response(rw, no.code);
    co_return base::fail(std::move(*no.error));
  }
  CO_TRY_VALUE(port, co_await rw.readBytes(2));
  CO_TRY(co_await rw.flush());
  unsigned p = (static_cast<unsigned char>(port[0]) << 8) | static_cast<unsigned char>(port[1]);
  req.Target = host + ":" + std::to_string(p);
  co_return Status{};
}

Task<Result<SocksRequest>> handshake(Io& io) {
  Rw rw(io);
  SocksRequest req;
  CO_TRY_VALUE(method, co_await socksNegotiateAuth(rw));
  CO_TRY(co_await socksAuthenticate(rw, method, req));
  CO_TRY(co_await socksReadCommand(rw, req));
  co_return req;
}

std::array<std::uint8_t, 10> reply(std::uint8_t code) {
  return {kSocksVersion, code, 0x00, kAtypV4, 0, 0, 0, 0, 0, 0};
}

Status sendReply(platform::net::Conn& c, std::uint8_t code) { return c.write(reply(code)); }

}  // namespace

Result<SocksRequest> socks5Handshake(platform::net::Conn& c) {
  // The blocking reads run inside the coroutines, which therefore all end within run().
  BlockingIo io(c);
  asio::io_context ctx(1);
  std::optional<Result<SocksRequest>> out;
  asio::co_spawn(ctx, handshake(io),
                 [&](std::exception_ptr, Result<SocksRequest> r) { out.emplace(std::move(r)); });
  ctx.run();
  return std::move(*out);
}

Task<Result<SocksRequest>> socks5Handshake(platform::exec::AsyncConn& c) {
  AsyncIo io(c);
  co_return co_await handshake(io);
}

Task<Result<SocksRequest>> socks5Accept(platform::exec::AsyncConn& c) {
  CO_TRY(c.setDeadline(base::deadlineIn(kHandshakeTimeout)));
  CO_TRY_VALUE(req, co_await socks5Handshake(c));
  CO_TRY(c.setDeadline(base::kNoDeadline));
  co_return req;
}

Task<Status> socks5Reply(platform::exec::AsyncConn& c, bool granted) {
  auto r = reply(granted ? kRepSucceeded : kRepGeneralFailure);
  co_return co_await c.write(r);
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
