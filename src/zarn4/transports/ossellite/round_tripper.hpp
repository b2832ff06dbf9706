#pragma once
// The HTTP executor of fingerprinted ossel_lite connections: it opens every TLS connection
// itself with a browser-like ClientHello, lets the first one decide between HTTP/2 and
// HTTP/1.1, and enforces the built-in key pins.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http.hpp"
#include "platform/http/tls_client.hpp"
#include "pt/pt.hpp"
#include "platform/tls/hello.hpp"
#include "zarn4/transports/base/base.hpp"
#include "zarn4/transports/ossellite/hpkp.hpp"

namespace zarn4::transports::ossellite {

using platform::tls::ClientHelloID;

using platform::tls::kPlatformHelloName;

// No value: the plain client. "invalid ClientHelloID: '%v'" with the lower-cased name.
base::Result<std::optional<ClientHelloID>> parseClientHelloID(std::string_view text);

// "host:port" for a URL: its own port, else the scheme's; IPv6 literals bracketed once.
std::string getDialTLSAddr(const pt::Url& url);

// What one TLS connection is opened with.
struct TlsSettings {
  ClientHelloID id;
  std::string serverName;
  std::function<base::Status(const platform::http::CertChains&)> verifyChains;
};
// Runs a client handshake over tcp; on failure tcp is closed.
using TlsFactory = std::function<base::Result<platform::http::TlsConnPtr>(
    platform::net::ConnPtr tcp, const TlsSettings& settings)>;

// The TLS client with browser ClientHello mimicry.
TlsFactory mimicTlsFactory();

struct RoundTripperOptions {
  TlsFactory tls;                     // empty: mimicTlsFactory()
  const HpkpDatabase* pins = nullptr;  // empty: builtinPins()
};

inline constexpr const char* kProtocolNegotiated = "ossel_lite: protocol negotiated";

class RoundTripper final : public platform::http::RoundTripper,
                           public std::enable_shared_from_this<RoundTripper> {
 public:
  RoundTripper(ClientHelloID id, DialFunc dial, bool disableHPKP, RoundTripperOptions opts = {});

  base::Result<platform::http::Response> RoundTrip(const platform::http::Request& req);
  base::Result<platform::http::Response> roundTrip(const platform::http::Request& req) override {
    return RoundTrip(req);
  }
  void cancel() override;

  base::Result<platform::net::ConnPtr> dialTLS(const std::string& network,
                                               const std::string& address);
  // The protocol the first connection chose ("h2", "http/1.1" or ""), once chosen.
  std::optional<std::string> negotiated() const;

 private:
  base::Status getTransport(const platform::http::Request& req);
  platform::http::RoundTripperPtr transport() const;
  void setTransport(platform::http::RoundTripperPtr t);

  std::mutex mu_;  // held for the whole of every dialTLS
  ClientHelloID clientHelloID_;
  DialFunc dialFn_;
  bool disableHPKP_;
  RoundTripperOptions opts_;
  mutable std::mutex tmu_;  // guards transport_ and negotiated_, for cancel() from afar
  platform::http::RoundTripperPtr transport_;
  std::optional<std::string> negotiated_;
  platform::net::ConnPtr initConn_;
  platform::http::ConnSet live_;
};

}  // namespace zarn4::transports::ossellite
