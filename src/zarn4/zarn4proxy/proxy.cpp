#include "zarn4/zarn4proxy/proxy.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "base/goquote.hpp"
#include "platform/encoding/encoding.hpp"
#include "platform/exec/wait.hpp"
#include "platform/net/tcp.hpp"

namespace zarn4::zarn4proxy {

using base::Error;
using base::fail;
using base::Result;
using base::Status;
using platform::exec::AsyncConn;
using platform::exec::AsyncConnPtr;
using platform::exec::Task;
using platform::net::ConnPtr;

// Reports and builds the error in one step, so a caller passing the result up must not write
// another line for the same failure.
Error ptProxyError(const std::string& msg) {
  pt::line("PROXY-ERROR", {msg});
  return Error(msg);
}

void ptProxyDone() { pt::line("PROXY", {"DONE"}); }

Result<platform::net::TcpAddr> resolveAddrStr(std::string_view text) {
  auto hp = platform::net::splitHostPort(text);
  if (!hp) return fail(hp.error());
  if (hp->host.empty()) return fail(fmt::format("address string {} lacks a host part", base::quote(text)));
  if (hp->port.empty()) return fail(fmt::format("address string {} lacks a port part", base::quote(text)));
  auto ip = platform::net::IpAddr::parse(hp->host);
  if (!ip) return fail(fmt::format("not an IP string: {}", base::quote(hp->host)));
  unsigned port = 0;
  auto [end, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  // from_chars stops at the first non-digit, so the end test catches "80x". 70000 fits an unsigned
  // but not a port; without the range test the cast below would turn it into 4464.
  if (ec != std::errc() || end != hp->port.data() + hp->port.size() || port > 65535) {
    return fail(fmt::format("not a Port string: {}", base::quote(hp->port)));
  }
  return platform::net::TcpAddr{*ip, static_cast<std::uint16_t>(port)};
}

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string hostPortOf(const pt::Url& u) { return platform::net::joinHostPort(u.host, u.port); }

// Stops at the first failure. The URL comes back with its scheme as written, which is why
// proxyDialer has to lower it again.
Result<pt::Url> checkProxy(const std::string& raw) {
  auto parsed = pt::parseUrl(raw);
  if (!parsed) return fail("failed to parse proxy config: " + parsed.error().text());
  pt::Url u = std::move(*parsed);
  if (u.scheme.empty()) return fail("proxy URI is relative, must be absolute");
  if (!u.path.empty()) return fail("proxy URI has a path defined");
  if (!u.rawQuery.empty()) return fail("proxy URI has a query defined");
  if (!u.fragment.empty()) return fail("proxy URI has a fragment defined");
  const std::string scheme = lower(u.scheme);
  if (scheme == "http") {
    // Any user information, or none.
  } else if (scheme == "socks5") {
    // Each length travels in one byte, so both strings must have 1 to 255 bytes. socks5Handshake
    // casts the sizes without checking: a 256-byte name would go out with length 0.
    if (u.hasUser) {
      if (u.user.empty() || u.user.size() > 255) return fail("proxy URI specified a invalid SOCKS5 username");
      if (!u.hasPassword || u.password.empty() || u.password.size() > 255) {
        return fail("proxy URI specified a invalid SOCKS5 password");
      }
    }
  } else if (scheme == "socks4a") {
    if (u.hasPassword) return fail("proxy URI specified SOCKS4a and a password");
  } else {
    return fail("proxy URI has invalid scheme: " + u.scheme);
  }
  // Only the check counts here; the parsed address is dropped. It tests the same string that
  // proxyDialer will dial, so a missing port or a host name fails at start-up.
  if (auto a = resolveAddrStr(hostPortOf(u)); !a) {
    return fail("proxy URI has invalid host: " + a.error().text());
  }
  return u;
}

// Closes c unless the dial that opened it succeeded.
struct CloseOnFail {
  AsyncConnPtr c;
  // Set just before a dial returns its connection. Until then each early return, including those
  // inside TRY, runs the destructor and closes the connection.
  bool keep = false;
  ~CloseOnFail() {
    if (c && !keep) (void)c->close();
  }
};

// The proxy's own connection: its exchange runs under the dial's deadline, which goes again
// once the tunnel is up.
Task<Result<AsyncConnPtr>> dialProxy(std::string proxyHostPort, base::Deadline deadline) {
  auto c = co_await platform::exec::dial("tcp", proxyHostPort, deadline);
  CO_TRY(c);
  if (auto st = (*c)->setDeadline(deadline); !st) {
    (void)(*c)->close();
    co_return fail(st.error());
  }
  co_return c;
}

// ---- SOCKS5 (RFC 1928, RFC 1929) ----------------------------------------------------

std::string socks5ReplyText(std::uint8_t code) {
  switch (code) {
    case 0x01: return "general SOCKS server failure";
    case 0x02: return "connection not allowed by ruleset";
    case 0x03: return "network unreachable";
    case 0x04: return "host unreachable";
    case 0x05: return "connection refused";
    case 0x06: return "TTL expired";
    case 0x07: return "command not supported";
    case 0x08: return "address type not supported";
    default: return fmt::format("unknown reply code 0x{:02x}", code);
  }
}

Task<Status> socks5Handshake(AsyncConn& c, const Auth& auth, const std::string& address) {
  auto hp = platform::net::splitHostPort(address);
  CO_TRY(hp);
  auto port = platform::net::parsePort(hp->port);
  CO_TRY(port);

  base::ByteWriter greet;
  if (auth) {
    greet.u8(0x05).u8(2).u8(0x00).u8(0x02);
  } else {
    greet.u8(0x05).u8(1).u8(0x00);
  }
  CO_TRY(co_await c.write(greet.data()));
  std::uint8_t choice[2];
  CO_TRY(co_await platform::exec::readFull(c, choice));
  if (choice[0] != 0x05) co_return fail(fmt::format("SOCKS5 proxy answered with version 0x{:02x}", choice[0]));
  if (choice[1] == 0x02 && auth) {
    base::ByteWriter w;
    w.u8(0x01).u8(static_cast<std::uint8_t>(auth->first.size())).text(auth->first);
    w.u8(static_cast<std::uint8_t>(auth->second.size())).text(auth->second);
    CO_TRY(co_await c.write(w.data()));
    std::uint8_t st[2];
    CO_TRY(co_await platform::exec::readFull(c, st));
    if (st[1] != 0x00) co_return fail("SOCKS5 proxy refused the username and password");
  } else if (choice[1] != 0x00) {
    co_return fail("SOCKS5 proxy accepted none of the offered authentication methods");
  }

  base::ByteWriter req;
  req.u8(0x05).u8(0x01).u8(0x00);
  if (auto ip = platform::net::IpAddr::parse(hp->host)) {
    if (ip->isV4()) {
      req.u8(0x01).bytes(base::ByteSpan(ip->bytes4(), 4));
    } else {
      req.u8(0x04).bytes(ip->bytes16());
    }
  } else {
    if (hp->host.empty() || hp->host.size() > 255) co_return fail("SOCKS5 destination name is too long");
    req.u8(0x03).u8(static_cast<std::uint8_t>(hp->host.size())).text(hp->host);
  }
  req.u16be(*port);
  CO_TRY(co_await c.write(req.data()));

  std::uint8_t head[4];
  CO_TRY(co_await platform::exec::readFull(c, head));
  if (head[0] != 0x05) co_return fail(fmt::format("SOCKS5 proxy answered with version 0x{:02x}", head[0]));
  if (head[1] != 0x00) co_return fail("SOCKS5 proxy failed to connect: " + socks5ReplyText(head[1]));
  std::size_t skip;
  switch (head[3]) {
    case 0x01: skip = 4; break;
    case 0x04: skip = 16; break;
    case 0x03: {
      std::uint8_t n;
      CO_TRY(co_await platform::exec::readFull(c, base::MutByteSpan(&n, 1)));
      skip = n;
      break;
    }
    default:
      co_return fail(fmt::format("SOCKS5 proxy answered with address type 0x{:02x}", head[3]));
  }
  std::uint8_t bound[255 + 2];
  co_return co_await platform::exec::readFull(c, base::MutByteSpan(bound, skip + 2));
}

// ---- HTTP CONNECT ---------------------------------------------------------------------

// The raw tunnel after the CONNECT exchange; bytes the proxy sent along with its answer are
// read first.
class HttpConn final : public AsyncConn {
 public:
  HttpConn(AsyncConnPtr raw, std::string stale, platform::net::Addr remote)
      : inner_(std::move(raw)), stale_(std::move(stale)), remote_(std::move(remote)) {}

  platform::exec::Loop& loop() override { return inner_->loop(); }
  Task<Result<std::size_t>> read(base::MutByteSpan buf) override {
    if (off_ < stale_.size()) co_return takeStale(buf);
    co_return co_await inner_->read(buf);
  }
  Result<std::size_t> tryRead(base::MutByteSpan buf) override {
    if (off_ < stale_.size()) return takeStale(buf);
    return inner_->tryRead(buf);
  }
  Task<Status> readable() override {
    if (off_ < stale_.size()) co_return Status{};
    co_return co_await inner_->readable();
  }
  Task<Status> write(base::ByteSpan buf) override { co_return co_await inner_->write(buf); }
  Task<Status> writeBehind(base::ByteSpan buf) override { co_return co_await inner_->writeBehind(buf); }
  Task<Status> flush() override { co_return co_await inner_->flush(); }
  Status closeWrite() override { return inner_->closeWrite(); }
  Status close() override { return inner_->close(); }
  // A reader beside the loop would pass the stale bytes by.
  int socketHandle() override { return off_ < stale_.size() ? -1 : inner_->socketHandle(); }
  platform::net::Addr localAddr() const override { return inner_->localAddr(); }
  platform::net::Addr remoteAddr() const override { return remote_; }
  Status setReadDeadline(base::Deadline d) override { return inner_->setReadDeadline(d); }
  Status setWriteDeadline(base::Deadline d) override { return inner_->setWriteDeadline(d); }

 private:
  std::size_t takeStale(base::MutByteSpan buf) {
    std::size_t n = std::min(buf.size(), stale_.size() - off_);
    std::memcpy(buf.data(), stale_.data() + off_, n);
    off_ += n;
    if (off_ == stale_.size()) std::string().swap(stale_), off_ = 0;
    return n;
  }
  AsyncConnPtr inner_;
  std::string stale_;
  std::size_t off_ = 0;
  platform::net::Addr remote_;
};

constexpr std::size_t kMaxResponseHeader = 64 * 1024;

// Reads up to the blank line that ends the header; returns header and any bytes after it.
Task<Result<std::pair<std::string, std::string>>> readResponseHeader(AsyncConn& c) {
  std::string buf;
  std::size_t scanned = 0;
  std::uint8_t chunk[4096];
  for (;;) {
    // The header ends at the first empty line; lines end in CRLF or a bare LF.
    std::size_t from = scanned >= 2 ? scanned - 2 : 0;
    std::size_t lf = buf.find("\n\n", from), crlf = buf.find("\n\r\n", from);
    if (lf != std::string::npos || crlf != std::string::npos) {
      bool bare = lf < crlf;
      std::size_t at = bare ? lf : crlf;
      co_return std::pair{buf.substr(0, at + 1), buf.substr(at + (bare ? 2 : 3))};
    }
    scanned = buf.size();
    if (buf.size() > kMaxResponseHeader) co_return fail("proxy response header too long");
    auto n = co_await c.read(chunk);
    if (!n) {
      if (n.error().isEof()) co_return fail(Error::unexpectedEof());
      co_return fail(n.error());
    }
    buf.append(reinterpret_cast<const char*>(chunk), *n);
  }
}

// "HTTP/1.1 407 Proxy Authentication Required" -> code 407, status "407 Proxy ...".
Result<std::pair<int, std::string>> parseStatusLine(std::string_view header) {
  std::string_view line = header.substr(0, header.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto sp = line.find(' ');
  if (sp == std::string_view::npos || !line.starts_with("HTTP/")) {
    return fail("malformed HTTP response " + base::quote(line));
  }
  std::string_view status = line.substr(sp + 1);
  while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
  int code = 0;
  auto digits = status.substr(0, 3);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
  // The code must be three characters that parse as a whole, followed by a space or nothing: "200"
  // and "200 OK" pass, "20" and "2000" fail.
  if (digits.size() != 3 || ec != std::errc() || end != digits.data() + 3 ||
      (status.size() > 3 && status[3] != ' ')) {
    return fail("malformed HTTP status code " + base::quote(digits));
  }
  return std::pair{code, std::string(status)};
}

}  // namespace

Result<std::optional<pt::Url>> ptGetProxy() {
  auto raw = pt::getenv("KELVO_PT_PROXY");
  // An unset variable is a success without a value, which callers must tell apart from an error.
  if (!raw) return std::optional<pt::Url>();
  auto u = checkProxy(*raw);
  if (!u) return fail(ptProxyError(u.error().text()));
  return std::optional<pt::Url>(std::move(*u));
}

Task<Result<AsyncConnPtr>> socks5DialAsync(std::string proxyHostPort, Auth auth, std::string network,
                                           std::string address, base::Deadline deadline) {
  (void)network;
  auto raw = co_await dialProxy(proxyHostPort, deadline);
  CO_TRY(raw);
  CloseOnFail c{*raw};
  CO_TRY(co_await socks5Handshake(*c.c, auth, address));
  CO_TRY(c.c->setDeadline(base::kNoDeadline));
  c.keep = true;
  co_return c.c;
}

Task<Result<AsyncConnPtr>> httpDialAsync(std::string proxyHostPort, Auth auth, std::string network,
                                         std::string address, base::Deadline deadline) {
  (void)network;
  auto raw = co_await dialProxy(proxyHostPort, deadline);
  CO_TRY(raw);
  CloseOnFail c{*raw};
  auto hp = platform::net::splitHostPort(address);
  CO_TRY(hp);
  auto port = platform::net::parsePort(hp->port);
  CO_TRY(port);
  auto ips = co_await platform::exec::lookupHost(hp->host);
  CO_TRY(ips);
  platform::net::Addr remote{"tcp", platform::net::TcpAddr{ips->front(), *port}.toString()};

  std::string req = "CONNECT " + address + " HTTP/1.1\r\nHost: " + address + "\r\n";
  if (auth) {
    std::string cred = auth->first + ":" + auth->second;
    req += "Proxy-Authorization: Basic " + platform::encoding::base64Encode(base::asBytes(cred)) + "\r\n";
  }
  req += "\r\n";
  CO_TRY(co_await c.c->write(base::asBytes(req)));

  auto resp = co_await readResponseHeader(*c.c);
  CO_TRY(resp);
  auto status = parseStatusLine(resp->first);
  CO_TRY(status);
  if (status->first != 200) co_return fail("proxy error: " + status->second);
  CO_TRY(c.c->setDeadline(base::kNoDeadline));
  c.keep = true;
  co_return AsyncConnPtr(std::make_shared<HttpConn>(c.c, std::move(resp->second), std::move(remote)));
}

std::string socks4ErrorToString(std::uint8_t code) {
  switch (code) {
    case 91: return "request rejected or failed";
    case 92: return "request rejected becasue SOCKS server cannot connect to identd on the client";
    case 93: return "request rejected because the client program and identd report different user-ids";
    default: return fmt::format("unknown failure code {:x}", code);
  }
}

Task<Result<AsyncConnPtr>> socks4DialAsync(std::string proxyHostPort, std::string userId, std::string network,
                                           std::string address, base::Deadline deadline) {
  if (network != "tcp" && network != "tcp4") co_return fail("invalid network type");
  auto hp = platform::net::splitHostPort(address);
  CO_TRY(hp);
  auto ip = platform::net::IpAddr::parse(hp->host);
  if (!ip) co_return fail("failed to parse destination IP");
  if (!ip->isV4()) co_return fail("destination address is not IPv4");
  auto port = platform::net::parsePort(hp->port);
  CO_TRY(port);

  auto raw = co_await dialProxy(proxyHostPort, deadline);
  CO_TRY(raw);
  CloseOnFail c{*raw};
  base::ByteWriter w;
  w.u8(0x04).u8(0x01).u16be(*port).bytes(base::ByteSpan(ip->bytes4(), 4)).text(userId).u8(0x00);
  CO_TRY(co_await c.c->write(w.data()));
  std::uint8_t resp[8];
  CO_TRY(co_await platform::exec::readFull(*c.c, resp));
  if (resp[0] != 0x00) co_return fail("proxy returned invalid SOCKS4 version");
  if (resp[1] != 90) co_return fail("proxy error: " + socks4ErrorToString(resp[1]));
  CO_TRY(c.c->setDeadline(base::kNoDeadline));
  c.keep = true;
  co_return c.c;
}

namespace {

// The blocking face of an async dial, for transports whose handshake runs on a thread.
Result<ConnPtr> blockingDial(Task<Result<AsyncConnPtr>> dial) {
  auto c = platform::exec::runAndWait(platform::exec::Executor::get().next(), std::move(dial));
  if (!c) return fail(c.error());
  return platform::exec::blocking(std::move(*c));
}

}  // namespace

Result<ConnPtr> socks5Dial(const std::string& proxyHostPort, const Auth& auth, const std::string& network,
                           const std::string& address) {
  return blockingDial(socks5DialAsync(proxyHostPort, auth, network, address, base::deadlineIn(kProxyDialTimeout)));
}

Result<ConnPtr> httpDial(const std::string& proxyHostPort, const Auth& auth, const std::string& network,
                         const std::string& address) {
  return blockingDial(httpDialAsync(proxyHostPort, auth, network, address, base::deadlineIn(kProxyDialTimeout)));
}

Result<ConnPtr> socks4Dial(const std::string& proxyHostPort, const std::string& userId, const std::string& network,
                           const std::string& address) {
  return blockingDial(socks4DialAsync(proxyHostPort, userId, network, address, base::deadlineIn(kProxyDialTimeout)));
}

Result<AsyncDialFunc> proxyDialerAsync(const pt::Url& url) {
  const std::string scheme = lower(url.scheme);
  const std::string hostPort = hostPortOf(url);
  Auth auth;
  if (url.hasUser && scheme != "socks4a") auth = std::pair{url.user, url.password};
  if (scheme == "socks5") {
    return AsyncDialFunc([hostPort, auth](std::string n, std::string a, base::Deadline d) {
      return socks5DialAsync(hostPort, auth, std::move(n), std::move(a), d);
    });
  }
  if (scheme == "http") {
    return AsyncDialFunc([hostPort, auth](std::string n, std::string a, base::Deadline d) {
      return httpDialAsync(hostPort, auth, std::move(n), std::move(a), d);
    });
  }
  if (scheme == "socks4a") {
    std::string user = url.hasUser ? url.user : "";
    return AsyncDialFunc([hostPort, user](std::string n, std::string a, base::Deadline d) {
      return socks4DialAsync(hostPort, user, std::move(n), std::move(a), d);
    });
  }
  return fail("proxy: unknown scheme: " + url.scheme);
}

Result<transports::DialFunc> proxyDialer(const pt::Url& url) {
  auto d = TRY(proxyDialerAsync(url));
  return transports::DialFunc([d](const std::string& n, const std::string& a) {
    return blockingDial(d(n, a, base::deadlineIn(kProxyDialTimeout)));
  });
}

}  // namespace zarn4::zarn4proxy
