#pragma once
// The managed-transport protocol between the daemon and a transport program: environment,
// status lines, argument syntaxes, the client SOCKS listener, server bind addresses and the
// Extended OR port.
//

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "platform/exec/conn.hpp"
#include "platform/net/addr.hpp"
#include "platform/net/conn.hpp"

namespace pt {

// Key -> ordered values; duplicate keys keep every value in arrival order.
class Args {
 public:
  void Add(const std::string& key, const std::string& value) { m_[key].push_back(value); }
  // The first value of key, if any.
  std::optional<std::string> Get(const std::string& key) const;
  const std::map<std::string, std::vector<std::string>>& items() const { return m_; }
  bool empty() const { return m_.empty(); }
  friend bool operator==(const Args&, const Args&) = default;

 private:
  std::map<std::string, std::vector<std::string>> m_;  // std::map: keys in byte order
};

// The error of a set-up step that has already written its status line.
// Error text: the line without its newline. Kind: generic.
base::Error ptErr(const std::string& keyword, const std::vector<std::string>& args);

// ---- status output -------------------------------------------------------------------
// Every line is a single write of the whole line followed by fsync; write errors are ignored.
// A line whose keyword or arguments break the rules is refused, reported on stderr, and never
// reaches stdout. LOG lines are written by a thread of their own and never block the caller:
// while the reader lags they wait in a bounded queue, and past it they are dropped and their
// number reported in a LOG line once there is room. Other lines are written on the caller's
// thread, after every LOG line queued before them.

// "keyword %q contains forbidden bytes" / "arg %q contains forbidden bytes"
base::Result<std::string> formatline(std::string_view keyword, const std::vector<std::string>& args);
void line(std::string_view keyword, const std::vector<std::string>& args);
// Redirects the status output (tests); -1 restores stdout. Returns the previous fd. LOG
// lines queued before go to the previous fd.
int setStatusFd(int fd);
// Waits until every queued LOG line is written, or the deadline (zero: none) passes; false
// then.
bool flushLog(base::Deadline deadline);

void Cmethod(const std::string& name, const std::string& socks, const std::string& addr);
void CmethodError(const std::string& name, const std::string& msg);
void CmethodsDone();
void SmethodArgs(const std::string& name, const std::string& addr, const std::optional<Args>& args);
void SmethodError(const std::string& name, const std::string& msg);
void SmethodsDone();
void ProxyError(const std::string& msg);
void Log(const std::string& severity, const std::string& msg);
// Writes the line and returns the matching ptErr.
base::Error doError(const std::string& keyword, const std::string& msg);
base::Error envError(const std::string& msg);
base::Error versionError(const std::string& msg);

// ---- environment ---------------------------------------------------------------------
// Empty counts as absent everywhere.
std::optional<std::string> getenv(const char* name);
base::Result<std::string> getenvRequired(const char* name);
base::Result<std::string> getManagedTransportVer();
base::Result<std::vector<std::string>> getClientTransports();

struct Url {
  // user, password and path are percent-decoded; rawQuery and fragment are kept as written.
  std::string scheme, user, password, host, port, path, rawQuery, fragment;
  // The authority without user information, as written: "host:port", "[v6]:port", "host".
  std::string hostPort;
  // The path as written, escapes kept; the text form uses it while it still decodes to path.
  std::string rawPath;
  bool hasUser = false, hasPassword = false;
  std::string toString() const;
};
// RFC 3986 parse of an absolute or relative reference; free-form error texts, which never
// repeat the user information.
base::Result<Url> parseUrl(std::string_view text);
// Absent KELVO_PT_PROXY: nullopt. Writes no status line.
base::Result<std::optional<Url>> getProxyURL();

struct ClientInfo {
  std::vector<std::string> methodNames;
  std::optional<Url> proxyUrl;
};
// Writes "VERSION 1" on success.
base::Result<ClientInfo> ClientSetup(const std::vector<std::string>& supported);

// Creates KELVO_PT_STATE_LOCATION and missing parents with mode 0700; returns the path.
base::Result<std::string> MakeStateDir();

// ---- argument syntaxes ---------------------------------------------------------------
std::string encodeCString(std::string_view s);
base::Result<Args> parseClientParameters(std::string_view s);
base::Result<std::map<std::string, Args>> parseServerTransportOptions(std::string_view s);
std::string encodeSmethodArgs(const std::optional<Args>& args);

// ---- client SOCKS listener -----------------------------------------------------------
struct SocksRequest {
  std::string Target, Username, Password;
  Args args;
};

class SocksConn : public platform::net::ConnWrapper {
 public:
  SocksConn(platform::net::ConnPtr c, SocksRequest req)
      : ConnWrapper(std::move(c)), Req(std::move(req)) {}
  base::Status Grant();
  base::Status Reject();
  base::Status RejectReason(std::uint8_t code);
  SocksRequest Req;
};
using SocksConnPtr = std::shared_ptr<SocksConn>;

// Accepts only connections that completed the SOCKS5 handshake; handshakes run one after
// another in the accepting thread, each bounded by 5 seconds.
class SocksListener {
 public:
  explicit SocksListener(platform::net::ListenerPtr ln) : ln_(std::move(ln)) {}
  // The next connection whose handshake succeeded, or the accept error.
  base::Result<SocksConnPtr> AcceptSocks();
  base::Result<platform::net::ConnPtr> Accept();
  base::Status close() { return ln_->close(); }
  platform::net::Addr addr() const { return ln_->addr(); }

 private:
  platform::net::ListenerPtr ln_;
};
std::shared_ptr<SocksListener> NewSocksListener(platform::net::ListenerPtr ln);
base::Result<std::shared_ptr<SocksListener>> ListenSocks(std::string_view network,
                                                         std::string_view addr);
// The server side of the SOCKS5 handshake on c (exposed for tests and fuzzing).
base::Result<SocksRequest> socks5Handshake(platform::net::Conn& c);
// The same on a connection of a loop.
platform::exec::Task<base::Result<SocksRequest>> socks5Handshake(platform::exec::AsyncConn& c);
// What a SOCKS listener does with a connection it accepted: the handshake within 5 seconds.
platform::exec::Task<base::Result<SocksRequest>> socks5Accept(platform::exec::AsyncConn& c);
// The answer to the request: success, or a general failure.
platform::exec::Task<base::Status> socks5Reply(platform::exec::AsyncConn& c, bool granted);

// ---- server side ---------------------------------------------------------------------
struct Bindaddr {
  std::string MethodName;
  platform::net::TcpAddr Addr;
  std::optional<Args> Options;
};

struct ServerInfo {
  std::vector<Bindaddr> Bindaddrs;
  std::optional<platform::net::TcpAddr> OrAddr, ExtendedOrAddr;
  std::string AuthCookiePath;
};

// Writes "VERSION 1", or one VERSION-ERROR / ENV-ERROR line on failure.
base::Result<ServerInfo> ServerSetup(const std::vector<std::string>& supported);
base::Result<platform::net::TcpAddr> resolveAddr(std::string_view text);
// Connects to the OR port, or to the Extended OR port with authentication and metadata.
base::Result<platform::net::ConnPtr> DialOr(const ServerInfo& info, const std::string& clientAddr,
                                            const std::string& methodName);

}  // namespace pt
