#pragma once
// Upstream proxies for client connections: the check of KELVO_PT_PROXY at start-up and the
// dial operations for "socks5", "http" (CONNECT) and "socks4a" (SOCKS4, IPv4 only).

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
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

// The dial operation of one client connection through the proxy of url.
base::Result<transports::DialFunc> proxyDialer(const pt::Url& url);

// Dial operations of each scheme; forward reaches the proxy itself.
base::Result<platform::net::ConnPtr> socks5Dial(const std::string& proxyHostPort,
                                                const std::optional<std::pair<std::string, std::string>>& auth,
                                                const std::string& network, const std::string& address);
base::Result<platform::net::ConnPtr> httpDial(const std::string& proxyHostPort,
                                              const std::optional<std::pair<std::string, std::string>>& auth,
                                              const std::string& network, const std::string& address);
base::Result<platform::net::ConnPtr> socks4Dial(const std::string& proxyHostPort,
                                                const std::string& userId,
                                                const std::string& network, const std::string& address);

// "request rejected or failed", ... for SOCKS4 reply codes 91 to 93.
std::string socks4ErrorToString(std::uint8_t code);

}  // namespace zarn4::zarn4proxy
