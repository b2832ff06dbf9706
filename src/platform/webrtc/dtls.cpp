/*
 * Runs a DTLS session over a link that delivers whole datagrams through callbacks instead of a
 * socket. OpenSSL is given custom BIOs: its writes go straight to sendDown, and its reads take the
 * one datagram that input() is holding. init() must succeed before start(); after that, input()
 * and the retransmission timer move the handshake on, and drive() reports opening, data and the
 * end. The peer is accepted only if its certificate's digest equals the expected fingerprint. Once
 * done_ is set, input is ignored and sends are refused.
 */
#include "platform/webrtc/dtls.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace platform::webrtc::detail {
namespace {

// How often the timer asks OpenSSL whether a flight is due again. The backoff is OpenSSL's own, so
// this only affects how late a retransmission can be.
constexpr unsigned kRetransmitTickMs = 50;
std::atomic<std::uint64_t> gDatagramsIn{0};

// Reports the oldest queued error and then empties the queue, because SSL_get_error reads the same
// per-thread queue and a leftover entry would make a later call look failed.
std::string sslError(std::string_view what) {
  std::string out(what);
  if (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out += ": ";
    out += buf;
  }
  ERR_clear_error();
  return out;
}

// The method table is built once for the process, so only the first call's functions are installed
// and later arguments are ignored. Each caller must therefore pass the same three.
BIO_METHOD* linkMethod(int (*write)(BIO*, const char*, int), int (*read)(BIO*, char*, int),
                       long (*ctrl)(BIO*, int, long, void*)) {
  static BIO_METHOD* m = nullptr;
  static std::once_flag once;
  std::call_once(once, [&] {
    m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "webrtc ice link");
    BIO_meth_set_write(m, write);
    BIO_meth_set_read(m, read);
    BIO_meth_set_ctrl(m, ctrl);
    BIO_meth_set_create(m, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
  });
  return m;
}

// Names match in lower case only. An unknown algorithm gives null, which verify() treats as a
// mismatch.
const EVP_MD* digestFor(const std::string& alg) {
  if (alg == "sha-1") return EVP_sha1();
  if (alg == "sha-224") return EVP_sha224();
  if (alg == "sha-256") return EVP_sha256();
  if (alg == "sha-384") return EVP_sha384();
  if (alg == "sha-512") return EVP_sha512();
  return nullptr;
}

}  // namespace

// The key and the certificate are stored in c as soon as they exist, so an early return frees them
// through the destructor.
base::Result<std::shared_ptr<Certificate>> Certificate::generate() {
  std::shared_ptr<Certificate> c(new Certificate());
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return base::fail(sslError("webrtc: generating the DTLS key"));
  c->key_ = key;
  X509* x = X509_new();
  c->cert_ = x;
  std::uint8_t serial[8];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial a positive DER integer of at most eight bytes: a first
  // byte of 0xff becomes 0x7f and needs no leading zero.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  // The field counts from zero, so 2 means X.509 version 3.
  X509_set_version(x, 2);
  // Starting a day in the past tolerates a peer whose clock runs behind; with the 30 days ahead,
  // the certificate spans 31 days.
  X509_gmtime_adj(X509_getm_notBefore(x), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("WebRTC"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  if (!X509_set_pubkey(x, key) || !X509_sign(x, key, EVP_sha256())) {
    return base::fail(sslError("webrtc: signing the DTLS certificate"));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  // The digest covers the whole signed DER certificate, so it has to come after X509_sign. The
  // peer compares against this value.
  X509_digest(x, EVP_sha256(), md, &len);
  c->fp_ = {"sha-256", base::Bytes(md, md + len)};
  return c;
}

Certificate::~Certificate() {
  X509_free(static_cast<X509*>(cert_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

DtlsTransport::DtlsTransport(Loop& loop, std::shared_ptr<Certificate> cert, bool client,
                             sdp::Fingerprint remote, Callbacks cbs)
    : loop_(loop), cert_(std::move(cert)), client_(client), remote_(std::move(remote)),
      cbs_(std::move(cbs)) {}

DtlsTransport::~DtlsTransport() {
  retransmit_.stop();
  if (ssl_) SSL_free(ssl_);  // frees both BIOs
  if (ctx_) SSL_CTX_free(ctx_);
}

base::Status DtlsTransport::init() {
  ctx_ = SSL_CTX_new(DTLS_method());
  if (!ctx_) return base::fail(sslError("webrtc: DTLS context"));
  SSL_CTX_set_min_proto_version(ctx_, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx_, DTLS1_2_VERSION);
  // With the MTU query turned off, OpenSSL keeps the 1200 bytes set below instead of asking the
  // BIO for a path value.
  SSL_CTX_set_options(ctx_, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET);
  SSL_CTX_set_read_ahead(ctx_, 1);
  if (SSL_CTX_use_certificate(ctx_, static_cast<X509*>(cert_->x509())) != 1 ||
      SSL_CTX_use_PrivateKey(ctx_, static_cast<EVP_PKEY*>(cert_->key())) != 1 ||
      SSL_CTX_set_cipher_list(ctx_,
                              "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
                              "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:"
                              "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384") != 1 ||
      SSL_CTX_set1_groups_list(ctx_, "X25519:P-256:P-384") != 1) {
    return base::fail(sslError("webrtc: DTLS context"));
  }
  // Offered as browsers offer it; no SRTP ever runs.
  SSL_CTX_set_tlsext_use_srtp(ctx_, "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80");
  // Any certificate passes the chain step; the fingerprint check is what authenticates.
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // The callback replaces OpenSSL's chain building entirely. It receives this as its argument, so
  // the object must stay at one address while the context lives.
  SSL_CTX_set_cert_verify_callback(
      ctx_, [](X509_STORE_CTX* s, void* self) { return verify(s, self); }, this);
  ssl_ = SSL_new(ctx_);
  if (!ssl_) return base::fail(sslError("webrtc: DTLS session"));
  BIO* rbio = BIO_new(linkMethod(bioWrite, bioRead, bioCtrl));
  BIO* wbio = BIO_new(linkMethod(bioWrite, bioRead, bioCtrl));
  BIO_set_data(rbio, this);
  BIO_set_data(wbio, this);
  // SSL_set_bio takes ownership of both BIOs; their data pointer back to this object is only
  // borrowed.
  SSL_set_bio(ssl_, rbio, wbio);
  SSL_set_mtu(ssl_, kDtlsMtu);
  DTLS_set_link_mtu(ssl_, kDtlsMtu);
  if (client_) SSL_set_connect_state(ssl_);
  else SSL_set_accept_state(ssl_);
  return {};
}

int DtlsTransport::verify(void* store, void* p) {
  auto* self = static_cast<DtlsTransport*>(p);
  X509* peer = X509_STORE_CTX_get0_cert(static_cast<X509_STORE_CTX*>(store));
  const EVP_MD* md = digestFor(self->remote_.algorithm);
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  // The length is compared before the bytes, so a fingerprint of the wrong size never reaches
  // CRYPTO_memcmp. For "sha-256" both sides must be 32 bytes.
  if (!peer || !md || !X509_digest(peer, md, buf, &len) || len != self->remote_.digest.size() ||
      CRYPTO_memcmp(buf, self->remote_.digest.data(), len) != 0) {
    // The text is kept here because the handshake itself then fails with a generic OpenSSL error;
    // drive() prefers this one.
    self->verifyError_ = "webrtc: the peer's DTLS certificate does not match its fingerprint";
    X509_STORE_CTX_set_error(static_cast<X509_STORE_CTX*>(store), X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  return 1;
}

int DtlsTransport::bioWrite(BIO* b, const char* data, int len) {
  auto* self = static_cast<DtlsTransport*>(BIO_get_data(b));
  // A lost datagram is DTLS's and SCTP's to retransmit, so a failed send is not an error.
  if (self->cbs_.sendDown) {
    self->cbs_.sendDown(base::ByteSpan(reinterpret_cast<const std::uint8_t*>(data),
                                       static_cast<std::size_t>(len)));
  }
  return len;
}

// The one datagram being handled, read whole as from a UDP socket: a tail longer than the
// record layer's buffer is dropped, and nothing is left over for the next datagram.
int DtlsTransport::bioRead(BIO* b, char* out, int len) {
  auto* self = static_cast<DtlsTransport*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (self->in_.empty() || len <= 0) {
    // The retry flag turns the -1 into SSL_ERROR_WANT_READ, which drive() takes as "wait for the
    // next datagram". Without it, an empty input would count as a fatal error.
    BIO_set_retry_read(b);
    return -1;
  }
  std::size_t n = std::min(self->in_.size(), static_cast<std::size_t>(len));
  std::memcpy(out, self->in_.data(), n);
  self->in_ = {};
  return static_cast<int>(n);
}

long DtlsTransport::bioCtrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU: return kDtlsMtu;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING: return 0;
    default: return 0;
  }
}

void DtlsTransport::start() {
  if (started_ || done_) return;
  started_ = true;
  // DTLSv1_handle_timeout does nothing until OpenSSL's own timer has run out, so frequent ticks
  // are harmless. Handshake flights are all it resends, so it is not needed once the session is
  // open.
  retransmit_.start(loop_, kRetransmitTickMs, [this] {
    if (done_ || open_) return false;
    ERR_clear_error();
    if (DTLSv1_handle_timeout(ssl_) < 0) {
      fail(sslError("webrtc: DTLS retransmission failed"));
      return false;
    }
    return true;
  });
  // A client sends its hello here. A server finds either the datagram input() is holding or
  // nothing, and then waits.
  drive();
}

void DtlsTransport::input(base::ByteSpan d) {
  if (done_ || !ssl_ || d.empty()) return;
  gDatagramsIn.fetch_add(1, std::memory_order_relaxed);
  // in_ only borrows the caller's bytes, so it is cleared again before returning, even if OpenSSL
  // never read it.
  in_ = d;
  if (!started_) {
    // The server's handshake begins with the client's first flight.
    start();
  } else {
    drive();
  }
  in_ = {};
}

void DtlsTransport::drive() {
  ERR_clear_error();
  if (!open_) {
    int r = SSL_do_handshake(ssl_);
    if (r != 1) {
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
      if (!verifyError_.empty()) return fail(verifyError_);
      return fail(sslError("webrtc: DTLS handshake failed"));
    }
    open_ = true;
    retransmit_.stop();
    if (cbs_.onOpen) cbs_.onOpen();
    // onOpen may have ended the session, so done_ is read again before any data is taken.
    if (done_) return;
  }
  // Every record of the datagram, until the record layer asks for the next one: the
  // datagram's size bounds the work, and no record waits for a later datagram.
  std::uint8_t buf[16384 + 512];
  while (!done_) {
    int n = SSL_read(ssl_, buf, sizeof buf);
    if (n > 0) {
      if (cbs_.onData) cbs_.onData(base::ByteSpan(buf, static_cast<std::size_t>(n)));
      continue;
    }
    int e = SSL_get_error(ssl_, n);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
    // done_ is set before the callbacks so that they already see a finished transport. A
    // close_notify from the peer is reported without an error.
    done_ = true;
    if (e == SSL_ERROR_ZERO_RETURN) {
      if (cbs_.onClosed) cbs_.onClosed(std::nullopt);
      return;
    }
    return fail(sslError("webrtc: DTLS failed"));
  }
}

std::uint64_t DtlsTransport::datagramsIn() { return gDatagramsIn.load(std::memory_order_relaxed); }

// True means that OpenSSL accepted the data, not that it arrived: bioWrite reports success even
// when the link drops the datagram.
bool DtlsTransport::send(base::ByteSpan data) {
  if (!open_ || done_) return false;
  ERR_clear_error();
  int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
  if (n <= 0) {
    ERR_clear_error();
    return false;
  }
  return true;
}

void DtlsTransport::fail(std::string why) {
  done_ = true;
  retransmit_.stop();
  if (cbs_.onClosed) cbs_.onClosed(base::Error::protocol(std::move(why)));
}

void DtlsTransport::close() {
  retransmit_.stop();
  if (open_ && !done_) {
    ERR_clear_error();
    // close_notify leaves through sendDown, so the callbacks can only be cleared after this call.
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  done_ = true;
  cbs_ = {};
}

}  // namespace platform::webrtc::detail
