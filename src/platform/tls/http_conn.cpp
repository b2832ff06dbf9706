#include "platform/tls/http_conn.hpp"

namespace platform::tls {

namespace {

class MimicConn final : public http::TlsConn {
 public:
  explicit MimicConn(std::shared_ptr<UConn> u) : TlsConn(u), u_(std::move(u)) {}
  std::string negotiatedProtocol() const override { return u_->connectionState().negotiatedProtocol; }
  base::Result<std::size_t> tryRead(base::MutByteSpan buf) override { return u_->tryRead(buf); }

 private:
  std::shared_ptr<UConn> u_;
};

}  // namespace

base::Result<http::TlsConnPtr> mimicClient(net::ConnPtr tcp, const ClientHelloID& id, Config cfg,
                                           base::Deadline deadline) {
  auto u = UConn::make(tcp, id, std::move(cfg));
  if (!u) {
    (void)tcp->close();
    return base::fail(u.error());
  }
  if (auto st = (*u)->handshake(deadline); !st) {
    (void)(*u)->close();
    return base::fail(st.error());
  }
  return http::TlsConnPtr(std::make_shared<MimicConn>(*u));
}

}  // namespace platform::tls
