// The environment the daemon hands a transport, and the client-side setup.

#include "platform/fs/fs.hpp"
#include "platform/net/addr.hpp"
#include "platform/os/os.hpp"
#include "pt/detail.hpp"
#include "pt/pt.hpp"

namespace pt {

// Turns the daemon's environment variables into the settings a client transport starts from. The
// readers build on one another: getenv drops empty values, getenvRequired makes absence an
// envError, and the list readers cut the text with split. ClientSetup runs them in order, version
// first, and the first failure ends it.
std::vector<std::string> detail::split(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (;;) {
    auto at = s.find(sep);
    // When no separator is left, substr(0, npos) takes the whole rest, so "a,,b" gives "a", "" and
    // "b".
    out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::optional<std::string> getenv(const char* name) {
  auto v = platform::os::getenv(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

base::Result<std::string> getenvRequired(const char* name) {
  auto v = getenv(name);
  if (!v) return base::fail(envError("no " + std::string(name) + " environment variable"));
  return *v;
}

base::Result<std::string> getManagedTransportVer() {
  std::string offered = TRY(getenvRequired("KELVO_PT_MANAGED_TRANSPORT_VER"));
  // The offer is searched in full, so "2,1" still selects "1"; the match is exact.
  for (const auto& v : detail::split(offered, ',')) {
    if (v == "1") return v;
  }
  return base::fail(versionError("no-version"));
}

base::Result<std::vector<std::string>> getClientTransports() {
  std::string list = TRY(getenvRequired("KELVO_PT_CLIENT_TRANSPORTS"));
  return detail::split(list, ',');
}

base::Result<std::optional<Url>> getProxyURL() {
  auto raw = getenv("KELVO_PT_PROXY");
  if (!raw) return std::optional<Url>{};
  Url u = TRY(parseUrl(*raw));
  // parseUrl also accepts relative references, so a proxy URL's scheme and authority have to be
  // demanded here.
  if (u.scheme.empty()) return base::fail("missing scheme");
  if (u.hostPort.empty()) return base::fail("missing authority");
  auto hp = TRY(platform::net::splitHostPort(u.hostPort));
  if (hp.host.empty()) return base::fail("missing host");
  if (hp.port.empty()) return base::fail("missing port");
  return std::optional<Url>(std::move(u));
}

base::Result<ClientInfo> ClientSetup(const std::vector<std::string>& /*supported*/) {
  ClientInfo info;
  std::string ver = TRY(getManagedTransportVer());
  line("VERSION", {ver});
  info.methodNames = TRY(getClientTransports());
  info.proxyUrl = TRY(getProxyURL());
  return info;
}

base::Result<std::string> MakeStateDir() {
  std::string dir = TRY(getenvRequired("KELVO_PT_STATE_LOCATION"));
  TRY(platform::fs::mkdirAll(dir, 0700));
  return dir;
}

}  // namespace pt
