/*
 * Validates the configured upstream proxy at start-up and later opens outgoing connections through
 * it. ptGetProxy parses and checks the URL, and proxyDialer turns a URL into a function that makes
 * a new proxy connection on each call. A dial function connects to the proxy, runs its protocol's
 * exchange on that connection and hands it back only once the proxy reports success; a failure on
 * the way closes it. The dialers share no state, and they rely on checkProxy for SOCKS5 credential
 * lengths.
 */
#include "zarn4/zarn4proxy/proxy.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "base/goquote.hpp"
#include "platform/encoding/encoding.hpp"
#include "platform/net/tcp.hpp"

namespace zarn4::zarn4proxy {

using base::Error;
using base::fail;
using base::Result;
using base::Status;
using platform::net::ConnPtr;
using Auth = std::optional<std::pair<std::string, std::string>>;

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
  ConnPtr c;
  // Set just before a dial returns its connection. Until then each early return, including those
  // inside TRY, runs the destructor and closes the connection.
  bool keep = false;
  ~CloseOnFail() {
    if (c && !keep) (void)c->close();
  }
};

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

// Works in strict turns: method offer, optional password step, request, reply. Reads take exact
// sizes so that no tunnel byte behind the reply is consumed. Closing c on failure is left to the
// caller.
Status socks5Handshake(platform::net::Conn& c, const Auth& auth, const std::string& address) {
  auto hp = TRY(platform::net::splitHostPort(address));
  std::uint16_t port = TRY(platform::net::parsePort(hp.port));

  base::ByteWriter greet;
  if (auth) {
    // With credentials both methods are offered, 0x00 for none and 0x02 for username and password,
    // and the proxy picks. Without them a 0x02 answer ends in the refusal below.
    greet.u8(0x05).u8(2).u8(0x00).u8(0x02);
  } else {
    greet.u8(0x05).u8(1).u8(0x00);
  }
  TRY(c.write(greet.data()));
  std::uint8_t choice[2];
  TRY(platform::net::readFull(c, choice));
  if (choice[0] != 0x05) return fail(fmt::format("SOCKS5 proxy answered with version 0x{:02x}", choice[0]));
  if (choice[1] == 0x02 && auth) {
    base::ByteWriter w;
    // Each string follows its length byte: user "ab" with password "xyz" is sent as 01 02 61 62 03
    // 78 79 7a.
    w.u8(0x01).u8(static_cast<std::uint8_t>(auth->first.size())).text(auth->first);
    w.u8(static_cast<std::uint8_t>(auth->second.size())).text(auth->second);
    TRY(c.write(w.data()));
    std::uint8_t st[2];
    TRY(platform::net::readFull(c, st));
    if (st[1] != 0x00) return fail("SOCKS5 proxy refused the username and password");
  } else if (choice[1] != 0x00) {
    return fail("SOCKS5 proxy accepted none of the offered authentication methods");
  }

  base::ByteWriter req;
  req.u8(0x05).u8(0x01).u8(0x00);
  // An IP literal is sent in binary as type 1 or 4. Anything else goes out as a type 3 name for
  // the proxy to resolve, without a local lookup.
  if (auto ip = platform::net::IpAddr::parse(hp.host)) {
    if (ip->isV4()) {
      req.u8(0x01).bytes(base::ByteSpan(ip->bytes4(), 4));
    } else {
      req.u8(0x04).bytes(ip->bytes16());
    }
  } else {
    if (hp.host.empty() || hp.host.size() > 255) return fail("SOCKS5 destination name is too long");
    req.u8(0x03).u8(static_cast<std::uint8_t>(hp.host.size())).text(hp.host);
  }
  req.u16be(port);
  TRY(c.write(req.data()));

  std::uint8_t head[4];
  TRY(platform::net::readFull(c, head));
  if (head[0] != 0x05) return fail(fmt::format("SOCKS5 proxy answered with version 0x{:02x}", head[0]));
  if (head[1] != 0x00) return fail("SOCKS5 proxy failed to connect: " + socks5ReplyText(head[1]));
  std::size_t skip;
  switch (head[3]) {
    case 0x01: skip = 4; break;
    case 0x04: skip = 16; break;
    case 0x03: {
      std::uint8_t n;
      TRY(platform::net::readFull(c, base::MutByteSpan(&n, 1)));
      skip = n;
      break;
    }
    default:
      return fail(fmt::format("SOCKS5 proxy answered with address type 0x{:02x}", head[3]));
  }
  // The bound address is not used, but it and its two port bytes must leave the stream, or the
  // tunnel's reader would take them for data. IPv4 needs 4 + 2 = 6 bytes; the buffer fits the
  // longest name.
  std::uint8_t bound[255 + 2];
  return platform::net::readFull(c, base::MutByteSpan(bound, skip + 2));
}

// ---- HTTP CONNECT ---------------------------------------------------------------------

// The raw tunnel after the CONNECT exchange; bytes the proxy sent along with its answer are
// read first.
class HttpConn final : public platform::net::ConnWrapper {
 public:
  HttpConn(ConnPtr raw, std::string stale, platform::net::Addr remote)
      : ConnWrapper(std::move(raw)), stale_(std::move(stale)), remote_(std::move(remote)) {}

  // One call never mixes the two sources: with 10 stale bytes left and a 64-byte buffer it returns
  // 10, without waiting on the network for more.
  Result<std::size_t> read(base::MutByteSpan buf) override {
    if (off_ < stale_.size()) {
      if (buf.empty()) return 0;
      std::size_t n = std::min(buf.size(), stale_.size() - off_);
      std::memcpy(buf.data(), stale_.data() + off_, n);
      off_ += n;
      if (off_ == stale_.size()) std::string().swap(stale_), off_ = 0;
      return n;
    }
    return inner_->read(buf);
  }
  platform::net::Addr remoteAddr() const override { return remote_; }

 private:
  std::string stale_;
  std::size_t off_ = 0;
  platform::net::Addr remote_;
};

constexpr std::size_t kMaxResponseHeader = 64 * 1024;

// Reads up to the blank line that ends the header; returns header and any bytes after it.
Result<std::pair<std::string, std::string>> readResponseHeader(platform::net::Conn& c) {
  std::string buf;
  std::size_t scanned = 0;
  std::uint8_t chunk[4096];
  for (;;) {
    // The header ends at the first empty line; lines end in CRLF or a bare LF.
    std::size_t from = scanned >= 2 ? scanned - 2 : 0;
    // The longer terminator has three bytes, two of which may have come with an earlier read.
    // Backing up by two finds a split one without searching the whole buffer again.
    std::size_t lf = buf.find("\n\n", from), crlf = buf.find("\n\r\n", from);
    if (lf != std::string::npos || crlf != std::string::npos) {
      // npos is the largest value, so the comparison also holds when one form is absent. In
      // "HTTP/1.1 200 OK\r\n\r\nabc" the match is at 16: the header keeps 17 bytes and the rest
      // starts at 19, giving "abc".
      bool bare = lf < crlf;
      std::size_t at = bare ? lf : crlf;
      return std::pair{buf.substr(0, at + 1), buf.substr(at + (bare ? 2 : 3))};
    }
    scanned = buf.size();
    if (buf.size() > kMaxResponseHeader) return fail("proxy response header too long");
    auto n = c.read(chunk);
    if (!n) {
      if (n.error().isEof()) return fail(Error::unexpectedEof());
      return fail(n.error());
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

Result<ConnPtr> socks5Dial(const std::string& proxyHostPort, const Auth& auth,
                           const std::string& network, const std::string& address) {
  (void)network;
  CloseOnFail c{TRY(platform::net::dial("tcp", proxyHostPort))};
  TRY(socks5Handshake(*c.c, auth, address));
  c.keep = true;
  return c.c;
}

// Looks the destination up locally, unlike socks5Dial, to give HttpConn an IP address to report.
// The proxy still gets address as written, and a failed lookup ends the dial before the request is
// sent.
Result<ConnPtr> httpDial(const std::string& proxyHostPort, const Auth& auth,
                         const std::string& network, const std::string& address) {
  (void)network;
  CloseOnFail c{TRY(platform::net::dial("tcp", proxyHostPort))};
  auto hp = TRY(platform::net::splitHostPort(address));
  std::uint16_t port = TRY(platform::net::parsePort(hp.port));
  auto ips = TRY(platform::net::lookupHost(hp.host));
  platform::net::Addr remote{"tcp", platform::net::TcpAddr{ips.front(), port}.toString()};

  std::string req = "CONNECT " + address + " HTTP/1.1\r\nHost: " + address + "\r\n";
  if (auth) {
    std::string cred = auth->first + ":" + auth->second;
    // User and password are joined by a colon before encoding: "a:b" becomes YTpi.
    req += "Proxy-Authorization: Basic " + platform::encoding::base64Encode(base::asBytes(cred)) + "\r\n";
  }
  req += "\r\n";
  TRY(c.c->write(base::asBytes(req)));

  auto [header, rest] = TRY(readResponseHeader(*c.c));
  auto [code, status] = TRY(parseStatusLine(header));
  if (code != 200) return fail("proxy error: " + status);
  c.keep = true;
  return ConnPtr(std::make_shared<HttpConn>(c.c, std::move(rest), std::move(remote)));
}

std::string socks4ErrorToString(std::uint8_t code) {
  switch (code) {
    case 91: return "request rejected or failed";
    case 92: return "request rejected becasue SOCKS server cannot connect to identd on the client";
    case 93: return "request rejected because the client program and identd report different user-ids";
    default: return fmt::format("unknown failure code {:x}", code);
  }
}

Result<ConnPtr> socks4Dial(const std::string& proxyHostPort, const std::string& userId,
                           const std::string& network, const std::string& address) {
  // The destination is checked in full before dialing, so a host name or an IPv6 address fails
  // without contacting the proxy.
  if (network != "tcp" && network != "tcp4") return fail("invalid network type");
  auto hp = TRY(platform::net::splitHostPort(address));
  auto ip = platform::net::IpAddr::parse(hp.host);
  if (!ip) return fail("failed to parse destination IP");
  if (!ip->isV4()) return fail("destination address is not IPv4");
  std::uint16_t port = TRY(platform::net::parsePort(hp.port));

  CloseOnFail c{TRY(platform::net::dial("tcp", proxyHostPort))};
  base::ByteWriter w;
  w.u8(0x04).u8(0x01).u16be(port).bytes(base::ByteSpan(ip->bytes4(), 4)).text(userId).u8(0x00);
  TRY(c.c->write(w.data()));
  std::uint8_t resp[8];
  TRY(platform::net::readFull(*c.c, resp));
  // A SOCKS4 reply starts with 0, not 4, and 90 means granted. The last six bytes are read only to
  // clear them from the stream.
  if (resp[0] != 0x00) return fail("proxy returned invalid SOCKS4 version");
  if (resp[1] != 90) return fail("proxy error: " + socks4ErrorToString(resp[1]));
  c.keep = true;
  return c.c;
}

// Opens nothing yet. The lambdas capture host, port and credentials by value, so they outlive url
// and can be called again for other destinations.
Result<transports::DialFunc> proxyDialer(const pt::Url& url) {
  const std::string scheme = lower(url.scheme);
  const std::string hostPort = hostPortOf(url);
  if (scheme == "socks5") {
    Auth auth;
    if (url.hasUser) auth = std::pair{url.user, url.password};
    return transports::DialFunc([hostPort, auth](const std::string& n, const std::string& a) {
      return socks5Dial(hostPort, auth, n, a);
    });
  }
  if (scheme == "http") {
    Auth auth;
    if (url.hasUser) auth = std::pair{url.user, url.password};
    return transports::DialFunc([hostPort, auth](const std::string& n, const std::string& a) {
      return httpDial(hostPort, auth, n, a);
    });
  }
  if (scheme == "socks4a") {
    std::string user = url.hasUser ? url.user : "";
    return transports::DialFunc([hostPort, user](const std::string& n, const std::string& a) {
      return socks4Dial(hostPort, user, n, a);
    });
  }
  // A URL that passed checkProxy does not get here, since both accept the same three schemes.
  return fail("proxy: unknown scheme: " + url.scheme);
}

}  // namespace zarn4::zarn4proxy
