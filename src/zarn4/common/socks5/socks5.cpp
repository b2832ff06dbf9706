#include "zarn4/common/socks5/socks5.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/exec/buffers.hpp"
#include "platform/net/addr.hpp"

namespace zarn4::common::socks5 {
namespace {

using base::Error;
using base::fail;
using base::Result;
using base::Status;

constexpr std::size_t kBufSize = 4096;
constexpr std::uint8_t kVersion = 0x05;
constexpr std::uint8_t kAuthNone = 0x00;
constexpr std::uint8_t kAuthUserPass = 0x02;
constexpr std::uint8_t kAuthNoAcceptable = 0xff;
constexpr std::uint8_t kAuthVersion = 0x01;
constexpr std::uint8_t kCmdConnect = 0x01;
constexpr std::uint8_t kAtypIPv4 = 0x01;
constexpr std::uint8_t kAtypDomain = 0x03;
constexpr std::uint8_t kAtypIPv6 = 0x04;

// One handshake's progress over the bytes received so far, apart from the connection, so
// that the blocking and the coroutine handshakes are one protocol. Each message is checked
// field by field as its bytes arrive; bytes that arrived beyond the message when it was
// answered are refused, as a client must wait for each answer.
class Exchange {
 public:
  struct Action {
    enum Kind { read, send, done, failed } kind = read;
    base::Bytes out;  // send: the answer; failed: the last answer, whose write may fail unseen
    std::optional<Error> err;
  };

  Action next() {
    if (failed_) {
      Action a = std::move(*failed_);
      failed_.reset();
      return a;
    }
    for (;;) {
      switch (phase_) {
        case Phase::greeting: {
          if (need(1, false)) return readMore({});
          if (in_[0] != kVersion) return fail({}, fieldError("version", in_[0], kVersion));
          if (need(2, false)) return readMore({});
          const std::size_t n = in_[1];
          if (need(2 + n, in_.size() > 2)) return readMore({});
          bool none = false, userPass = false;
          for (std::size_t i = 0; i < n; ++i) {
            none |= in_[2 + i] == kAuthNone;
            userPass |= in_[2 + i] == kAuthUserPass;
          }
          method_ = userPass ? kAuthUserPass : none ? kAuthNone : kAuthNoAcceptable;
          consume(2 + n);
          phase_ = Phase::greeted;
          return send({kVersion, method_});
        }
        case Phase::greeted:
          if (auto t = trailing()) return fail({}, *t);
          if (method_ == kAuthNoAcceptable) return fail({}, Error("no acceptable authentication methods"));
          phase_ = method_ == kAuthUserPass ? Phase::auth : Phase::request;
          continue;
        case Phase::auth: {
          const base::Bytes refused{kAuthVersion, 0x01};
          if (need(1, false)) return readMore(refused);
          if (in_[0] != kAuthVersion) return fail(refused, fieldError("auth version", in_[0], kAuthVersion));
          if (need(2, false)) return readMore(refused);
          const std::size_t ulen = in_[1];
          if (ulen == 0) return fail(refused, Error("username with 0 length"));
          if (need(2 + ulen, in_.size() > 2)) return readMore(refused);
          if (need(3 + ulen, false)) return readMore(refused);
          const std::size_t plen = in_[2 + ulen];
          if (plen == 0) return fail(refused, Error("password with 0 length"));
          if (need(3 + ulen + plen, in_.size() > 3 + ulen)) return readMore(refused);
          std::string text(reinterpret_cast<const char*>(in_.data() + 2), ulen);
          // A lone NUL stands for "no password": some clients cannot send an empty field.
          const std::uint8_t* pass = in_.data() + 3 + ulen;
          if (!(plen == 1 && pass[0] == 0x00)) text.append(reinterpret_cast<const char*>(pass), plen);
          auto args = parseClientParameters(text);
          if (!args) return fail(refused, args.error());
          args_ = std::move(*args);
          consume(3 + ulen + plen);
          phase_ = Phase::authed;
          return send({kAuthVersion, 0x00});
        }
        case Phase::authed:
          if (auto t = trailing()) return fail({}, *t);
          phase_ = Phase::request;
          continue;
        case Phase::request: {
          const base::Bytes general = replyMessage(ReplyGeneralFailure);
          if (need(1, false)) return readMore(general);
          if (in_[0] != kVersion) return fail(general, fieldError("version", in_[0], kVersion));
          const base::Bytes unsupported = replyMessage(ReplyCommandNotSupported);
          if (need(2, false)) return readMore(unsupported);
          if (in_[1] != kCmdConnect) return fail(unsupported, fieldError("command", in_[1], kCmdConnect));
          if (need(3, false)) return readMore(general);
          if (in_[2] != 0x00) return fail(general, fieldError("reserved", in_[2], 0x00));
          if (need(4, false)) return readMore(general);
          std::size_t at = 4, len = 0;
          switch (in_[3]) {
            case kAtypIPv4: len = 4; break;
            case kAtypIPv6: len = 16; break;
            case kAtypDomain:
              if (need(5, false)) return readMore(general);
              len = in_[4];
              if (len == 0) return fail(general, Error("domain name with 0 length"));
              at = 5;
              break;
            default:
              return fail(replyMessage(ReplyAddressNotSupported),
                          Error(fmt::format("unsupported address type 0x{:02x}", in_[3])));
          }
          if (need(at + len, in_.size() > at)) return readMore(general);
          std::string host;
          if (in_[3] == kAtypIPv4) {
            host = platform::net::IpAddr::fromV4Bytes(in_.data() + at).toString();
          } else if (in_[3] == kAtypIPv6) {
            host = "[" + platform::net::IpAddr::fromV6Bytes(in_.data() + at).toString() + "]";
          } else {
            host.assign(reinterpret_cast<const char*>(in_.data() + at), len);
            // The resolver would stop at a NUL and reach whatever the prefix names.
            if (host.find('\0') != std::string::npos) return fail(general, Error("domain name with a NUL byte"));
          }
          if (need(at + len + 2, in_.size() > at + len)) return readMore(general);
          target_ = fmt::format("{}:{}", host, base::getU16be(in_.data() + at + len));
          consume(at + len + 2);
          phase_ = Phase::finished;
          if (auto t = trailing()) return fail({}, *t);
          return {Action::done, {}, {}};
        }
        case Phase::finished:
          return {Action::done, {}, {}};
      }
    }
  }

  void received(base::ByteSpan b) { in_.insert(in_.end(), b.begin(), b.end()); }
  // The read that next() asked for failed: the next action ends the handshake.
  void readFailed(Error e) {
    if (e.isEof() && readMid_) e = Error::unexpectedEof();
    failed_ = fail(std::move(readAnswer_), std::move(e));
  }
  std::string& target() { return target_; }
  pt::Args& args() { return args_; }

 private:
  enum class Phase { greeting, greeted, auth, authed, request, finished };

  static Error fieldError(const char* field, std::uint8_t got, std::uint8_t want) {
    return Error(fmt::format("message field '{}' was 0x{:02x} (expected 0x{:02x})", field, got, want));
  }
  static base::Bytes replyMessage(std::uint8_t code) { return {kVersion, code, 0x00, kAtypIPv4, 0, 0, 0, 0, 0, 0}; }
  // Whether fewer than n bytes are here; mid: some of the field being waited for came already,
  // so that an end of stream now cuts a field short.
  bool need(std::size_t n, bool mid) {
    readMid_ = mid;
    return in_.size() < n;
  }
  Action readMore(base::Bytes answerOnFailure) {
    readAnswer_ = std::move(answerOnFailure);
    return {Action::read, {}, {}};
  }
  static Action send(base::Bytes out) { return {Action::send, std::move(out), {}}; }
  static Action fail(base::Bytes out, Error e) { return {Action::failed, std::move(out), std::move(e)}; }
  void consume(std::size_t n) { in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(n)); }
  std::optional<Error> trailing() const {
    if (in_.empty()) return std::nullopt;
    return Error(fmt::format("read buffer has {} bytes of trailing data", in_.size()));
  }

  Phase phase_ = Phase::greeting;
  base::Bytes in_;  // received and not yet part of an answered message
  std::uint8_t method_ = kAuthNoAcceptable;
  bool readMid_ = false;
  base::Bytes readAnswer_;
  std::optional<Action> failed_;
  pt::Args args_;
  std::string target_;
};

}  // namespace

Result<Request> Handshake(platform::net::ConnPtr conn) {
  TRY(conn->setDeadline(base::deadlineIn(kHandshakeTimeout)));
  auto run = [&]() -> Result<Request> {
    Exchange ex;
    std::uint8_t buf[kBufSize];
    for (;;) {
      auto a = ex.next();
      switch (a.kind) {
        case Exchange::Action::read:
          if (auto n = conn->read(base::MutByteSpan(buf, kBufSize)); n) {
            ex.received({buf, *n});
          } else {
            ex.readFailed(n.error());
          }
          break;
        case Exchange::Action::send:
          TRY(conn->write(a.out));
          break;
        case Exchange::Action::failed:
          if (!a.out.empty()) (void)conn->write(a.out);
          return fail(std::move(*a.err));
        case Exchange::Action::done:
          return Request{std::move(ex.target()), std::move(ex.args()), conn};
      }
    }
  };
  auto req = run();
  (void)conn->setDeadline(base::kNoDeadline);
  return req;
}

platform::exec::Task<Result<Request>> HandshakeAsync(platform::exec::AsyncConnPtr conn) {
  CO_TRY(conn->setDeadline(base::deadlineIn(kHandshakeTimeout)));
  Exchange ex;
  std::optional<Result<Request>> out;
  while (!out) {
    auto a = ex.next();
    switch (a.kind) {
      case Exchange::Action::read: {
        // The wait holds no buffer: a client that says nothing costs its timer.
        if (auto st = co_await conn->readable(); !st) {
          ex.readFailed(st.error());
          break;
        }
        platform::exec::Buffer buf(kBufSize);
        if (auto n = co_await conn->read({buf.data(), buf.size()}); n) {
          ex.received({buf.data(), *n});
        } else {
          ex.readFailed(n.error());
        }
        break;
      }
      case Exchange::Action::send:
        if (auto st = co_await conn->write(a.out); !st) out = fail(st.error());
        break;
      case Exchange::Action::failed:
        if (!a.out.empty()) (void)co_await conn->write(a.out);
        out = fail(std::move(*a.err));
        break;
      case Exchange::Action::done:
        out = Request{std::move(ex.target()), std::move(ex.args()), nullptr};
        break;
    }
  }
  (void)conn->setDeadline(base::kNoDeadline);
  co_return std::move(*out);
}

Status Reply(const Request& req, std::uint8_t code) {
  const std::uint8_t msg[10] = {kVersion, code, 0x00, kAtypIPv4, 0, 0, 0, 0, 0, 0};
  return req.conn->write(msg);
}

platform::exec::Task<Status> ReplyAsync(platform::exec::AsyncConn& conn, std::uint8_t code) {
  const std::uint8_t msg[10] = {kVersion, code, 0x00, kAtypIPv4, 0, 0, 0, 0, 0, 0};
  co_return co_await conn.write(msg);
}

std::uint8_t ErrorToReplyCode(const base::Error& err) {
  // The errno is consulted only for network operation errors; any other kind gets the general
  // failure code.
  if (err.kind() != base::ErrorKind::net_op) return ReplyGeneralFailure;
  switch (err.errnum()) {
    case EADDRNOTAVAIL:
      return ReplyAddressNotSupported;
    case ENETUNREACH:
      return ReplyNetworkUnreachable;
    case EHOSTUNREACH:
      return ReplyHostUnreachable;
    case ECONNREFUSED:
    case ECONNRESET:
      return ReplyConnectionRefused;
    case ETIMEDOUT:
      return ReplyTTLExpired;
    default:
      return ReplyGeneralFailure;
  }
}

// Walks the text once, gathering characters in buf; haveKey tells whether buf is a key or a value.
// The text a=1;b=x\;y gives a the value "1" and b the value "x;y". Empty text gives no arguments,
// a key may not be empty, but a value may.
Result<pt::Args> parseClientParameters(std::string_view text) {
  pt::Args args;
  if (text.empty()) return args;
  bool escaped = false, haveKey = false;
  std::string key, buf;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '\\':
        if (escaped) buf.push_back('\\');
        escaped = !escaped;
        break;
      case '=':
        // Once the key is complete a further '=' is ordinary text, so k=a=b gives k the value
        // "a=b". Inside a key it must be escaped.
        if (escaped || haveKey) {
          buf.push_back('=');
          escaped = false;
        } else {
          if (buf.empty()) return fail(fmt::format("unexpected '=' at {}", i));
          key = std::move(buf);
          // A moved-from string has an unspecified value, so it is cleared before the value is
          // collected.
          buf.clear();
          haveKey = true;
        }
        break;
      case ';':
        if (escaped) {
          buf.push_back(';');
          // A separator needs a finished pair before it and more text after it: "a=1;" fails at
          // position 3.
          escaped = false;
        } else if (haveKey && i + 1 < text.size()) {
          args.Add(key, buf);
          key.clear();
          buf.clear();
          haveKey = false;
        } else {
          return fail(fmt::format("unexpected ';' at {}", i));
        }
        break;
      default:
        // Only backslash, '=' and ';' may follow a backslash. The position reported is that of the
        // backslash, one before the current character.
        if (escaped) return fail(fmt::format("unexpected '\\' at {}", i - 1));
        buf.push_back(c);
    }
  }
  if (escaped) return fail("underminated escape character");
  if (!haveKey) return fail("final key with no value");
  args.Add(key, buf);
  return args;
}

}  // namespace zarn4::common::socks5
