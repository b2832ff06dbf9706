#pragma once
// Server certificate checks: the chain against the system's trusted roots (SSL_CERT_FILE and
// SSL_CERT_DIR replace them, as for every libcrypto user) with X509_verify_cert, then the
// host name or IP address with X509_check_host / X509_check_ip_asc.

#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "platform/tls/keys.hpp"

namespace platform::tls {

struct VerifiedPeer {
  PkeyPtr leafKey;
  std::vector<std::vector<base::Bytes>> chains;  // DER, leaf first, root last
};

base::Result<VerifiedPeer> verifyServerChain(const std::vector<base::Bytes>& der,
                                             const std::string& host);
// The leaf's public key without verification (resumed sessions keep their verified chain).
base::Result<PkeyPtr> leafPublicKey(base::ByteSpan der);

}  // namespace platform::tls
