#pragma once
// The TLS key schedule's building blocks on libcrypto: hashes, HMAC, HKDF with TLS 1.3
// labels (RFC 8446 section 7.1), the TLS 1.2 PRF (RFC 5246 section 5), ephemeral ECDHE key
// pairs and signature checks by TLS signature scheme.

#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace platform::tls {

enum class Hash : std::uint8_t { sha1, sha256, sha384, sha512 };
const EVP_MD* evpMd(Hash h);
std::size_t hashSize(Hash h);
base::Bytes digest(Hash h, base::ByteSpan data);
base::Bytes hmac(Hash h, base::ByteSpan key, base::ByteSpan data);
// HMAC over a || b without joining them.
base::Bytes hmac2(Hash h, base::ByteSpan key, base::ByteSpan a, base::ByteSpan b);
base::Bytes hkdfExtract(Hash h, base::ByteSpan salt, base::ByteSpan ikm);
base::Bytes hkdfExpandLabel(Hash h, base::ByteSpan secret, std::string_view label,
                            base::ByteSpan context, std::size_t len);
base::Bytes prf12(Hash h, base::ByteSpan secret, std::string_view label, base::ByteSpan seed,
                  std::size_t len);

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Named groups (RFC 8446 section 4.2.7).
inline constexpr std::uint16_t kX25519 = 29, kP256 = 23, kP384 = 24, kP521 = 25;
bool groupSupported(std::uint16_t group);

// One ephemeral ECDHE key pair.
class KeyShare {
 public:
  // X25519 keys come from rand (so tests can fix them); the NIST curves from libcrypto's RNG.
  static base::Result<KeyShare> generate(std::uint16_t group,
                                         const std::function<void(base::MutByteSpan)>& rand);
  std::uint16_t group() const { return group_; }
  // The public value as key_share and ServerKeyExchange carry it.
  const base::Bytes& publicValue() const { return public_; }
  // The shared secret with the peer's public value; an invalid point is an error.
  base::Result<base::Bytes> agree(base::ByteSpan peerPublic) const;

 private:
  std::uint16_t group_ = 0;
  std::shared_ptr<EVP_PKEY> key_;
  base::Bytes public_;
};

// Signature schemes (RFC 8446 section 4.2.3).
bool schemeKnown(std::uint16_t scheme);
// Checks sig over msg with key under scheme; tls13 refuses the PKCS#1 v1.5 and SHA-1 schemes
// and requires an ECDSA key's curve to match its scheme.
base::Status verifySignature(EVP_PKEY* key, std::uint16_t scheme, base::ByteSpan msg,
                             base::ByteSpan sig, bool tls13);

}  // namespace platform::tls
