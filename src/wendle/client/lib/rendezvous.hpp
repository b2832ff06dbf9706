#pragma once
// The ways of reaching the broker: an HTTPS POST (optionally domain-fronted) and an HTTPS GET
// through an AMP cache (optionally fronted too). Each exchange is one request and one response
// on the process-wide HTTP client.

#include <memory>
#include <string>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/sync.hpp"
#include "platform/tls/hello.hpp"
#include "pt/pt.hpp"

namespace wendle::client::lib {

// Largest response body (HTTP) or armored page (AMP cache) taken from the broker.
inline constexpr std::size_t kMaxBrokerResponse = 100000;

class RendezvousMethod {
 public:
  virtual ~RendezvousMethod() = default;
  // Sends the request body, returns the response body. cancel, when it fires, abandons the
  // exchange.
  virtual base::Result<std::string> Exchange(std::string_view body,
                                             base::Event* cancel = nullptr) = 0;
};

// RFC 3986 section 5.2 resolution of a relative-path reference (no scheme, authority or query
// of its own) against base.
pt::Url resolveReference(const pt::Url& base, std::string_view relativePath);

// The ClientHello the broker exchanges present: a current browser's.
platform::tls::ClientHelloID defaultBrokerHello();

class httpRendezvous : public RendezvousMethod {
 public:
  // hello: the ClientHello of every TLS connection; none for the platform's TLS client.
  httpRendezvous(pt::Url brokerURL, std::string front,
                 std::optional<platform::tls::ClientHelloID> hello = defaultBrokerHello())
      : brokerURL_(std::move(brokerURL)), front_(std::move(front)), hello_(std::move(hello)) {}
  base::Result<std::string> Exchange(std::string_view body, base::Event* cancel) override;

 private:
  pt::Url brokerURL_;
  std::string front_;
  std::optional<platform::tls::ClientHelloID> hello_;
};

// The GET form through an AMP cache: the request in the URL path, the answer armored in HTML.
class ampCacheRendezvous : public RendezvousMethod {
 public:
  ampCacheRendezvous(pt::Url brokerURL, pt::Url cacheURL, std::string front,
                     std::optional<platform::tls::ClientHelloID> hello = defaultBrokerHello())
      : brokerURL_(std::move(brokerURL)),
        cacheURL_(std::move(cacheURL)),
        front_(std::move(front)),
        hello_(std::move(hello)) {}
  base::Result<std::string> Exchange(std::string_view body, base::Event* cancel) override;

 private:
  pt::Url brokerURL_, cacheURL_;
  std::string front_;
  std::optional<platform::tls::ClientHelloID> hello_;
};

// Applies the process-wide HTTP client settings every broker channel relies on.
void configureBrokerTransport();

// The error of a non-200 answer and of a cache that redirects.
base::Error errNoAnswer();

}  // namespace wendle::client::lib
