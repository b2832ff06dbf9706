#pragma once
// Cipher suites and the protection of one direction of records: TLS 1.3 AEAD (RFC 8446
// section 5.2), TLS 1.2 AEAD (RFC 5288, RFC 7905) and TLS 1.2 CBC with HMAC, MAC then
// encrypt (RFC 5246 section 6.2.3.2).

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <span>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "platform/tls/keys.hpp"

namespace platform::tls {

inline constexpr std::uint8_t kChangeCipherSpec = 20, kAlertRecord = 21, kHandshakeRecord = 22,
                              kApplicationData = 23;
inline constexpr std::uint16_t kVersion10 = 0x0301, kVersion11 = 0x0302, kVersion12 = 0x0303,
                               kVersion13 = 0x0304;
inline constexpr std::size_t kMaxPlaintext = 1 << 14;
inline constexpr std::size_t kRecordHeader = 5;

enum class KeyExchange : std::uint8_t { tls13, ecdhe_rsa, ecdhe_ecdsa, rsa, dhe_rsa };
enum class BulkCipher : std::uint8_t { aes128gcm, aes256gcm, chacha20poly1305, aes128cbc, aes256cbc, des3cbc };

struct Suite {
  std::uint16_t id;
  KeyExchange kx;
  BulkCipher cipher;
  Hash mac;  // CBC suites only
  Hash prf;  // the handshake hash / PRF hash
  bool modern;  // usable only with TLS 1.2 or later (AEAD or SHA-2 MAC)
};
const Suite* findSuite(std::uint16_t id);
// Every suite this client implements, TLS 1.3 ones first, in its default preference.
std::span<const Suite> implementedSuites();
bool isAead(BulkCipher c);
std::size_t keySize(BulkCipher c);
// The fixed IV length: 12 for TLS 1.3 and ChaCha20, 4 for TLS 1.2 GCM, 0 for CBC.
std::size_t fixedIvSize(BulkCipher c, bool tls13);

// One direction's record protection with its sequence number.
class RecordProtection {
 public:
  static base::Result<std::unique_ptr<RecordProtection>> forTls13(const Suite& s,
                                                                  base::ByteSpan secret);
  static base::Result<std::unique_ptr<RecordProtection>> forTls12(const Suite& s,
                                                                  base::ByteSpan key,
                                                                  base::ByteSpan iv,
                                                                  base::ByteSpan macKey);
  ~RecordProtection();
  RecordProtection(const RecordProtection&) = delete;
  RecordProtection& operator=(const RecordProtection&) = delete;

  // Appends one protected record of type carrying pt (at most 2^14 bytes) to out.
  base::Status seal(std::uint8_t type, base::ByteSpan pt, base::Bytes& out,
                    const std::function<void(base::MutByteSpan)>& rand);
  // Removes protection in place: rec is header and body; on success type and the
  // plaintext's place inside rec are set. Failures are bad_record_mac, record_overflow or
  // (TLS 1.3, no content type) unexpected_message.
  base::Status open(base::MutByteSpan rec, std::uint8_t& type, base::MutByteSpan& pt);

  // The largest body a record of this protection may have.
  std::size_t maxBody() const;
  std::uint64_t sequence() const { return seq_; }
  bool tls13() const { return tls13_; }

 private:
  RecordProtection() = default;
  base::Status nextSeq();
  void nonce(std::uint8_t out[12]) const;
  bool cbcDirection(bool encrypt);

  const Suite* suite_ = nullptr;
  bool tls13_ = false;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  const EVP_CIPHER* cipher_ = nullptr;
  base::Bytes key_, iv_, macKey_;
  std::uint64_t seq_ = 0;
  int cbcDir_ = 0;  // 1 encrypt, 2 decrypt
};

}  // namespace platform::tls
