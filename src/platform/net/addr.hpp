#pragma once
// Address texts: host:port split and join (RFC 3986 brackets for IPv6), IP literals and
// their standard text forms.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace platform::net {

// An IPv4 or IPv6 address. IPv4 is held in IPv4-mapped form so comparisons are uniform.
class IpAddr {
 public:
  IpAddr() = default;
  static IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static IpAddr fromV4Bytes(const std::uint8_t* b4);
  static IpAddr fromV6Bytes(const std::uint8_t* b16);
  // Accepts dotted-decimal IPv4 (no leading zeros) and RFC 4291 IPv6 text; no names, no zones.
  static std::optional<IpAddr> parse(std::string_view text);

  // True for IPv4 and IPv4-mapped IPv6 addresses.
  bool isV4() const;
  bool isUnspecified() const;
  bool isLoopback() const;
  const std::array<std::uint8_t, 16>& bytes16() const { return b_; }
  // The four IPv4 bytes; only meaningful when isV4().
  const std::uint8_t* bytes4() const { return b_.data() + 12; }
  // Dotted decimal for IPv4 and IPv4-mapped addresses, RFC 5952 form otherwise.
  std::string toString() const;

  friend bool operator==(const IpAddr&, const IpAddr&) = default;

 private:
  std::array<std::uint8_t, 16> b_{};
};

struct TcpAddr {
  IpAddr ip;
  std::uint16_t port = 0;
  // "1.2.3.4:80" or "[::1]:80"
  std::string toString() const;
  friend bool operator==(const TcpAddr&, const TcpAddr&) = default;
};

struct HostPort {
  std::string host, port;
};

// Splits "host:port", "[v6]:port"; errors are address errors with the usual reasons
// ("missing port in address", "too many colons in address", ...).
base::Result<HostPort> splitHostPort(std::string_view hostport);
// Brackets the host when it contains a colon.
std::string joinHostPort(std::string_view host, std::string_view port);
// Parses "IP:port" where IP is a literal; no name lookup.
base::Result<TcpAddr> parseTcpAddr(std::string_view text);
// Decimal port 0..65535.
base::Result<std::uint16_t> parsePort(std::string_view text);

}  // namespace platform::net
