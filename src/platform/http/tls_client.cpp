#include "platform/http/tls_client.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "platform/net/addr.hpp"

namespace platform::http {

namespace {

using base::Error;

// The connection a BIO reads and writes, and the error it met (OpenSSL keeps only -1).
struct BioState {
  net::Conn* conn = nullptr;
  std::optional<Error> err;
  bool eof = false;
  bool noWait = false;  // reads take only what has arrived
};

// The inner write takes the whole buffer or fails, so success reports len. No retry flag is set,
// which makes -1 final for OpenSSL.
int bioWrite(BIO* b, const char* data, int len) {
  auto* s = static_cast<BioState*>(BIO_get_data(b));
  auto st = s->conn->write(base::ByteSpan(reinterpret_cast<const std::uint8_t*>(data),
                                          static_cast<std::size_t>(len)));
  if (!st) {
    s->err = st.error();
    return -1;
  }
  return len;
}

int bioRead(BIO* b, char* data, int len) {
  auto* s = static_cast<BioState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  base::MutByteSpan buf(reinterpret_cast<std::uint8_t*>(data), static_cast<std::size_t>(len));
  auto n = s->noWait ? s->conn->tryRead(buf) : s->conn->read(buf);
  if (n && *n == 0 && s->noWait) {
    BIO_set_retry_read(b);
    return -1;
  }
  if (!n) {
    if (n.error().isEof()) {
      s->eof = true;
      return 0;
    }
    s->err = n.error();
    return -1;
  }
  return static_cast<int>(*n);
}

// OpenSSL flushes the BIO during the handshake and takes anything but success as a failure.
// Nothing is buffered here, so the answer is simply 1.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

// Builds the method table once, on first use; it then serves every connection and is not freed.
BIO_METHOD* bioMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "conn");
    BIO_meth_set_write(bm, bioWrite);
    BIO_meth_set_read(bm, bioRead);
    BIO_meth_set_ctrl(bm, bioCtrl);
    BIO_meth_set_create(bm, [](BIO* b) {
      // OpenSSL refuses to read or write a BIO that is not marked as initialised.
      BIO_set_init(b, 1);
      return 1;
    });
    return bm;
  }();
  return m;
}

// The trust store follows SSL_CERT_FILE and SSL_CERT_DIR, and a trust file replaced under the
// same name, as they are when a handshake starts; a context per setting is built once.
// Returns a reference the caller frees.
SSL_CTX* sharedCtx() {
  static std::mutex mu;
  static SSL_CTX* ctx = nullptr;
  static std::string key;
  std::string k = trustStoreKey();
  std::lock_guard lk(mu);
  if (ctx == nullptr || k != key) {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (c == nullptr && ctx == nullptr) return nullptr;
    if (c == nullptr) {
      SSL_CTX_up_ref(ctx);
      return ctx;
    }
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(c);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_mode(c, SSL_MODE_AUTO_RETRY);
    if (ctx != nullptr) SSL_CTX_free(ctx);
    ctx = c;
    key = std::move(k);
  }
  SSL_CTX_up_ref(ctx);
  return ctx;
}

// Takes the earliest queued error, usually nearest the cause, and empties the queue.
std::string opensslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

class OpensslConn final : public TlsConn {
 public:
  explicit OpensslConn(net::ConnPtr inner) : TlsConn(std::move(inner)) {
    state_.conn = inner_.get();
    SSL_CTX* ctx = sharedCtx();
    ssl_ = SSL_new(ctx);
    SSL_CTX_free(ctx);
    BIO* bio = BIO_new(bioMethod());
    BIO_set_data(bio, &state_);
    SSL_set_bio(ssl_, bio, bio);
  }
  ~OpensslConn() override {
    (void)inner_->close();
    SSL_free(ssl_);
  }

  base::Status handshake(const TlsClientConfig& cfg) {
    // An address is matched against the certificate's IP entries and sent without SNI, which
    // carries host names only.
    if (auto ip = net::IpAddr::parse(cfg.serverName)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), cfg.serverName.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_, cfg.serverName.c_str());
      SSL_set1_host(ssl_, cfg.serverName.c_str());
    }
    if (!cfg.alpn.empty()) {
      // ALPN's wire form puts a length byte before each name: "h2" and "http/1.1" become 3 + 9 =
      // 12 bytes.
      base::Bytes wire;
      for (const auto& p : cfg.alpn) {
        wire.push_back(static_cast<std::uint8_t>(p.size()));
        wire.insert(wire.end(), p.begin(), p.end());
      }
      SSL_set_alpn_protos(ssl_, wire.data(), static_cast<unsigned>(wire.size()));
    }
    ERR_clear_error();
    if (SSL_connect(ssl_) != 1) {
      // The most specific cause comes first: a transport error, then a rejected certificate, then
      // an early end, and last whatever OpenSSL queued.
      if (state_.err) return base::fail(*state_.err);
      long vr = SSL_get_verify_result(ssl_);
      if (vr != X509_V_OK) {
        return base::fail(Error(std::string("tls: failed to verify certificate: ") +
                                X509_verify_cert_error_string(vr)));
      }
      if (state_.eof) return base::fail(Error::unexpectedEof());
      return base::fail(Error("tls: handshake failed: " + opensslError()));
    }
    if (cfg.verifyChains) {
      CertChains chains(1);
      STACK_OF(X509)* chain = SSL_get0_verified_chain(ssl_);
      for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
        X509* x = sk_X509_value(chain, i);
        // The first call only measures. The second writes and moves its pointer forward, which is
        // why p is separate from der.
        int len = i2d_X509(x, nullptr);
        if (len <= 0) continue;
        base::Bytes der(static_cast<std::size_t>(len));
        unsigned char* p = der.data();
        i2d_X509(x, &p);
        chains[0].push_back(std::move(der));
      }
      TRY(cfg.verifyChains(chains));
    }
    return {};
  }

  base::Result<std::size_t> read(base::MutByteSpan buf) override {
    if (buf.empty()) return 0;
    std::size_t n = 0;
    // SSL_get_error also looks at this thread's error queue, so a leftover entry could make it
    // misjudge the result.
    ERR_clear_error();
    if (SSL_read_ex(ssl_, buf.data(), buf.size(), &n) == 1) return n;
    return base::fail(ioError(SSL_get_error(ssl_, 0)));
  }

  // What has arrived, decrypted, or the end the server sent; 0 when nothing whole has come.
  base::Result<std::size_t> tryRead(base::MutByteSpan buf) override {
    if (buf.empty()) return 0;
    std::size_t n = 0;
    ERR_clear_error();
    state_.noWait = true;
    int ok = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
    state_.noWait = false;
    if (ok == 1) return n;
    int code = SSL_get_error(ssl_, 0);
    if (code == SSL_ERROR_WANT_READ) return 0;
    return base::fail(ioError(code));
  }

  base::Status write(base::ByteSpan buf) override {
    while (!buf.empty()) {
      std::size_t n = 0;
      ERR_clear_error();
      if (SSL_write_ex(ssl_, buf.data(), buf.size(), &n) != 1) {
        return base::fail(ioError(SSL_get_error(ssl_, 0)));
      }
      buf = buf.subspan(n);
    }
    return {};
  }

  // Leaves the SSL object alone, since another thread may be inside it; closing the inner
  // connection is enough to end its I/O.
  base::Status close() override { return inner_->close(); }

  std::string negotiatedProtocol() const override {
    const unsigned char* p = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl_, &p, &len);
    return p ? std::string(reinterpret_cast<const char*>(p), len) : std::string();
  }

 private:
  // Turns a failed read or write into an error. A close_notify from the peer is the one regular
  // end of stream.
  Error ioError(int code) {
    if (code == SSL_ERROR_ZERO_RETURN) return Error::eof();
    if (state_.err) return *state_.err;
    // A peer that ends the stream without close_notify cut the last record short.
    if (state_.eof) return Error::unexpectedEof();
    return Error::protocol("tls: " + opensslError());
  }

  BioState state_;
  SSL* ssl_ = nullptr;
};

}  // namespace

std::string trustStoreKey() {
  const char* f = std::getenv("SSL_CERT_FILE");
  const char* d = std::getenv("SSL_CERT_DIR");
  std::string k = std::string(f ? f : "") + '\0' + (d ? d : "");
  struct stat st{};
  if (f != nullptr && ::stat(f, &st) == 0) {
    k += '\0' + std::to_string(st.st_ino) + ':' + std::to_string(st.st_size) + ':' +
         std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec);
  }
  return k;
}

// Owns the failure path: whatever the handshake reports, inner is closed before the error is
// returned.
base::Result<TlsConnPtr> tlsClient(net::ConnPtr inner, const TlsClientConfig& cfg) {
  auto c = std::make_shared<OpensslConn>(inner);
  if (auto st = c->handshake(cfg); !st) {
    (void)inner->close();
    return base::fail(st.error());
  }
  return TlsConnPtr(c);
}

}  // namespace platform::http
