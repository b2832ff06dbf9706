#include "platform/tls/http_conn.hpp"
#include "zarn4/transports/ossellite/round_tripper.hpp"

namespace zarn4::transports::ossellite {

TlsFactory mimicTlsFactory() {
  return [](platform::net::ConnPtr tcp,
            const TlsSettings& s) -> base::Result<platform::http::TlsConnPtr> {
    platform::tls::Config cfg;
    cfg.serverName = s.serverName;
    cfg.verifyPeerCertificate = s.verifyChains;
    return platform::tls::mimicClient(std::move(tcp), s.id, std::move(cfg));
  };
}

}  // namespace zarn4::transports::ossellite
