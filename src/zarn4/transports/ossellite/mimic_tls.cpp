#include "platform/tls/conn.hpp"
#include "zarn4/transports/ossellite/round_tripper.hpp"

namespace zarn4::transports::ossellite {

namespace {

class MimicConn final : public platform::http::TlsConn {
 public:
  explicit MimicConn(std::shared_ptr<platform::tls::UConn> u) : TlsConn(u), u_(std::move(u)) {}
  std::string negotiatedProtocol() const override { return u_->connectionState().negotiatedProtocol; }

 private:
  std::shared_ptr<platform::tls::UConn> u_;
};

}  // namespace

TlsFactory mimicTlsFactory() {
  return [](platform::net::ConnPtr tcp,
            const TlsSettings& s) -> base::Result<platform::http::TlsConnPtr> {
    platform::tls::Config cfg;
    cfg.serverName = s.serverName;
    cfg.verifyPeerCertificate = s.verifyChains;
    auto u = platform::tls::UConn::make(tcp, s.id, std::move(cfg));
    if (!u) {
      (void)tcp->close();
      return base::fail(u.error());
    }
    if (auto st = (*u)->handshake(); !st) {
      (void)(*u)->close();
      return base::fail(st.error());
    }
    return platform::http::TlsConnPtr(std::make_shared<MimicConn>(*u));
  };
}

}  // namespace zarn4::transports::ossellite
