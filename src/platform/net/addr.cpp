/*
 * Turns address text into values and back. Both families share one 16-byte array, with IPv4 marked
 * by a fixed 12-byte prefix, and the predicates and the formatter test that prefix first. For text
 * with a port, parseTcpAddr splits it, then parses the host as a literal and the port as a number,
 * stopping at the first failure. joinHostPort goes the other way and adds the brackets that
 * splitHostPort strips.
 */
#include "platform/net/addr.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace platform::net {

IpAddr IpAddr::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  const std::uint8_t q[4] = {a, b, c, d};
  return fromV4Bytes(q);
}

IpAddr IpAddr::fromV4Bytes(const std::uint8_t* b4) {
  IpAddr ip;
  ip.b_[10] = 0xff;
  ip.b_[11] = 0xff;
  std::memcpy(ip.b_.data() + 12, b4, 4);
  return ip;
}

IpAddr IpAddr::fromV6Bytes(const std::uint8_t* b16) {
  IpAddr ip;
  std::memcpy(ip.b_.data(), b16, 16);
  return ip;
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  // The limit keeps the copy and its terminating zero inside buf; inet_pton needs a terminated
  // string, which a string_view does not promise.
  if (text.empty() || text.size() > 64) return std::nullopt;
  char buf[65];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = 0;
  std::uint8_t out[16];
  if (text.find(':') == std::string_view::npos) {
    // glibc's inet_pton accepts only four decimal parts without leading zeros.
    if (inet_pton(AF_INET, buf, out) != 1) return std::nullopt;
    return fromV4Bytes(out);
  }
  if (inet_pton(AF_INET6, buf, out) != 1) return std::nullopt;
  return fromV6Bytes(out);
}

bool IpAddr::isV4() const {
  static constexpr std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(b_.data(), prefix, 12) == 0;
}

bool IpAddr::isUnspecified() const {
  if (isV4()) return bytes4()[0] == 0 && bytes4()[1] == 0 && bytes4()[2] == 0 && bytes4()[3] == 0;
  return b_ == std::array<std::uint8_t, 16>{};
}

bool IpAddr::isLoopback() const {
  if (isV4()) return bytes4()[0] == 127;
  std::array<std::uint8_t, 16> one{};
  one[15] = 1;
  return b_ == one;
}

std::string IpAddr::toString() const {
  if (isV4()) {
    const std::uint8_t* q = bytes4();
    return std::to_string(q[0]) + "." + std::to_string(q[1]) + "." + std::to_string(q[2]) + "." +
           std::to_string(q[3]);
  }
  // RFC 5952: lower-case hex, no leading zeros, the longest run of two or more zero groups
  // (the first on a tie) written as "::".
  std::uint16_t w[8];
  for (int i = 0; i < 8; ++i) w[i] = static_cast<std::uint16_t>((b_[2 * i] << 8) | b_[2 * i + 1]);
  int bestAt = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) ++j;
    // The strict comparison keeps the earlier of two equal runs. For 1:0:0:2:0:0:0:3 the run of
    // three at index 4 replaces the run of two at index 1, giving 1:0:0:2::3.
    if (j - i > bestLen && j - i >= 2) {
      bestAt = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string s;
  char hex[8];
  for (int i = 0; i < 8; ++i) {
    if (i == bestAt) {
      s += "::";
      // The loop's own increment steps over the last group of the run.
      i += bestLen - 1;
      continue;
    }
    // After "::" the separator is already there; another colon would make the text invalid.
    if (!s.empty() && s.back() != ':') s += ':';
    auto r = std::to_chars(hex, hex + sizeof hex, w[i], 16);
    s.append(hex, r.ptr);
  }
  return s;
}

std::string TcpAddr::toString() const { return joinHostPort(ip.toString(), std::to_string(port)); }

base::Result<HostPort> splitHostPort(std::string_view hp) {
  auto bad = [&](const char* why) { return base::fail(base::Error::address(why, std::string(hp))); };
  constexpr const char* kMissingPort = "missing port in address";
  constexpr const char* kTooManyColons = "too many colons in address";
  // The last colon marks the port. For "[::1]:80" i is 5 and the bracket ends at 4, so the host is
  // "::1" and the port "80". The port may come out empty, as in "host:"; parsePort is what rejects
  // that.
  std::size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return bad(kMissingPort);
  std::string_view host;
  std::size_t j = 0, k = 0;
  if (hp[0] == '[') {
    std::size_t end = hp.find(']');
    if (end == std::string_view::npos) return bad("missing ']' in address");
    if (end + 1 == hp.size()) return bad(kMissingPort);
    // The closing bracket must sit right before the last colon: "[::1]:80:90" has too many colons,
    // "[::1]80" has no port.
    if (end + 1 != i) return bad(hp[end + 1] == ':' ? kTooManyColons : kMissingPort);
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return bad(kTooManyColons);
  }
  // j and k skip the one bracket pair already accepted, so any further bracket is an error;
  // without brackets both are 0 and the whole text is searched.
  if (hp.substr(j).find('[') != std::string_view::npos) return bad("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return bad("unexpected ']' in address");
  return HostPort{std::string(host), std::string(hp.substr(i + 1))};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  // The host must come without brackets, since one that already has them would be wrapped again.
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

base::Result<std::uint16_t> parsePort(std::string_view text) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // On overflow from_chars still moves p past all the digits, so a number that is too long passes
  // this check and is reported as out of range below, while "80x" stops early and is a syntax
  // error.
  if (text.empty() || ec == std::errc::invalid_argument || p != text.data() + text.size()) {
    return base::fail("parsing \"" + std::string(text) + "\": invalid syntax");
  }
  if (ec == std::errc::result_out_of_range || v > 65535) {
    return base::fail("parsing \"" + std::string(text) +
                      "\": value out of range");
  }
  return static_cast<std::uint16_t>(v);
}

base::Result<TcpAddr> parseTcpAddr(std::string_view text) {
  HostPort hp = TRY(splitHostPort(text));
  auto ip = IpAddr::parse(hp.host);
  if (!ip) return base::fail(base::Error::invalidAddress("not an IP string: \"" + hp.host + "\""));
  std::uint16_t port = TRY(parsePort(hp.port));
  return TcpAddr{*ip, port};
}

}  // namespace platform::net
