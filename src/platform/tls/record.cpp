/*
 * Protects and opens TLS records for one direction of a connection, and holds the table of cipher
 * suites that decides how. A RecordProtection is built from a suite and its keys, by forTls13 from
 * a traffic secret or by forTls12 from ready keys. After that seal appends finished records to a
 * buffer and open decrypts a record in place. Both choose between an AEAD and a CBC path by the
 * suite's cipher. They share the sequence number, which feeds the nonces and MACs and moves on
 * only after a record succeeds, so records must be handled in wire order.
 */
#include "platform/tls/record.hpp"

#include <openssl/crypto.h>

#include <array>
#include <cstring>

#include "platform/tls/alert.hpp"

namespace platform::tls {

namespace {
using H = Hash;
using K = KeyExchange;
using C = BulkCipher;
// The first hash keys the record MAC of the CBC suites and the second drives the PRF or key
// schedule. They can differ: 0x002f authenticates with SHA-1 but derives keys with SHA-256. The
// last flag is false for the SHA-1 suites, which versions before TLS 1.2 can use too.
constexpr Suite kSuites[] = {
    {0x1301, K::tls13, C::aes128gcm, H::sha256, H::sha256, true},
    {0x1302, K::tls13, C::aes256gcm, H::sha384, H::sha384, true},
    {0x1303, K::tls13, C::chacha20poly1305, H::sha256, H::sha256, true},
    {0xc02b, K::ecdhe_ecdsa, C::aes128gcm, H::sha256, H::sha256, true},
    {0xc02f, K::ecdhe_rsa, C::aes128gcm, H::sha256, H::sha256, true},
    {0xc02c, K::ecdhe_ecdsa, C::aes256gcm, H::sha384, H::sha384, true},
    {0xc030, K::ecdhe_rsa, C::aes256gcm, H::sha384, H::sha384, true},
    {0xcca9, K::ecdhe_ecdsa, C::chacha20poly1305, H::sha256, H::sha256, true},
    {0xcca8, K::ecdhe_rsa, C::chacha20poly1305, H::sha256, H::sha256, true},
    {0xc023, K::ecdhe_ecdsa, C::aes128cbc, H::sha256, H::sha256, true},
    {0xc027, K::ecdhe_rsa, C::aes128cbc, H::sha256, H::sha256, true},
    {0xc024, K::ecdhe_ecdsa, C::aes256cbc, H::sha384, H::sha384, true},
    {0xc028, K::ecdhe_rsa, C::aes256cbc, H::sha384, H::sha384, true},
    {0xc009, K::ecdhe_ecdsa, C::aes128cbc, H::sha1, H::sha256, false},
    {0xc013, K::ecdhe_rsa, C::aes128cbc, H::sha1, H::sha256, false},
    {0xc00a, K::ecdhe_ecdsa, C::aes256cbc, H::sha1, H::sha256, false},
    {0xc014, K::ecdhe_rsa, C::aes256cbc, H::sha1, H::sha256, false},
    {0x009c, K::rsa, C::aes128gcm, H::sha256, H::sha256, true},
    {0x009d, K::rsa, C::aes256gcm, H::sha384, H::sha384, true},
    {0x003c, K::rsa, C::aes128cbc, H::sha256, H::sha256, true},
    {0x003d, K::rsa, C::aes256cbc, H::sha256, H::sha256, true},
    {0x0033, K::dhe_rsa, C::aes128cbc, H::sha1, H::sha256, false},
    {0x0039, K::dhe_rsa, C::aes256cbc, H::sha1, H::sha256, false},
    {0x002f, K::rsa, C::aes128cbc, H::sha1, H::sha256, false},
    {0x0035, K::rsa, C::aes256cbc, H::sha1, H::sha256, false},
    {0xc008, K::ecdhe_ecdsa, C::des3cbc, H::sha1, H::sha256, false},
    {0xc012, K::ecdhe_rsa, C::des3cbc, H::sha1, H::sha256, false},
    {0x000a, K::rsa, C::des3cbc, H::sha1, H::sha256, false},
};

const EVP_CIPHER* evpCipher(C c) {
  switch (c) {
    case C::aes128gcm: return EVP_aes_128_gcm();
    case C::aes256gcm: return EVP_aes_256_gcm();
    case C::chacha20poly1305: return EVP_chacha20_poly1305();
    case C::aes128cbc: return EVP_aes_128_cbc();
    case C::aes256cbc: return EVP_aes_256_cbc();
    case C::des3cbc: return EVP_des_ede3_cbc();
  }
  return nullptr;
}

constexpr std::size_t kTag = 16;

base::Error badMac() { return localError(Alert::bad_record_mac, "bad record MAC"); }
base::Error overflow() { return localError(Alert::record_overflow, "record overflow"); }

// 0xff when a < b, else 0, without a branch on the values (both below 2^63).
inline std::uint8_t ctLess(std::size_t a, std::size_t b) {
  // When a < b the subtraction wraps and sets the top bit: 3 - 5 leaves bit 63 set, and 0 - 1 cut
  // to a byte is 0xff. For 5 - 3 the bit is clear and the result is 0.
  return static_cast<std::uint8_t>(0 - ((a - b) >> 63));
}
}  // namespace

// The pointer goes into a static table, so it stays valid for the whole run; an id that is not in
// the table gives null.
const Suite* findSuite(std::uint16_t id) {
  for (const Suite& s : kSuites)
    if (s.id == id) return &s;
  return nullptr;
}

std::span<const Suite> implementedSuites() { return kSuites; }

bool isAead(BulkCipher c) {
  return c == C::aes128gcm || c == C::aes256gcm || c == C::chacha20poly1305;
}

std::size_t keySize(BulkCipher c) {
  switch (c) {
    case C::aes128gcm:
    case C::aes128cbc: return 16;
    case C::des3cbc: return 24;
    // Covers AES-256 in both modes and ChaCha20-Poly1305.
    default: return 32;
  }
}

// 12 bytes is a whole nonce that is mixed with the sequence number, and 4 is the fixed part of a
// TLS 1.2 GCM nonce. CBC needs none because each record carries its own IV. seal and open later
// tell the nonce forms apart by this length.
std::size_t fixedIvSize(BulkCipher c, bool tls13) {
  if (tls13 || c == C::chacha20poly1305) return 12;
  if (isAead(c)) return 4;
  return 0;
}

// The key bytes are wiped by hand because freeing a vector leaves its contents in memory.
RecordProtection::~RecordProtection() {
  EVP_CIPHER_CTX_free(ctx_);
  OPENSSL_cleanse(key_.data(), key_.size());
  OPENSSL_cleanse(iv_.data(), iv_.size());
  OPENSSL_cleanse(macKey_.data(), macKey_.size());
}

base::Result<std::unique_ptr<RecordProtection>> RecordProtection::forTls13(const Suite& s,
                                                                           base::ByteSpan secret) {
  base::Bytes key = hkdfExpandLabel(s.prf, secret, "key", {}, keySize(s.cipher));
  base::Bytes iv = hkdfExpandLabel(s.prf, secret, "iv", {}, 12);
  // Reuses the TLS 1.2 setup with an empty MAC key, as all TLS 1.3 suites are AEAD. The object
  // differs only in the flag set below.
  auto p = forTls12(s, key, iv, {});
  // forTls12 has made its own copy by now, so this one is wiped whether or not the setup worked.
  OPENSSL_cleanse(key.data(), key.size());
  if (p) (*p)->tls13_ = true;
  return p;
}

base::Result<std::unique_ptr<RecordProtection>> RecordProtection::forTls12(const Suite& s,
                                                                           base::ByteSpan key,
                                                                           base::ByteSpan iv,
                                                                           base::ByteSpan macKey) {
  std::unique_ptr<RecordProtection> p(new RecordProtection());
  // Only the address is kept, so s must outlive the object; entries returned by findSuite do.
  p->suite_ = &s;
  p->cipher_ = evpCipher(s.cipher);
  p->key_.assign(key.begin(), key.end());
  p->iv_.assign(iv.begin(), iv.end());
  p->macKey_.assign(macKey.begin(), macKey.end());
  // The key size is tested before the key is set, because EVP_CipherInit_ex takes no length and
  // reads as many bytes as the cipher needs. The IV length is set between choosing the cipher and
  // giving the key. On failure the destructor of p frees the context.
  p->ctx_ = EVP_CIPHER_CTX_new();
  // Keys are set once; each record only sets its nonce or IV.
  if (p->ctx_ == nullptr || key.size() != keySize(s.cipher) ||
      EVP_CipherInit_ex(p->ctx_, p->cipher_, nullptr, nullptr, nullptr, -1) != 1 ||
      (isAead(s.cipher) && EVP_CIPHER_CTX_ctrl(p->ctx_, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1) ||
      EVP_CipherInit_ex(p->ctx_, nullptr, nullptr, key.data(), nullptr, -1) != 1) {
    return base::fail(localError(Alert::internal_error, "cipher setup failed"));
  }
  // seal writes the TLS padding itself and open checks it, so libcrypto must neither add nor strip
  // its own.
  EVP_CIPHER_CTX_set_padding(p->ctx_, 0);
  return p;
}

// A CBC key schedule differs between the directions; a protection is used for one only, so
// the schedule is built on first use.
bool RecordProtection::cbcDirection(bool encrypt) {
  if (cbcDir_ == (encrypt ? 1 : 2)) return true;
  cbcDir_ = encrypt ? 1 : 2;
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, key_.data(), nullptr, encrypt ? 1 : 0) != 1) return false;
  EVP_CIPHER_CTX_set_padding(ctx_, 0);
  return true;
}

// The allowance over the plaintext limit is the one the protocol sets for each version: it has to
// hold the tag, content type and padding in TLS 1.3, and the IV or nonce, MAC and padding before
// that.
std::size_t RecordProtection::maxBody() const {
  return tls13_ ? kMaxPlaintext + 256 : kMaxPlaintext + 2048;
}

// Called last by seal and open, since the nonce, the additional data and the MAC of a record all
// need the number before it is raised.
base::Status RecordProtection::nextSeq() {
  // A wrapped sequence number would reuse a nonce: end the connection instead.
  if (seq_ == UINT64_MAX) return base::fail(localError(Alert::internal_error, "sequence number exhausted"));
  ++seq_;
  return {};
}

void RecordProtection::nonce(std::uint8_t out[12]) const {
  if (iv_.size() == 12) {
    for (int i = 0; i < 12; ++i) out[i] = iv_[i];
    // The number is XORed big-endian into the last eight bytes. For record 258, which is 0x0102,
    // out[10] is XORed with 1 and out[11] with 2, and the rest keeps the IV.
    for (int i = 0; i < 8; ++i) out[4 + i] ^= static_cast<std::uint8_t>(seq_ >> (56 - 8 * i));
  } else {  // TLS 1.2 GCM: fixed IV, then the explicit part, which is our sequence number
    for (int i = 0; i < 4; ++i) out[i] = iv_[i];
    base::putU64be(out + 4, seq_);
  }
}

// Appends one record to out, leaving what is already there, and encrypts it inside that buffer. pt
// must not point into out, because the resize can move the storage.
base::Status RecordProtection::seal(std::uint8_t type, base::ByteSpan pt, base::Bytes& out,
                                    const std::function<void(base::MutByteSpan)>& rand) {
  if (pt.size() > kMaxPlaintext) return base::fail(overflow());
  std::size_t at = out.size();
  if (isAead(suite_->cipher)) {
    std::uint8_t n[12];
    nonce(n);
    // A 4-byte IV marks TLS 1.2 GCM, which sends eight nonce bytes in the record.
    // ChaCha20-Poly1305 has a 12-byte IV and sends none.
    std::size_t explicitLen = (!tls13_ && iv_.size() == 4) ? 8 : 0;
    std::size_t inner = pt.size() + (tls13_ ? 1 : 0);
    // For 100 bytes of plaintext this is 101 + 16 = 117 in TLS 1.3 and 8 + 100 + 16 = 124 in TLS
    // 1.2 GCM.
    std::size_t body = explicitLen + inner + kTag;
    out.resize(at + kRecordHeader + body);
    std::uint8_t* h = out.data() + at;
    // TLS 1.3 shows every protected record as application data; the real type follows the
    // plaintext and is encrypted with it.
    h[0] = tls13_ ? kApplicationData : type;
    base::putU16be(h + 1, kVersion12);
    base::putU16be(h + 3, static_cast<std::uint16_t>(body));
    std::uint8_t* p = h + kRecordHeader;
    if (explicitLen) base::putU64be(p, seq_);
    std::uint8_t* data = p + explicitLen;
    if (!pt.empty()) std::memcpy(data, pt.data(), pt.size());
    if (tls13_) data[pt.size()] = type;
    std::uint8_t aad[13];
    std::size_t aadLen = 5;
    if (tls13_) {
      // The TLS 1.3 additional data is the record header itself, so its length field must be final
      // by now. TLS 1.2 builds 13 bytes instead, with the sequence number and the plaintext
      // length.
      std::memcpy(aad, h, 5);
    } else {
      base::putU64be(aad, seq_);
      aad[8] = type;
      base::putU16be(aad + 9, kVersion12);
      base::putU16be(aad + 11, static_cast<std::uint16_t>(pt.size()));
      aadLen = 13;
    }
    int l = 0;
    // The null cipher and key keep what forTls12 set, so only the nonce changes. An update with a
    // null output feeds the additional data, and the tag exists only after the final call.
    bool ok = EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, n) == 1 &&
              EVP_EncryptUpdate(ctx_, nullptr, &l, aad, static_cast<int>(aadLen)) == 1 &&
              EVP_EncryptUpdate(ctx_, data, &l, data, static_cast<int>(inner)) == 1 &&
              EVP_EncryptFinal_ex(ctx_, data + inner, &l) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTag, data + inner) == 1;
    if (!ok) return base::fail(localError(Alert::internal_error, "record encryption failed"));
  } else {
    std::size_t bs = static_cast<std::size_t>(EVP_CIPHER_get_block_size(cipher_));
    std::size_t macLen = hashSize(suite_->mac);
    std::size_t content = pt.size() + macLen;
    // Always 1 to bs bytes, a full block when content already fits. With AES, SHA-1 and 100 bytes
    // of plaintext, content is 120, pad is 8 and body is 16 + 120 + 8 = 144.
    std::size_t pad = bs - (content % bs);  // includes the length byte
    std::size_t body = bs + content + pad;
    out.resize(at + kRecordHeader + body);
    std::uint8_t* h = out.data() + at;
    h[0] = type;
    base::putU16be(h + 1, kVersion12);
    base::putU16be(h + 3, static_cast<std::uint16_t>(body));
    std::uint8_t* iv = h + kRecordHeader;
    // CBC needs a fresh, unpredictable IV for each record, and it is sent in clear ahead of the
    // data.
    rand(base::MutByteSpan(iv, bs));
    std::uint8_t* data = iv + bs;
    if (!pt.empty()) std::memcpy(data, pt.data(), pt.size());
    std::uint8_t hdr[13];
    base::putU64be(hdr, seq_);
    hdr[8] = type;
    base::putU16be(hdr + 9, kVersion12);
    base::putU16be(hdr + 11, static_cast<std::uint16_t>(pt.size()));
    // The MAC covers the plaintext and its length without MAC or padding, so it must be computed
    // before the data is encrypted in place.
    base::Bytes mac = hmac2(suite_->mac, macKey_, base::ByteSpan(hdr, 13), base::ByteSpan(data, pt.size()));
    std::memcpy(data + pt.size(), mac.data(), macLen);
    // Every padding byte, the length byte included, holds the count without the length byte: a pad
    // of 8 is eight bytes of 7.
    std::memset(data + content, static_cast<int>(pad - 1), pad);
    int l = 0;
    int total = static_cast<int>(content + pad);
    // cbcDirection comes first because it may set the key again, and the IV must follow that.
    // total is a whole number of blocks and padding is off, so the update writes everything and no
    // final call is needed.
    bool ok = cbcDirection(true) && EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, iv) == 1 &&
              EVP_EncryptUpdate(ctx_, data, &l, data, total) == 1 && l == total;
    if (!ok) return base::fail(localError(Alert::internal_error, "record encryption failed"));
  }
  return nextSeq();
}

// rec is one whole record with its header. It is decrypted in place and pt becomes a view into it,
// so pt lasts only as long as that buffer is left alone.
base::Status RecordProtection::open(base::MutByteSpan rec, std::uint8_t& type,
                                    base::MutByteSpan& pt) {
  std::uint8_t* h = rec.data();
  std::size_t body = rec.size() - kRecordHeader;
  std::uint8_t* p = h + kRecordHeader;
  if (body > maxBody()) return base::fail(overflow());
  if (isAead(suite_->cipher)) {
    std::size_t explicitLen = (!tls13_ && iv_.size() == 4) ? 8 : 0;
    // Keeps the subtraction for len below from wrapping on a short record.
    if (body < explicitLen + kTag + (tls13_ ? 1 : 0)) return base::fail(badMac());
    std::uint8_t n[12];
    nonce(n);
    // The peer chooses its explicit nonce, so it is taken from the record. The additional data
    // still uses our own count, so a repeated or reordered record fails the tag.
    if (explicitLen) std::memcpy(n + 4, p, 8);
    std::uint8_t* data = p + explicitLen;
    std::size_t len = body - explicitLen - kTag;
    std::uint8_t aad[13];
    std::size_t aadLen = 5;
    if (tls13_) {
      std::memcpy(aad, h, 5);
    } else {
      base::putU64be(aad, seq_);
      aad[8] = h[0];
      base::putU16be(aad + 9, kVersion12);
      base::putU16be(aad + 11, static_cast<std::uint16_t>(len));
      aadLen = 13;
    }
    int l = 0;
    bool ok = EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, n) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTag, data + len) == 1 &&
              EVP_DecryptUpdate(ctx_, nullptr, &l, aad, static_cast<int>(aadLen)) == 1 &&
              EVP_DecryptUpdate(ctx_, data, &l, data, static_cast<int>(len)) == 1 &&
              EVP_DecryptFinal_ex(ctx_, data + len, &l) == 1;
    if (!ok) return base::fail(badMac());
    // The type is the last nonzero byte, after which come only padding zeros. For 68 69 17 00 00,
    // len falls from 5 to 3, the type is 0x17 and two bytes of data remain.
    if (tls13_) {
      while (len > 0 && data[len - 1] == 0) --len;
      if (len == 0) return base::fail(localError(Alert::unexpected_message, "record without content type"));
      type = data[--len];
    } else {
      type = h[0];
    }
    if (len > kMaxPlaintext) return base::fail(overflow());
    pt = base::MutByteSpan(data, len);
    return nextSeq();
  }
  std::size_t bs = static_cast<std::size_t>(EVP_CIPHER_get_block_size(cipher_));
  std::size_t macLen = hashSize(suite_->mac);
  // The least a record can hold is the IV plus the MAC and one padding length byte, rounded up to
  // whole blocks. For AES with SHA-1 that is 16 + 32 = 48 bytes. It also ensures that len exceeds
  // macLen.
  if (body < bs + ((macLen + 1 + bs - 1) / bs) * bs || (body - bs) % bs != 0) {
    return base::fail(badMac());
  }
  std::uint8_t* data = p + bs;
  std::size_t len = body - bs;
  int l = 0;
  if (!cbcDirection(false) || EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, p) != 1 ||
      EVP_DecryptUpdate(ctx_, data, &l, data, static_cast<int>(len)) != 1) {
    return base::fail(badMac());
  }
  // Padding check in constant time (the Lucky 13 attack): every one of the last 256 bytes
  // is looked at, whatever the padding length claims.
  std::size_t padLen = data[len - 1];
  std::uint8_t good = ctLess(padLen + macLen, len);  // padLen + 1 + macLen <= len
  std::size_t toCheck = len - 1 < 255 ? len - 1 : 255;
  for (std::size_t i = 0; i < toCheck; ++i) {
    // With padLen 3, inPad is 0xff for i = 0 to 2, and those bytes must equal 3. Bytes further in
    // are compared as well, but the mask drops the outcome.
    std::uint8_t inPad = ctLess(i, padLen);
    std::uint8_t b = data[len - 2 - i];
    good &= ~(inPad & static_cast<std::uint8_t>(0 - static_cast<std::uint8_t>((b ^ padLen) != 0)));
  }
  // With bad padding, act as if there were none, so the MAC check still runs.
  std::size_t mask = static_cast<std::size_t>(0) - static_cast<std::size_t>(good >> 7);
  padLen = (padLen + 1) & mask;
  // With len 48, a length byte of 7 and a 20-byte MAC, 8 bytes of padding go and 20 of data
  // remain. With bad padding nothing is removed and dataLen is 28. It cannot wrap in either case.
  std::size_t dataLen = len - padLen - macLen;
  std::uint8_t hdr[13];
  base::putU64be(hdr, seq_);
  hdr[8] = h[0];
  base::putU16be(hdr + 9, kVersion12);
  base::putU16be(hdr + 11, static_cast<std::uint16_t>(dataLen));
  base::Bytes mac = hmac2(suite_->mac, macKey_, base::ByteSpan(hdr, 13), base::ByteSpan(data, dataLen));
  // CRYPTO_memcmp takes the same time wherever the first difference lies.
  bool macOk = CRYPTO_memcmp(mac.data(), data + dataLen, macLen) == 0;
  // A single & evaluates both sides, and bad padding and a bad MAC give the same alert, so the
  // peer is not told which one failed.
  if (!(macOk & (good == 0xff))) return base::fail(badMac());
  if (dataLen > kMaxPlaintext) return base::fail(overflow());
  type = h[0];
  pt = base::MutByteSpan(data, dataLen);
  return nextSeq();
}

}  // namespace platform::tls
