#include "platform/crypto/crypto.hpp"

// The one-shot and streaming SHA-256 interfaces of libcrypto use the CPU's SHA extensions;
// libsodium's SHA-256 is portable C and runs at about a third of the speed.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/fatal.hpp"
#include "platform/crypto/salsa20x8.hpp"

namespace platform::crypto {
namespace {

static_assert(sizeof(SHA256_CTX) <= 128);
static_assert(alignof(SHA256_CTX) <= 64);

// HMAC keeps the inner and outer hashes already keyed, so a copy of the object restarts it.
struct HmacState {
  SHA256_CTX inner, outer;
};
static_assert(sizeof(HmacState) <= 256);
static_assert(alignof(HmacState) <= 64);

// Threads may still use the library while the process exits (a parked worker, a detached
// closer freeing a certificate); its exit-time cleanup would free its state under them. This
// runs before main, so it precedes every other initialisation of the library.
[[maybe_unused]] const bool kNoExitCleanup = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);

[[noreturn]] void fatal(const char* what) {
  base::fatal(std::string("platform/crypto: ") + what);
}

// sodium_init picks the fastest implementations and opens the random device; it is
// thread-safe and idempotent, but calling it on every use would cost a lock.
void ensureSodium() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) fatal("sodium_init failed");
}

// libsodium and OpenSSL want a valid pointer even for empty inputs.
const std::uint8_t* ptr(base::ByteSpan s) {
  static const std::uint8_t kEmpty = 0;
  return s.empty() ? &kEmpty : s.data();
}

SHA256_CTX* shaState(std::uint8_t* p) { return std::launder(reinterpret_cast<SHA256_CTX*>(p)); }
HmacState* hmacState(std::uint8_t* p) { return std::launder(reinterpret_cast<HmacState*>(p)); }

}  // namespace

void randomBytes(base::MutByteSpan out) {
  ensureSodium();
  if (!out.empty()) randombytes_buf(out.data(), out.size());
}

bool ctEqual(base::ByteSpan a, base::ByteSpan b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool ctIsZero(base::ByteSpan a) { return sodium_is_zero(ptr(a), a.size()) == 1; }

void wipe(base::MutByteSpan b) {
  if (!b.empty()) sodium_memzero(b.data(), b.size());
}

Digest32 sha256(base::ByteSpan data) {
  Digest32 d;
  SHA256(ptr(data), data.size(), d.data());
  return d;
}

Digest64 sha512(base::ByteSpan data) {
  Digest64 d;
  crypto_hash_sha512(d.data(), ptr(data), data.size());
  return d;
}

Sha256::Sha256() { SHA256_Init(shaState(state_)); }

Sha256& Sha256::update(base::ByteSpan data) {
  SHA256_Update(shaState(state_), ptr(data), data.size());
  return *this;
}

Digest32 Sha256::final() {
  Digest32 d;
  SHA256_Final(d.data(), shaState(state_));
  sodium_memzero(state_, sizeof state_);
  return d;
}

// RFC 2104 over SHA-256.
HmacSha256::HmacSha256(base::ByteSpan key) {
  constexpr std::size_t kBlock = 64;
  std::uint8_t k[kBlock] = {};
  if (key.size() > kBlock) {
    SHA256(ptr(key), key.size(), k);
  } else if (!key.empty()) {
    std::memcpy(k, key.data(), key.size());
  }
  std::uint8_t pad[kBlock];
  HmacState* st = hmacState(state_);
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x36;
  SHA256_Init(&st->inner);
  SHA256_Update(&st->inner, pad, kBlock);
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x5c;
  SHA256_Init(&st->outer);
  SHA256_Update(&st->outer, pad, kBlock);
  sodium_memzero(k, sizeof k);
  sodium_memzero(pad, sizeof pad);
}

HmacSha256& HmacSha256::update(base::ByteSpan data) {
  SHA256_Update(&hmacState(state_)->inner, ptr(data), data.size());
  return *this;
}

Digest32 HmacSha256::final() {
  Digest32 d;
  HmacState* st = hmacState(state_);
  SHA256_Final(d.data(), &st->inner);
  SHA256_Update(&st->outer, d.data(), d.size());
  SHA256_Final(d.data(), &st->outer);
  sodium_memzero(state_, sizeof state_);
  return d;
}

Digest32 hmacSha256(base::ByteSpan key, base::ByteSpan data) {
  return HmacSha256(key).update(data).final();
}

base::Bytes hkdfSha256(base::ByteSpan ikm, base::ByteSpan salt, base::ByteSpan info,
                       std::size_t len) {
  if (len > 255 * 32) fatal("HKDF-SHA256 output longer than 8160 bytes");
  base::Bytes out(len);
  if (len == 0) return out;
  // RFC 5869 over the HMAC above: a bridge derives keys for every connection, and the
  // library's KDF object cost four times as much as the hashing itself. An empty salt is the
  // same as HashLen zero bytes (HMAC pads keys with zeros).
  Digest32 prk = HmacSha256(salt).update(ikm).final();
  const HmacSha256 expand(prk);
  Digest32 t{};
  for (std::size_t off = 0, i = 1; off < len; ++i) {
    HmacSha256 h = expand;
    if (i > 1) h.update(t);
    const auto counter = static_cast<std::uint8_t>(i);
    t = h.update(info).update(base::ByteSpan(&counter, 1)).final();
    const std::size_t n = std::min(t.size(), len - off);
    std::memcpy(out.data() + off, t.data(), n);
    off += n;
  }
  sodium_memzero(prk.data(), prk.size());
  sodium_memzero(t.data(), t.size());
  return out;
}

void secretboxSeal(base::MutByteSpan out, base::ByteSpan msg, base::ByteSpan nonce,
                   base::ByteSpan key) {
  if (out.size() != msg.size() + kSecretboxOverhead || nonce.size() != kSecretboxNonceSize ||
      key.size() != kSecretboxKeySize) {
    fatal("secretboxSeal: bad buffer sizes");
  }
  crypto_secretbox_easy(out.data(), ptr(msg), msg.size(), nonce.data(), key.data());
}

bool secretboxOpen(base::MutByteSpan out, base::ByteSpan box, base::ByteSpan nonce,
                   base::ByteSpan key) {
  if (box.size() < kSecretboxOverhead || out.size() != box.size() - kSecretboxOverhead ||
      nonce.size() != kSecretboxNonceSize || key.size() != kSecretboxKeySize) {
    fatal("secretboxOpen: bad buffer sizes");
  }
  std::uint8_t dummy = 0;
  return crypto_secretbox_open_easy(out.empty() ? &dummy : out.data(), box.data(), box.size(),
                                    nonce.data(), key.data()) == 0;
}

namespace {
// Block 0 of the message's stream: its first 32 bytes key Poly1305, the rest encrypts the
// first 32 message bytes; the message goes on from block 1.
struct PrefixedStream {
  std::uint8_t nonce[8];
  std::uint8_t block0[64] = {};

  PrefixedStream(const Key32& sub, std::uint64_t suffix) {
    for (int i = 0; i < 8; ++i) nonce[i] = static_cast<std::uint8_t>(suffix >> (56 - 8 * i));
    crypto_stream_salsa20(block0, sizeof block0, nonce, sub.data());
  }
  ~PrefixedStream() { sodium_memzero(block0, sizeof block0); }
  PrefixedStream(const PrefixedStream&) = delete;
  PrefixedStream& operator=(const PrefixedStream&) = delete;

  void xorMessage(const Key32& sub, std::uint8_t* out, const std::uint8_t* in, std::size_t n) {
    const std::size_t first = std::min<std::size_t>(n, 32);
    for (std::size_t i = 0; i < first; ++i) out[i] = in[i] ^ block0[32 + i];
    if (n > first) {
      crypto_stream_salsa20_xor_ic(out + first, in + first, n - first, nonce, 1, sub.data());
    }
  }
};
}  // namespace

SecretboxPrefixed::SecretboxPrefixed(base::ByteSpan key, base::ByteSpan noncePrefix) {
  if (key.size() != kSecretboxKeySize || noncePrefix.size() != 16) {
    fatal("secretbox: bad key or nonce prefix size");
  }
  ensureSodium();
  crypto_core_hsalsa20(subkey_.data(), noncePrefix.data(), key.data(), nullptr);
}

SecretboxPrefixed::~SecretboxPrefixed() { sodium_memzero(subkey_.data(), subkey_.size()); }

namespace {

// Messages this long take the eight-block stream and libcrypto's Poly1305 (vector code
// with a fixed setup cost); shorter ones stay with libsodium's one-block code.
constexpr std::size_t kWideFrom = 256;

// Chunk 0 of the message's stream, eight blocks: the first 32 bytes key Poly1305, the rest
// encrypts the first 480 message bytes; the message goes on from block 8.
struct WideStream {
  std::uint8_t nonce[8];
  std::uint8_t chunk0[salsa20x8::kChunk];
  static constexpr std::size_t kInChunk0 = salsa20x8::kChunk - 32;

  WideStream(const Key32& sub, std::uint64_t suffix) {
    for (int i = 0; i < 8; ++i) nonce[i] = static_cast<std::uint8_t>(suffix >> (56 - 8 * i));
    salsa20x8::keystream(chunk0, sub.data(), nonce, 0);
  }
  ~WideStream() { sodium_memzero(chunk0, sizeof chunk0); }
  WideStream(const WideStream&) = delete;
  WideStream& operator=(const WideStream&) = delete;

  void xorMessage(const Key32& sub, std::uint8_t* out, const std::uint8_t* in, std::size_t n) {
    const std::size_t first = std::min(n, kInChunk0);
    salsa20x8::xorBytes(out, in, chunk0 + 32, first);
    if (n > first) salsa20x8::xorStream(out + first, in + first, n - first, sub.data(), nonce, 8);
  }
};

// libcrypto's Poly1305 behind its MAC interface, one context per thread (keyed anew for
// each message); null where the provider does not offer it.
struct Poly1305Ctx {
  EVP_MAC_CTX* ctx = nullptr;
  Poly1305Ctx() {
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    if (mac) ctx = EVP_MAC_CTX_new(mac);
  }
  ~Poly1305Ctx() { EVP_MAC_CTX_free(ctx); }
  Poly1305Ctx(const Poly1305Ctx&) = delete;
  Poly1305Ctx& operator=(const Poly1305Ctx&) = delete;
};

void poly1305(std::uint8_t tag[16], const std::uint8_t* msg, std::size_t n, const std::uint8_t key[32]) {
  thread_local Poly1305Ctx p;
  std::size_t len = 0;
  if (p.ctx && EVP_MAC_init(p.ctx, key, 32, nullptr) == 1 && EVP_MAC_update(p.ctx, msg, n) == 1 &&
      EVP_MAC_final(p.ctx, tag, &len, 16) == 1 && len == 16) {
    return;
  }
  crypto_onetimeauth_poly1305(tag, msg, n, key);
}

}  // namespace

void SecretboxPrefixed::seal(std::uint8_t* tag, std::uint8_t* out, const std::uint8_t* in,
                             std::size_t n, std::uint64_t suffix) const {
  if (n >= kWideFrom && salsa20x8::available()) {
    WideStream s(subkey_, suffix);
    s.xorMessage(subkey_, out, in, n);
    poly1305(tag, out, n, s.chunk0);
    return;
  }
  PrefixedStream s(subkey_, suffix);
  s.xorMessage(subkey_, out, in, n);
  crypto_onetimeauth_poly1305(tag, out, n, s.block0);
}

bool SecretboxPrefixed::open(const std::uint8_t* tag, std::uint8_t* out, const std::uint8_t* in,
                             std::size_t n, std::uint64_t suffix) const {
  if (n >= kWideFrom && salsa20x8::available()) {
    WideStream s(subkey_, suffix);
    std::uint8_t want[16];
    poly1305(want, in, n, s.chunk0);
    if (sodium_memcmp(want, tag, 16) != 0) return false;
    s.xorMessage(subkey_, out, in, n);
    return true;
  }
  PrefixedStream s(subkey_, suffix);
  if (crypto_onetimeauth_poly1305_verify(tag, in, n, s.block0) != 0) return false;
  s.xorMessage(subkey_, out, in, n);
  return true;
}

bool x25519(Key32& out, const Key32& scalar, const Key32& point) {
  ensureSodium();
  if (crypto_scalarmult(out.data(), scalar.data(), point.data()) != 0) {
    // libsodium refuses low-order points without writing; their product is zero anyway.
    sodium_memzero(out.data(), out.size());
    return false;
  }
  return true;
}

void x25519Base(Key32& out, const Key32& scalar) {
  ensureSodium();
  if (crypto_scalarmult_base(out.data(), scalar.data()) != 0) {
    sodium_memzero(out.data(), out.size());
  }
}

bool ed25519BaseNoClamp(Key32& out, const Key32& scalar) {
  ensureSodium();
  return crypto_scalarmult_ed25519_base_noclamp(out.data(), scalar.data()) == 0;
}

AesCtr::AesCtr(base::ByteSpan key, base::ByteSpan iv) {
  const EVP_CIPHER* cipher = nullptr;
  switch (key.size()) {
    case 16: cipher = EVP_aes_128_ctr(); break;
    case 24: cipher = EVP_aes_192_ctr(); break;
    case 32: cipher = EVP_aes_256_ctr(); break;
    default: fatal("AesCtr: key must be 16, 24 or 32 bytes");
  }
  if (iv.size() != 16) fatal("AesCtr: counter block must be 16 bytes");
  auto* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) fatal("out of memory");
  if (EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.data()) != 1) {
    fatal("AesCtr: cipher set-up failed");
  }
  ctx_ = ctx;
}

AesCtr::~AesCtr() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }

void AesCtr::apply(base::ByteSpan in, base::MutByteSpan out) {
  if (in.size() != out.size()) fatal("AesCtr::apply: input and output sizes differ");
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  std::size_t done = 0;
  while (done < in.size()) {
    int n = static_cast<int>(std::min<std::size_t>(in.size() - done, INT_MAX / 2));
    int outl = 0;
    if (EVP_EncryptUpdate(ctx, out.data() + done, &outl, in.data() + done, n) != 1 ||
        outl != n) {
      fatal("AesCtr: encryption failed");
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace platform::crypto
