#pragma once
// The platform's own TLS client (OpenSSL's libssl) over any stream connection, with ordinary
// certificate verification against the system's roots (SSL_CERT_FILE / SSL_CERT_DIR honoured).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "platform/net/conn.hpp"

namespace platform::http {

// Verified chains, each leaf first, each certificate in DER.
using CertChains = std::vector<std::vector<base::Bytes>>;

struct TlsClientConfig {
  std::string serverName;          // checked against the certificate; sent as SNI unless an IP
  std::vector<std::string> alpn;   // offered application protocols, empty for none
  // Runs after the chain verified; its error fails the handshake.
  std::function<base::Status(const CertChains&)> verifyChains;
};

// A TLS connection. Reads and writes come from one thread at a time; close() may come from
// any thread and wakes it.
class TlsConn : public net::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  virtual std::string negotiatedProtocol() const = 0;
};
using TlsConnPtr = std::shared_ptr<TlsConn>;

// What chooses the trust store: SSL_CERT_FILE (its name and the file's identity, so that a
// file replaced under the same name counts as new) and SSL_CERT_DIR. Equal keys, same store.
std::string trustStoreKey();

// Runs the handshake on inner. On failure inner is closed.
base::Result<TlsConnPtr> tlsClient(net::ConnPtr inner, const TlsClientConfig& cfg);

}  // namespace platform::http
