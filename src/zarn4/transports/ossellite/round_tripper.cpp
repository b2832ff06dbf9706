#include "zarn4/transports/ossellite/round_tripper.hpp"

#include <fmt/format.h>

#include "platform/http/http1.hpp"
#include "platform/http/http2.hpp"
#include "platform/net/addr.hpp"
#include "zarn4/common/log/log.hpp"

namespace zarn4::transports::ossellite {

namespace http = platform::http;
namespace log = common::log;
using platform::net::ConnPtr;

namespace {

// The HTTP/1.1 transport settings the first connection may choose.
http::Http1Options http1Options() {
  http::Http1Options o;
  o.maxIdleConns = 100;
  o.idleConnTimeout = std::chrono::seconds(90);
  return o;
}

}  // namespace

base::Result<std::optional<ClientHelloID>> parseClientHelloID(std::string_view text) {
  return platform::tls::parseClientHelloName(text, ClientHelloID{"Firefox", "65", {}});
}

std::string getDialTLSAddr(const pt::Url& url) {
  std::string port = url.port;
  if (port.empty()) port = http::toLower(url.scheme) == "http" ? "80" : "443";
  std::string host = url.host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return platform::net::joinHostPort(host, port);
}

RoundTripper::RoundTripper(ClientHelloID id, DialFunc dial, bool disableHPKP,
                           RoundTripperOptions opts)
    : clientHelloID_(std::move(id)),
      dialFn_(std::move(dial)),
      disableHPKP_(disableHPKP),
      opts_(std::move(opts)) {
  if (!opts_.tls) opts_.tls = mimicTlsFactory();
  // Kept as a raw pointer that the verification callback copies too, so a table passed in must
  // outlive both. The built-in one lasts as long as the process.
  if (!opts_.pins) opts_.pins = &builtinPins();
}

base::Result<http::Response> RoundTripper::RoundTrip(const http::Request& req) {
  // A failed attempt leaves the transport unset, so the next request starts over.
  if (!transport()) TRY(getTransport(req));
  return transport()->roundTrip(req);
}

base::Status RoundTripper::getTransport(const http::Request& req) {
  std::string scheme = http::toLower(req.scheme);
  if (scheme == "http") {
    DialFunc dial = dialFn_;
    setTransport(http::newHttp1Client(
        [dial](const std::string& addr) { return dial("tcp", addr); }, http1Options()));
    // A cancel() that ran before setTransport() found no transport to stop, so it is passed on
    // here.
    if (live_.canceled()) transport()->cancel();
    return {};
  }
  if (scheme == "https") {
    auto r = dialTLS("tcp", req.address);
    if (r) {
      // The transport is always chosen by the first dial; a connection here is one too many.
      (void)(*r)->close();
      return {};
    }
    // This error text means that the transport is now in place.
    if (r.error().text() == kProtocolNegotiated) return {};
    return base::fail(r.error());
  }
  return base::fail(fmt::format("ossel_lite: invalid URL scheme: '{}'", req.scheme));
}

base::Result<ConnPtr> RoundTripper::dialTLS(const std::string& network,
                                            const std::string& address) {
  // Held through the whole dial and handshake, so a redial cannot run before initConn_ is filled.
  // transport() is called under it and therefore needs its separate lock.
  std::lock_guard lk(mu_);
  if (initConn_) {
    ConnPtr c = std::move(initConn_);
    initConn_.reset();
    return c;
  }
  if (live_.canceled()) return base::fail(http::errCanceled());
  ConnPtr tcp = TRY(dialFn_(network, address));
  std::string host = address;
  if (auto hp = platform::net::splitHostPort(address)) host = hp->host;

  TlsSettings settings{clientHelloID_, host, {}};
  if (disableHPKP_) {
    // Logged only until a transport exists, so redials do not repeat it.
    if (!transport()) log::Warnf("ossel_lite - HPKP disabled for host: {}", host);
  } else if (auto [pinHost, pinned] = opts_.pins->HasPins(host); pinned) {
    if (!transport()) log::Debugf("ossel_lite - HPKP enabled for host: {}", pinHost);
    const HpkpDatabase* pins = opts_.pins;
    // Pins that expire between HasPins() and the handshake do not fail it, because Validate()
    // accepts once the expiry has passed.
    settings.verifyChains = [pins, pinHost](const http::CertChains& chains) -> base::Status {
      if (pins->Validate(pinHost, chains)) return {};
      log::Errorf("ossel_lite - HPKP validation failure, potential MITM for host: {}", pinHost);
      return base::fail(fmt::format("ossel_lite: HPKP validation failure for host: {}", pinHost));
    };
  }
  // Only the handshake is ours to cancel; afterwards the HTTP client owns the connection.
  if (!live_.add(tcp)) return base::fail(http::errCanceled());
  auto tls = opts_.tls(tcp, settings);
  live_.remove(tcp);
  if (!tls) return base::fail(tls.error());
  ConnPtr conn = *tls;
  // Catches a cancel() that came after tcp was removed from live_ and so could no longer reach it.
  if (live_.canceled()) {
    (void)conn->close();
    return base::fail(http::errCanceled());
  }
  if (transport()) return conn;

  std::string proto = (*tls)->negotiatedProtocol();
  {
    std::lock_guard tl(tmu_);
    negotiated_ = proto;
  }
  // The transport stores redial and this object stores the transport; a shared_ptr here would form
  // a cycle and neither would be freed.
  std::weak_ptr<RoundTripper> self = weak_from_this();
  auto redial = [self](const std::string& addr) -> base::Result<ConnPtr> {
    auto rt = self.lock();
    if (!rt) return base::fail(http::errCanceled());
    return rt->dialTLS("tcp", addr);
  };
  // Anything other than "h2", including no negotiated protocol, gets HTTP/1.1.
  setTransport(proto == "h2" ? http::newHttp2Client(redial)
                             : http::newHttp1Client(redial, http1Options()));
  initConn_ = conn;
  return base::fail(kProtocolNegotiated);
}

std::optional<std::string> RoundTripper::negotiated() const {
  std::lock_guard lk(tmu_);
  return negotiated_;
}

void RoundTripper::cancel() {
  // Stops a handshake in progress first, then the HTTP client. It does not take mu_, which a
  // running dial holds.
  live_.cancelAll();
  if (auto t = transport()) t->cancel();
}

http::RoundTripperPtr RoundTripper::transport() const {
  std::lock_guard lk(tmu_);
  return transport_;
}

void RoundTripper::setTransport(http::RoundTripperPtr t) {
  std::lock_guard lk(tmu_);
  transport_ = std::move(t);
}

}  // namespace zarn4::transports::ossellite
