#pragma once
// The CDN stand-in: nginx on loopback with a test CA of its own. It terminates TLS (h2 and
// HTTP/1.1 on one port, HTTP/1.1 only on another) and forwards by Host header to an upstream,
// passing on the TLS server name it saw in X-Tls-Server-Name, so that a fronted request can be
// checked at the endpoint.

#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "platform/net/addr.hpp"
#include "testbed/kelvo/kelvo.hpp"

namespace testbed::ossel {

// The names the CDN's certificate carries and forwards for; any other Host gets 421.
inline constexpr const char* kFrontName = "localhost";
inline constexpr const char* kEndpointName = "endpoint.test";

// A test CA and one server certificate for the names given (and 127.0.0.1), made with the
// openssl command in dir.
struct TestPki {
  std::string dir, caCert, caKey, cert, key;
  static base::Result<TestPki> make(const std::string& dir, const std::vector<std::string>& names,
                                    const std::string& caName = "Test CA");
};

class Cdn {
 public:
  // dir must exist and stay until the Cdn is gone.
  static base::Result<std::unique_ptr<Cdn>> start(const std::string& dir,
                                                  const platform::net::TcpAddr& upstream,
                                                  const TestPki& pki);
  ~Cdn();

  std::uint16_t h2Port() const { return h2Port_; }      // ALPN h2 and http/1.1
  std::uint16_t http1Port() const { return h1Port_; }   // ALPN http/1.1 only
  std::string errorLog() const;

 private:
  Cdn() = default;
  std::string dir_;
  std::uint16_t h2Port_ = 0, h1Port_ = 0;
  std::unique_ptr<kelvo::Child> nginx_;
};

}  // namespace testbed::ossel
