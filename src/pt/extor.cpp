// The connection to the daemon: its OR port, or its Extended OR port with cookie
// authentication (type 1) and the client's metadata.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>

#include "base/goquote.hpp"
#include "platform/crypto/crypto.hpp"
#include "base/sync.hpp"
#include "platform/exec/conn.hpp"
#include "platform/net/tcp.hpp"
#include "pt/extor_labels.hpp"
#include "pt/dial_or.hpp"
#include "pt/pt.hpp"

namespace pt {
namespace {

using base::Error;
using base::Result;
using base::Status;
namespace crypto = platform::crypto;

// Opens the connection to the daemon that a decoded client stream is relayed over. DialOr picks
// the port; for the extended one, extOrPortSetup first has both ends prove they know the cookie,
// then sends the client address and method name, and returns once the daemon answers OKAY. The
// steps share one byte stream, so each must consume exactly its own message. A failure at any step
// closes the connection.
constexpr std::uint8_t kAuthTypeCookie = 0x01;
constexpr std::uint16_t kCmdDone = 0x0000;
constexpr std::uint16_t kCmdUserAddr = 0x0001;
constexpr std::uint16_t kCmdTransport = 0x0002;
constexpr std::uint16_t kCmdOkay = 0x1000;
constexpr std::uint16_t kCmdDeny = 0x1001;
constexpr auto kSetupTimeout = std::chrono::seconds(5);
constexpr std::size_t kNonceSize = 32;

using Cookie = std::array<std::uint8_t, extor::kCookieSize>;

// The file holds exactly the header and the cookie: anything else is not a cookie file.
Result<Cookie> readAuthCookie(int fd) {
  // One byte more than a valid file, so that a longer one shows itself: 64 bytes and then end of
  // file is right, while a 65th byte ends the loop and is refused below.
  std::array<std::uint8_t, extor::kCookieFileSize + 1> buf{};
  std::size_t got = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      // With all 64 bytes already in, the failed read only leaves the end of the file unconfirmed,
      // so that is what gets reported.
      if (got >= extor::kCookieFileSize) return base::fail("did not find EOF at end of file");
      return base::fail(Error::os(err, "read"));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got == buf.size()) break;
  }
  if (got == 0) return base::fail(Error::eof());
  if (got < extor::kCookieFileSize) return base::fail(Error::unexpectedEof());
  if (got > extor::kCookieFileSize) return base::fail("file is longer than 64 bytes");
  if (!crypto::ctEqual(base::ByteSpan(buf.data(), extor::kCookieHeader.size()),
                       base::asBytes(extor::kCookieHeader))) {
    return base::fail("missing auth cookie header");
  }
  Cookie c;
  std::copy_n(buf.begin() + extor::kCookieHeader.size(), c.size(), c.begin());
  // The buffer still holds a second copy of the cookie at this point.
  crypto::wipe(buf);
  return c;
}

Result<Cookie> readAuthCookieFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(Error::os(errno, "open " + path));
  auto c = readAuthCookie(fd);
  // A close error counts only if the read succeeded; otherwise the earlier read error is the one
  // returned.
  if (::close(fd) != 0 && c) return base::fail(Error::os(errno, "close " + path));
  return c;
}

// Both directions hash the nonces in the same order, client first. Only the label differs, which
// keeps one side's hash from serving as the other's.
crypto::Digest32 authHash(const Cookie& cookie, std::string_view label, base::ByteSpan clientNonce,
                          base::ByteSpan serverNonce) {
  crypto::HmacSha256 h(cookie);
  h.update(base::asBytes(label)).update(clientNonce).update(serverNonce);
  return h.final();
}

using platform::exec::AsyncConn;
using platform::exec::Task;

Task<Status> extOrPortAuthenticate(AsyncConn& c, const std::string& cookiePath) {
  bool offered = false;
  std::size_t count = 0;
  for (;; ++count) {
    if (count == 256) co_return base::fail(Error::protocol("read 256 auth types without seeing \\x00"));
    std::uint8_t t;
    CO_TRY(co_await platform::exec::readFull(c, base::MutByteSpan(&t, 1)));
    if (t == 0x00) break;
    if (t == kAuthTypeCookie) offered = true;
  }
  if (!offered) co_return base::fail(Error::protocol("server didn't offer auth type 1"));

  // The chosen type and our nonce travel together; the server reads them as one stream.
  std::array<std::uint8_t, kNonceSize> clientNonce{};
  crypto::randomBytes(clientNonce);
  base::ByteWriter hello;
  hello.u8(kAuthTypeCookie).bytes(clientNonce);
  CO_TRY(co_await c.write(hello.data()));

  std::array<std::uint8_t, 32 + kNonceSize> answer{};
  CO_TRY(co_await platform::exec::readFull(c, answer));
  base::ByteReader ar(answer);
  base::ByteSpan serverHash, serverNonce;
  (void)(ar.bytes(32, serverHash) && ar.bytes(kNonceSize, serverNonce));  // sized to fit

  auto cookie = readAuthCookieFile(cookiePath);
  if (!cookie) {
    co_return base::fail("error reading KELVO_PT_AUTH_COOKIE_FILE " + base::quote(cookiePath) +
                         ": " + cookie.error().text());
  }
  auto expected = authHash(*cookie, extor::kServerToClientLabel, clientNonce, serverNonce);
  if (!crypto::ctEqual(expected, serverHash)) {
    crypto::wipe(*cookie);
    co_return base::fail(Error::protocol("mismatch in server hash"));
  }
  auto clientHash = authHash(*cookie, extor::kClientToServerLabel, clientNonce, serverNonce);
  crypto::wipe(*cookie);
  CO_TRY(co_await c.write(clientHash));

  std::uint8_t status;
  CO_TRY(co_await platform::exec::readFull(c, base::MutByteSpan(&status, 1)));
  if (status != 0x01) co_return base::fail(Error::protocol("server rejected authentication"));
  co_return Status{};
}

Status appendCommand(base::Bytes& out, std::uint16_t code, std::string_view body) {
  // The length field has 16 bits; without this check a body of 65536 bytes would be announced as
  // 0.
  if (body.size() > 65535) {
    return base::fail("body length " + std::to_string(body.size()) + " exceeds maximum of 65535");
  }
  base::ByteWriter w(out);
  // Command, length, body: code 0x0002 with body "abc" becomes 00 02 00 03 61 62 63.
  w.u16be(code).u16be(static_cast<std::uint16_t>(body.size())).text(body);
  return {};
}

Task<Status> extOrPortSetMetadata(AsyncConn& c, const std::string& clientAddr,
                                  const std::string& methodName) {
  // USERADDR, TRANSPORT and DONE go out in one write: same bytes, one segment.
  base::Bytes cmds;
  if (!clientAddr.empty()) CO_TRY(appendCommand(cmds, kCmdUserAddr, clientAddr));
  if (!methodName.empty()) CO_TRY(appendCommand(cmds, kCmdTransport, methodName));
  CO_TRY(appendCommand(cmds, kCmdDone, {}));
  CO_TRY(co_await c.write(cmds));

  std::array<std::uint8_t, 4> head{};
  CO_TRY(co_await platform::exec::readFull(c, head));
  base::ByteReader hr(head);
  std::uint16_t code = 0, len = 0;
  (void)(hr.u16be(code) && hr.u16be(len));  // sized to fit
  base::Bytes body(len);
  CO_TRY(co_await platform::exec::readFull(c, body));
  if (code == kCmdOkay) co_return Status{};
  if (code == kCmdDeny) {
    co_return base::fail(Error::protocol("server returned DENY after our USERADDR and DONE"));
  }
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%04x", code);
  co_return base::fail(Error::protocol("server returned unknown command " + std::string(hex) +
                                       " after our USERADDR and DONE"));
}

Task<Status> extOrPortSetup(AsyncConn& c, const std::string& cookiePath, const std::string& clientAddr,
                            const std::string& methodName) {
  CO_TRY(c.setDeadline(base::deadlineIn(kSetupTimeout)));
  CO_TRY(co_await extOrPortAuthenticate(c, cookiePath));
  CO_TRY(co_await extOrPortSetMetadata(c, clientAddr, methodName));
  co_return c.setDeadline(base::kNoDeadline);
}

}  // namespace

Task<Result<platform::exec::AsyncConnPtr>> dialOrAsync(const ServerInfo& info, std::string clientAddr,
                                                       std::string methodName) {
  if (!info.ExtendedOrAddr || info.AuthCookiePath.empty()) {
    if (!info.OrAddr) co_return base::fail("no OR port configured");
    co_return co_await platform::exec::dialTcp(*info.OrAddr);
  }
  const std::string cookiePath = info.AuthCookiePath;
  auto c = co_await platform::exec::dialTcp(*info.ExtendedOrAddr);
  CO_TRY(c);
  if (auto st = co_await extOrPortSetup(**c, cookiePath, clientAddr, methodName); !st) {
    (void)(*c)->close();
    co_return base::fail(st.error());
  }
  co_return *c;
}

Result<platform::net::ConnPtr> DialOr(const ServerInfo& info, const std::string& clientAddr,
                                      const std::string& methodName) {
  if (!info.ExtendedOrAddr || info.AuthCookiePath.empty()) {
    if (!info.OrAddr) return base::fail("no OR port configured");
    return platform::net::dialTcp(*info.OrAddr);
  }
  // The exchange runs on a loop; the caller gets the blocking face of its connection.
  base::Event done;
  std::optional<Result<platform::exec::AsyncConnPtr>> out;
  asio::co_spawn(platform::exec::Executor::get().next().context(), dialOrAsync(info, clientAddr, methodName),
                 [&](std::exception_ptr, Result<platform::exec::AsyncConnPtr> r) {
                   out.emplace(std::move(r));
                   done.set();
                 });
  done.wait();
  if (!*out) return base::fail(out->error());
  return platform::exec::blocking(std::move(**out));
}

}  // namespace pt
