#pragma once
// The server side of the SOCKS5 handshake (RFC 1928, RFC 1929 username/password), CONNECT
// only. The username and password carry the transport's per-connection arguments.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/exec/conn.hpp"
#include "platform/net/conn.hpp"
#include "pt/pt.hpp"

namespace zarn4::common::socks5 {

// RFC 1928 section 6 reply codes.
inline constexpr std::uint8_t ReplySucceeded = 0x00;
inline constexpr std::uint8_t ReplyGeneralFailure = 0x01;
inline constexpr std::uint8_t ReplyConnectionNotAllowed = 0x02;
inline constexpr std::uint8_t ReplyNetworkUnreachable = 0x03;
inline constexpr std::uint8_t ReplyHostUnreachable = 0x04;
inline constexpr std::uint8_t ReplyConnectionRefused = 0x05;
inline constexpr std::uint8_t ReplyTTLExpired = 0x06;
inline constexpr std::uint8_t ReplyCommandNotSupported = 0x07;
inline constexpr std::uint8_t ReplyAddressNotSupported = 0x08;

inline constexpr auto kHandshakeTimeout = std::chrono::seconds(5);

struct Request {
  std::string Target;  // HOST:PORT
  pt::Args Args;
  // The client connection. The handshake leaves no buffered bytes behind, so replies and
  // data go straight to it.
  platform::net::ConnPtr conn;
};

// Runs the whole handshake under a 5-second deadline, removed again on every way out. On
// failure the client has received the failing step's answer; the caller closes.
base::Result<Request> Handshake(platform::net::ConnPtr conn);
// The same on the connection's loop; the Request's conn stays empty, replies go by ReplyAsync.
platform::exec::Task<base::Result<Request>> HandshakeAsync(platform::exec::AsyncConnPtr conn);
// The 10-byte reply with bound address 0.0.0.0:0.
base::Status Reply(const Request& req, std::uint8_t code);
platform::exec::Task<base::Status> ReplyAsync(platform::exec::AsyncConn& conn, std::uint8_t code);
// The reply code for a failed outgoing connection, chosen by the errno of a network error.
std::uint8_t ErrorToReplyCode(const base::Error& err);

// "key=value;key=value" with backslash escapes.
base::Result<pt::Args> parseClientParameters(std::string_view text);

}  // namespace zarn4::common::socks5
