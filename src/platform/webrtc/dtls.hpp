#pragma once
// DTLS 1.2 (RFC 6347) over the ICE link, with the peer authenticated by the certificate
// fingerprint of its description (RFC 8122, RFC 8842). Lives on the stack's loop.

#include <functional>
#include <memory>
#include <string>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "platform/webrtc/loop.hpp"
#include "platform/webrtc/sdp.hpp"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;

namespace platform::webrtc::detail {

// A fresh self-signed ECDSA P-256 certificate and its key, one per peer connection.
class Certificate {
 public:
  static base::Result<std::shared_ptr<Certificate>> generate();
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  const sdp::Fingerprint& fingerprint() const { return fp_; }
  void* x509() const { return cert_; }
  void* key() const { return key_; }

 private:
  Certificate() = default;
  void* cert_ = nullptr;  // X509*
  void* key_ = nullptr;   // EVP_PKEY*
  sdp::Fingerprint fp_;
};

// Record payloads are SCTP packets, so datagrams stay one packet each way.
inline constexpr unsigned kDtlsMtu = 1200;

class DtlsTransport {
 public:
  struct Callbacks {
    std::function<bool(base::ByteSpan)> sendDown;  // one datagram to ICE
    std::function<void()> onOpen;
    std::function<void(base::ByteSpan)> onData;
    // The peer ended the session (close_notify), or it failed (error set).
    std::function<void(std::optional<base::Error>)> onClosed;
  };

  DtlsTransport(Loop& loop, std::shared_ptr<Certificate> cert, bool client,
                sdp::Fingerprint remote, Callbacks cbs);
  ~DtlsTransport();
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;

  base::Status init();
  // Starts the handshake (the client sends its hello; the server waits for one).
  void start();
  void input(base::ByteSpan datagram);
  bool send(base::ByteSpan data);
  bool open() const { return open_; }
  // Sends close_notify; nothing is reported after this.
  void close();
  // Datagrams handed to any transport of the process so far: what got past ICE.
  static std::uint64_t datagramsIn();

 private:
  static int bioWrite(BIO* b, const char* data, int len);
  static int bioRead(BIO* b, char* out, int len);
  static long bioCtrl(BIO* b, int cmd, long num, void* ptr);
  static int verify(void* store, void* self);
  void drive();
  void fail(std::string why);

  Loop& loop_;
  std::shared_ptr<Certificate> cert_;
  bool client_;
  sdp::Fingerprint remote_;
  Callbacks cbs_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  base::ByteSpan in_;  // the datagram input() is handling
  Timer retransmit_;
  bool started_ = false, open_ = false, done_ = false;
  std::string verifyError_;
};

}  // namespace platform::webrtc::detail
