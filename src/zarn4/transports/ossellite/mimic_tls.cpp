#include "zarn4/transports/ossellite/round_tripper.hpp"

namespace zarn4::transports::ossellite {

TlsFactory mimicTlsFactory() {
  return [](platform::net::ConnPtr tcp, const TlsSettings& s) -> base::Result<platform::http::TlsConnPtr> {
    (void)tcp->close();
    return base::fail("ossel_lite: no TLS client for fingerprint " + s.id.client + " " + s.id.version);
  };
}

}  // namespace zarn4::transports::ossellite
