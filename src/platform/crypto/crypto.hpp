#pragma once
// Thin wrappers over libsodium and OpenSSL libcrypto: the primitives every transport uses.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace platform::crypto {

using Key32 = std::array<std::uint8_t, 32>;
using Digest32 = std::array<std::uint8_t, 32>;
using Digest64 = std::array<std::uint8_t, 64>;

// System CSPRNG; aborts if the system cannot provide randomness.
void randomBytes(base::MutByteSpan out);

// Constant time in the contents; different sizes compare unequal.
bool ctEqual(base::ByteSpan a, base::ByteSpan b);
bool ctIsZero(base::ByteSpan a);
// Wipes memory the compiler may not elide.
void wipe(base::MutByteSpan b);

Digest32 sha256(base::ByteSpan data);
Digest64 sha512(base::ByteSpan data);

class Sha256 {
 public:
  Sha256();
  Sha256& update(base::ByteSpan data);
  Digest32 final();

 private:
  alignas(64) std::uint8_t state_[128];
};

// Incremental HMAC-SHA256 with any key length.
class HmacSha256 {
 public:
  explicit HmacSha256(base::ByteSpan key);
  HmacSha256& update(base::ByteSpan data);
  Digest32 final();

 private:
  alignas(64) std::uint8_t state_[256];
};
Digest32 hmacSha256(base::ByteSpan key, base::ByteSpan data);

// RFC 5869 with SHA-256; len at most 255 * 32.
base::Bytes hkdfSha256(base::ByteSpan ikm, base::ByteSpan salt, base::ByteSpan info,
                       std::size_t len);

// NaCl secretbox (XSalsa20-Poly1305): out = tag(16) || ciphertext.
inline constexpr std::size_t kSecretboxKeySize = 32;
inline constexpr std::size_t kSecretboxNonceSize = 24;
inline constexpr std::size_t kSecretboxOverhead = 16;
// out.size() must be msg.size() + kSecretboxOverhead; out may not overlap msg.
void secretboxSeal(base::MutByteSpan out, base::ByteSpan msg, base::ByteSpan nonce,
                   base::ByteSpan key);
// out.size() must be box.size() - kSecretboxOverhead; false when the tag does not verify.
[[nodiscard]] bool secretboxOpen(base::MutByteSpan out, base::ByteSpan box, base::ByteSpan nonce,
                                 base::ByteSpan key);

// Secretbox over a series of messages whose nonces share their first 16 bytes, as a stream
// of counter nonces does: the XSalsa20 subkey of the prefix is derived once, so each message
// costs only Salsa20 and Poly1305. The bytes equal secretboxSeal under the nonce
// prefix || suffix, the suffix written big-endian, with the 16-byte tag apart.
class SecretboxPrefixed {
 public:
  SecretboxPrefixed(base::ByteSpan key, base::ByteSpan noncePrefix);
  ~SecretboxPrefixed();
  SecretboxPrefixed(const SecretboxPrefixed&) = default;
  SecretboxPrefixed& operator=(const SecretboxPrefixed&) = default;
  // out may be in.
  void seal(std::uint8_t* tag, std::uint8_t* out, const std::uint8_t* in, std::size_t n,
            std::uint64_t suffix) const;
  // Decrypts only what authenticates; false (out untouched) when the tag does not verify.
  [[nodiscard]] bool open(const std::uint8_t* tag, std::uint8_t* out, const std::uint8_t* in,
                          std::size_t n, std::uint64_t suffix) const;

 private:
  Key32 subkey_;
};

// X25519 (RFC 7748). scalarmult fails (false) when the result is all zero (a low-order
// point); out is then all zero too, never left unwritten.
[[nodiscard]] bool x25519(Key32& out, const Key32& scalar, const Key32& point);
void x25519Base(Key32& out, const Key32& scalar);
// Edwards25519 base multiplication without clamping, result in compressed Edwards form.
[[nodiscard]] bool ed25519BaseNoClamp(Key32& out, const Key32& scalar);

// AES in CTR mode (128/192/256-bit key by key size) with a 16-byte initial counter block.
class AesCtr {
 public:
  AesCtr(base::ByteSpan key, base::ByteSpan iv);
  ~AesCtr();
  AesCtr(const AesCtr&) = delete;
  AesCtr& operator=(const AesCtr&) = delete;
  // Encrypts or decrypts in place (or in to out of the same size); the stream continues.
  void apply(base::ByteSpan in, base::MutByteSpan out);

 private:
  void* ctx_;
};

}  // namespace platform::crypto
