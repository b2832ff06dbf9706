#pragma once
// ossel_lite, client only: the daemon's byte stream carried in HTTP POST polling, optionally
// domain-fronted, over a TLS client with a browser-like fingerprint and built-in key pins.

#include <memory>
#include <optional>
#include <string>

#include "base/time.hpp"
#include "platform/http/http.hpp"
#include "pt/pt.hpp"
#include "zarn4/transports/base/base.hpp"
#include "zarn4/transports/ossellite/round_tripper.hpp"

namespace zarn4::transports::ossellite {

inline constexpr const char* kTransportName = "ossel_lite";

inline constexpr std::size_t kMaxPayloadLength = 65536;
inline constexpr base::Duration kInitPollInterval = std::chrono::milliseconds(100);
inline constexpr double kPollIntervalMultiplier = 1.5;
inline constexpr base::Duration kMaxPollInterval = std::chrono::seconds(5);
inline constexpr int kMaxRetries = 10;
inline constexpr base::Duration kRetryDelay = std::chrono::seconds(30);
inline constexpr std::size_t kQueueLength = 16;

// The parsed per-connection arguments; also the connection's remote address.
struct ClientArgs {
  pt::Url url;
  std::string front;
  std::optional<ClientHelloID> utls;  // none: the plain HTTP client
  bool disableHPKP = false;
  // "ossel_lite:" front ":" url
  std::string String() const;
};

TransportPtr newTransport();

base::Result<ClientArgs> parseArgs(const pt::Args& args);

// The next poll interval after an exchange.
base::Duration nextPollInterval(base::Duration current, bool gotData, bool sentData);

// What tests may change; the program uses the defaults.
struct ConnOptions {
  base::Duration retryDelay = kRetryDelay;
  RoundTripperOptions tls;
  // Replaces the executor chosen from the arguments.
  platform::http::RoundTripperPtr roundTripper;
};

base::Result<platform::net::ConnPtr> newClientConn(const ClientArgs& args, DialFunc dial,
                                                   ConnOptions opts = {});

// The executor a connection with these arguments uses: the fingerprinting round tripper, or
// the plain HTTP/1.1 client over the platform's TLS.
platform::http::RoundTripperPtr newRoundTripper(const ClientArgs& args, DialFunc dial,
                                                const RoundTripperOptions& opts = {});

}  // namespace zarn4::transports::ossellite
