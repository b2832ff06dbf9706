// Bridge-side setup: where each server method listens, and where decoded traffic goes.

#include <algorithm>

#include "base/goquote.hpp"
#include "pt/detail.hpp"
#include "pt/pt.hpp"

namespace pt {
namespace {

using base::quote;

// Builds the ServerInfo that a server transport listens and dials by. ServerSetup settles the
// version, then calls getServerBindaddrs, which joins the bind addresses with the per-method
// options and keeps the requested methods, and last reads the OR port addresses. Every address
// goes through resolveAddr, which writes no status line itself; its callers wrap the error in
// envError with the variable's name.
base::Result<std::vector<Bindaddr>> getServerBindaddrs() {
  auto rawOpts = getenv("KELVO_PT_SERVER_TRANSPORT_OPTIONS").value_or("");
  auto opts = parseServerTransportOptions(rawOpts);
  if (!opts) {
    return base::fail(envError("KELVO_PT_SERVER_TRANSPORT_OPTIONS: " + quote(rawOpts) + ": " +
                               opts.error().text()));
  }
  std::string bind = TRY(getenvRequired("KELVO_PT_SERVER_BINDADDR"));
  std::vector<Bindaddr> all;
  for (const auto& entry : detail::split(bind, ',')) {
    auto dash = entry.find('-');
    if (dash == std::string::npos) {
      return base::fail(
          envError("KELVO_PT_SERVER_BINDADDR: " + quote(entry) + ": doesn't contain \"-\""));
    }
    std::string name = entry.substr(0, dash);
    if (std::any_of(all.begin(), all.end(), [&](const Bindaddr& b) { return b.MethodName == name; })) {
      return base::fail(envError("KELVO_PT_SERVER_BINDADDR: " + quote(entry) +
                                 ": duplicate method name " + quote(name)));
    }
    auto addr = resolveAddr(std::string_view(entry).substr(dash + 1));
    if (!addr) {
      return base::fail(
          envError("KELVO_PT_SERVER_BINDADDR: " + quote(entry) + ": " + addr.error().text()));
    }
    Bindaddr b{name, *addr, std::nullopt};
    // Options naming a method that has no bind address are ignored without an error.
    if (auto it = opts->find(name); it != opts->end()) b.Options = it->second;
    all.push_back(std::move(b));
  }
  // Filtering comes after parsing, so a malformed entry fails the setup even if its method is not
  // requested. The result keeps the bind address order and may be empty.
  auto wanted = detail::split(TRY(getenvRequired("KELVO_PT_SERVER_TRANSPORTS")), ',');
  std::vector<Bindaddr> kept;
  for (auto& b : all) {
    if (std::find(wanted.begin(), wanted.end(), b.MethodName) != wanted.end()) {
      kept.push_back(std::move(b));
    }
  }
  return kept;
}

}  // namespace

base::Result<platform::net::TcpAddr> resolveAddr(std::string_view text) {
  auto hp = platform::net::splitHostPort(text);
  // The last colon is taken as the port separator, so "::1:9001" is retried as "[::1]:9001".
  if (!hp && std::count(text.begin(), text.end(), ':') >= 2) {
    // An IPv6 address followed by a port, written without brackets.
    auto last = text.rfind(':');
    auto retry = platform::net::splitHostPort("[" + std::string(text.substr(0, last)) + "]:" +
                                              std::string(text.substr(last + 1)));
    // If the retry fails as well, the first error stays, since it concerns the text as given.
    if (retry) hp = std::move(retry);
  }
  if (!hp) return base::fail(hp.error());
  if (hp->host.empty()) {
    return base::fail(
        base::Error::invalidAddress("address string " + quote(text) + " lacks a host part"));
  }
  if (hp->port.empty()) {
    return base::fail(
        base::Error::invalidAddress("address string " + quote(text) + " lacks a port part"));
  }
  // The host has to be a literal address; no name lookup is made.
  auto ip = platform::net::IpAddr::parse(hp->host);
  if (!ip) return base::fail(base::Error::invalidAddress("not an IP string: " + quote(hp->host)));
  std::uint16_t port = TRY(platform::net::parsePort(hp->port));
  return platform::net::TcpAddr{*ip, port};
}

base::Result<ServerInfo> ServerSetup(const std::vector<std::string>& /*supported*/) {
  ServerInfo info;
  std::string ver = TRY(getManagedTransportVer());
  line("VERSION", {ver});
  info.Bindaddrs = TRY(getServerBindaddrs());
  if (auto orport = getenv("KELVO_PT_ORPORT")) {
    auto a = resolveAddr(*orport);
    if (!a) {
      return base::fail(envError("cannot resolve KELVO_PT_ORPORT " + quote(*orport) + ": " +
                                 a.error().text()));
    }
    info.OrAddr = *a;
  }
  // Read before the extended port, which cannot be used without it. A cookie path on its own is
  // kept and does no harm: DialOr then takes the plain port.
  info.AuthCookiePath = getenv("KELVO_PT_AUTH_COOKIE_FILE").value_or("");
  if (auto ext = getenv("KELVO_PT_EXTENDED_SERVER_PORT")) {
    if (info.AuthCookiePath.empty()) {
      return base::fail(envError(
          "need KELVO_PT_AUTH_COOKIE_FILE environment variable with "
          "KELVO_PT_EXTENDED_SERVER_PORT"));
    }
    auto a = resolveAddr(*ext);
    if (!a) {
      return base::fail(envError("cannot resolve KELVO_PT_EXTENDED_SERVER_PORT " + quote(*ext) +
                                 ": " + a.error().text()));
    }
    info.ExtendedOrAddr = *a;
  }
  // Either port is enough alone, but with neither DialOr would have nowhere to connect.
  if (!info.OrAddr && !info.ExtendedOrAddr) {
    return base::fail(
        envError("need KELVO_PT_ORPORT or KELVO_PT_EXTENDED_SERVER_PORT environment variable"));
  }
  return info;
}

}  // namespace pt
