#pragma once
// Upstream proxies for client connections: the check of KELVO_PT_PROXY at start-up and the
// dial operations for "socks5", "http" (CONNECT) and "socks4a" (SOCKS4, IPv4 only).

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/exec/conn.hpp"
#include "platform/net/addr.hpp"
#include "pt/pt.hpp"
#include "zarn4/transports/base/base.hpp"

namespace zarn4::zarn4proxy {

// Writes "PROXY-ERROR <msg>" and returns an error with msg as its text.
base::Error ptProxyError(const std::string& msg);
// Writes "PROXY DONE".
void ptProxyDone();
// The validated KELVO_PT_PROXY, or none; every refusal has written one PROXY-ERROR line.
base::Result<std::optional<pt::Url>> ptGetProxy();

// "IP:port" without any name lookup.
base::Result<platform::net::TcpAddr> resolveAddrStr(std::string_view text);

// How long an upstream proxy has to take our connection and answer it: one that never
// answers would otherwise hold the client connection for good.
inline constexpr auto kProxyDialTimeout = std::chrono::seconds(60);

using Auth = std::optional<std::pair<std::string, std::string>>;

// The dial of one client connection through the proxy of url, as a coroutine on the caller's
// loop: the proxy's connection and its exchange end by the deadline.
using AsyncDialFunc = std::function<platform::exec::Task<base::Result<platform::exec::AsyncConnPtr>>(
    std::string network, std::string address, base::Deadline deadline)>;
base::Result<AsyncDialFunc> proxyDialerAsync(const pt::Url& url);
// The same for a transport whose handshake runs on a thread, within kProxyDialTimeout; it
// must not be called on a loop.
base::Result<transports::DialFunc> proxyDialer(const pt::Url& url);

// Dial operations of each scheme, reaching the proxy by plain TCP.
platform::exec::Task<base::Result<platform::exec::AsyncConnPtr>> socks5DialAsync(
    std::string proxyHostPort, Auth auth, std::string network, std::string address, base::Deadline deadline);
platform::exec::Task<base::Result<platform::exec::AsyncConnPtr>> httpDialAsync(
    std::string proxyHostPort, Auth auth, std::string network, std::string address, base::Deadline deadline);
platform::exec::Task<base::Result<platform::exec::AsyncConnPtr>> socks4DialAsync(
    std::string proxyHostPort, std::string userId, std::string network, std::string address,
    base::Deadline deadline);
base::Result<platform::net::ConnPtr> socks5Dial(const std::string& proxyHostPort, const Auth& auth,
                                                const std::string& network, const std::string& address);
base::Result<platform::net::ConnPtr> httpDial(const std::string& proxyHostPort, const Auth& auth,
                                              const std::string& network, const std::string& address);
base::Result<platform::net::ConnPtr> socks4Dial(const std::string& proxyHostPort, const std::string& userId,
                                                const std::string& network, const std::string& address);

// "request rejected or failed", ... for SOCKS4 reply codes 91 to 93.
std::string socks4ErrorToString(std::uint8_t code);

}  // namespace zarn4::zarn4proxy
