/*
 * Takes a client through the server side of SOCKS5: method choice, optional username and password,
 * then the CONNECT command, ending in a target string and the transport arguments. Each stage
 * reads through one ReadWriter, queues its answer there and flushes it before the next stage
 * begins. The client must wait for each answer, because bytes already buffered at a flush make the
 * handshake fail. Success is not answered here: the caller connects first and then sends the
 * outcome with Reply.
 */
#include "zarn4/common/socks5/socks5.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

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

// Buffered reading and writing over the client connection, so that bytes a client sends
// ahead of our answer can be detected.
class ReadWriter {
 public:
  explicit ReadWriter(platform::net::Conn& c) : c_(c) {}

  Result<std::uint8_t> readByte() {
    if (pos_ == len_) TRY(fill());
    return rbuf_[pos_++];
  }

  // Loops because one read may deliver only part of a field. End of stream before the first byte
  // is passed on as it is, but after a partial field it becomes an unexpected end. With n of 0
  // nothing is read.
  Status readBytes(std::uint8_t* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      if (pos_ == len_) {
        auto st = fill();
        if (!st) {
          if (st.error().isEof() && got > 0) return fail(Error::unexpectedEof());
          return st;
        }
      }
      std::size_t k = std::min(n - got, len_ - pos_);
      std::memcpy(out + got, rbuf_ + pos_, k);
      pos_ += k;
      got += k;
    }
    return {};
  }

  Result<std::uint8_t> readByteVerify(const char* field, std::uint8_t want) {
    std::uint8_t b = TRY(readByte());
    if (b != want) {
      return fail(fmt::format("message field '{}' was 0x{:02x} (expected 0x{:02x})", field, b, want));
    }
    return b;
  }

  void write(std::initializer_list<std::uint8_t> bytes) { wbuf_.insert(wbuf_.end(), bytes); }
  void write(base::ByteSpan bytes) { wbuf_.insert(wbuf_.end(), bytes.begin(), bytes.end()); }

  Status flush() {
    if (wbuf_.empty()) return {};
    auto st = c_.write(wbuf_);
    // The queue is emptied even if the write failed, so a later flush does not send the same bytes
    // again.
    wbuf_.clear();
    return st;
  }

  // Flushes, then refuses bytes that arrived ahead of the answer.
  Status flushBuffers() {
    TRY(flush());
    // Only bytes already in rbuf_ can be noticed. A greeting of 05 01 00 that arrives together
    // with the first byte of the next message leaves 1 byte over and is refused.
    if (std::size_t left = len_ - pos_; left > 0) {
      return fail(fmt::format("read buffer has {} bytes of trailing data", left));
    }
    return {};
  }

 private:
  // Overwrites rbuf_ from the start, so it may be called only once pos_ has reached len_;
  // otherwise unread bytes are lost.
  Status fill() {
    auto n = c_.read(base::MutByteSpan(rbuf_, kBufSize));
    if (!n) return fail(n.error());
    pos_ = 0;
    len_ = *n;
    return {};
  }

  platform::net::Conn& c_;
  std::uint8_t rbuf_[kBufSize];
  std::size_t pos_ = 0, len_ = 0;
  base::Bytes wbuf_;
};

Result<std::uint8_t> negotiateAuth(ReadWriter& rw) {
  TRY(rw.readByteVerify("version", kVersion));
  std::uint8_t n = TRY(rw.readByte());
  // The count is a single byte, so 255 entries hold the longest list. A count of 0 leaves both
  // flags false and selects 0xff.
  std::uint8_t methods[255];
  TRY(rw.readBytes(methods, n));
  bool none = false, userPass = false;
  for (std::size_t i = 0; i < n; ++i) {
    none |= methods[i] == kAuthNone;
    userPass |= methods[i] == kAuthUserPass;
  }
  // Username and password wins over no authentication whatever order the client lists them in,
  // since only that method can carry arguments.
  std::uint8_t choice = userPass ? kAuthUserPass : none ? kAuthNone : kAuthNoAcceptable;
  rw.write({kVersion, choice});
  TRY(rw.flushBuffers());
  return choice;
}

Result<pt::Args> authRFC1929Inner(ReadWriter& rw) {
  TRY(rw.readByteVerify("auth version", kAuthVersion));
  std::uint8_t ulen = TRY(rw.readByte());
  if (ulen == 0) return fail("username with 0 length");
  std::uint8_t user[255];
  TRY(rw.readBytes(user, ulen));
  std::uint8_t plen = TRY(rw.readByte());
  if (plen == 0) return fail("password with 0 length");
  std::uint8_t pass[255];
  TRY(rw.readBytes(pass, plen));
  // The two fields are joined before parsing, so the argument text may be cut at any point: user
  // "a=1;b=" with password "2" parses as "a=1;b=2". Together they hold up to 510 bytes.
  std::string text(reinterpret_cast<const char*>(user), ulen);
  // A lone NUL stands for "no password": some clients cannot send an empty field.
  if (!(plen == 1 && pass[0] == 0x00)) text.append(reinterpret_cast<const char*>(pass), plen);
  return parseClientParameters(text);
}

Result<pt::Args> authRFC1929(ReadWriter& rw) {
  auto args = authRFC1929Inner(rw);
  if (!args) {
    // A refusal is flushed at once because the error ends the handshake. The success status below
    // is only queued; authenticate sends it when it calls flushBuffers.
    rw.write({kAuthVersion, 0x01});
    (void)rw.flush();
    return args;
  }
  rw.write({kAuthVersion, 0x00});
  return args;
}

Result<pt::Args> authenticate(ReadWriter& rw, std::uint8_t method) {
  switch (method) {
    case kAuthNone:
      TRY(rw.flushBuffers());
      return pt::Args{};
    case kAuthUserPass: {
      pt::Args args = TRY(authRFC1929(rw));
      TRY(rw.flushBuffers());
      return args;
    }
    case kAuthNoAcceptable:
      // The client already has the 0xff answer, sent by negotiateAuth, so no further reply is
      // written.
      return fail("no acceptable authentication methods");
    default:
      return fail(fmt::format("negotiated unsupported method 0x{:02x}", method));
  }
}

void sendReply(ReadWriter& rw, std::uint8_t code) {
  rw.write({kVersion, code, 0x00, kAtypIPv4, 0, 0, 0, 0, 0, 0});
}

// On failure the reply has been queued; the caller flushes it.
Result<std::string> readCommandInner(ReadWriter& rw, std::uint8_t& replyOnFail) {
  // The code is set ahead of each step because TRY returns straight from the failing line, and
  // readCommand sends whatever value was stored last.
  replyOnFail = ReplyGeneralFailure;
  TRY(rw.readByteVerify("version", kVersion));
  replyOnFail = ReplyCommandNotSupported;
  TRY(rw.readByteVerify("command", kCmdConnect));
  replyOnFail = ReplyGeneralFailure;
  TRY(rw.readByteVerify("reserved", 0x00));
  std::uint8_t atyp = TRY(rw.readByte());
  std::string host;
  switch (atyp) {
    case kAtypIPv4: {
      std::uint8_t b[4];
      TRY(rw.readBytes(b, 4));
      host = platform::net::IpAddr::fromV4Bytes(b).toString();
      break;
    }
    case kAtypDomain: {
      std::uint8_t n = TRY(rw.readByte());
      if (n == 0) return fail("domain name with 0 length");
      std::uint8_t b[255];
      TRY(rw.readBytes(b, n));
      host.assign(reinterpret_cast<const char*>(b), n);
      // The resolver would stop at a NUL and reach whatever the prefix names.
      if (host.find('\0') != std::string::npos) return fail("domain name with a NUL byte");
      break;
    }
    case kAtypIPv6: {
      std::uint8_t b[16];
      TRY(rw.readBytes(b, 16));
      // The brackets keep the colons of the address apart from the one before the port.
      host = "[" + platform::net::IpAddr::fromV6Bytes(b).toString() + "]";
      break;
    }
    default:
      replyOnFail = ReplyAddressNotSupported;
      return fail(fmt::format("unsupported address type 0x{:02x}", atyp));
  }
  std::uint8_t p[2];
  TRY(rw.readBytes(p, 2));
  // The port arrives high byte first: 0x01 0xbb gives 443.
  return fmt::format("{}:{}", host, base::getU16be(p));
}

Result<std::string> readCommand(ReadWriter& rw) {
  std::uint8_t code = ReplyGeneralFailure;
  auto target = readCommandInner(rw, code);
  if (!target) {
    sendReply(rw, code);
    (void)rw.flush();
    return target;
  }
  // No reply is queued on this path, so the call serves to check that nothing follows the command;
  // the caller goes on to use the connection directly and would miss bytes left in rbuf_.
  TRY(rw.flushBuffers());
  return target;
}

}  // namespace

Result<Request> Handshake(platform::net::ConnPtr conn) {
  TRY(conn->setDeadline(base::deadlineIn(kHandshakeTimeout)));
  // The stages run inside a lambda so that an early return from TRY lands here and the deadline is
  // still lifted.
  auto run = [&]() -> Result<Request> {
    ReadWriter rw(*conn);
    std::uint8_t method = TRY(negotiateAuth(rw));
    pt::Args args = TRY(authenticate(rw, method));
    std::string target = TRY(readCommand(rw));
    return Request{std::move(target), std::move(args), conn};
  };
  auto req = run();
  (void)conn->setDeadline(base::kNoDeadline);
  return req;
}

Status Reply(const Request& req, std::uint8_t code) {
  const std::uint8_t msg[10] = {kVersion, code, 0x00, kAtypIPv4, 0, 0, 0, 0, 0, 0};
  return req.conn->write(msg);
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
