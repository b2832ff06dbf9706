#pragma once
// The testbed's domain-fronting stand-in: nginx on loopback, terminating TLS for the front
// name and routing each request by its Host header to a backend. Its access log records, per
// request, the TLS server name, the Host header and the path, so tests can see that the client
// connected to the front while naming another host.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "testbed/kelvo/kelvo.hpp"

namespace testbed::wendle {

class NginxFront {
 public:
  // routes: Host name -> "IP:port" of an HTTPS backend. dir holds the configuration and logs.
  // http2: whether clients may choose HTTP/2 (else HTTP/1.1 only).
  static base::Result<std::unique_ptr<NginxFront>> start(
      const std::string& dir, const std::string& certFile, const std::string& keyFile,
      const std::map<std::string, std::string>& routes, bool http2 = true);
  ~NginxFront();
  std::uint16_t port() const { return port_; }
  // One entry per request served: "SNI HOST PATH STATUS PROTOCOL".
  std::vector<std::string> accessLog() const;

 private:
  NginxFront() = default;
  std::string dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<kelvo::Child> nginx_;
};

// A loopback TCP port that was free a moment ago.
base::Result<std::uint16_t> freePort();

}  // namespace testbed::wendle
