#pragma once
// Finite-field Diffie-Hellman over the 1536-bit MODP group (RFC 3526, group 5, g = 2) whose
// public keys travel as bare 192-byte strings. A key pair randomly sends X or p - X so that
// the wire value is uniform over [0, p); even exponents make both forms agree.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace zarn4::common::uniformdh {

inline constexpr std::size_t Size = 192;
using Block = std::array<std::uint8_t, Size>;

// Fills the whole buffer or returns the source's error.
using RandomSource = std::function<base::Status(base::MutByteSpan)>;

class PublicKey {
 public:
  // A fresh copy of the wire bytes; "public key is not initialized" when never set.
  base::Result<base::Bytes> Bytes() const;
  // Exactly 192 bytes, else "public key length %d is not %d" and the key stays as it was.
  // Any value is accepted, including 0, 1 and values not below p.
  base::Status SetBytes(base::ByteSpan raw);

  bool initialized() const { return wire_.has_value(); }
  // The wire bytes without a copy; valid only when initialized().
  const Block& wire() const { return *wire_; }

 protected:
  std::optional<Block> wire_;
};

class PrivateKey : public PublicKey {
 public:
  PrivateKey() = default;
  PrivateKey(const PrivateKey&) = default;
  PrivateKey& operator=(const PrivateKey&) = default;
  ~PrivateKey();

  // X = g^x mod p, whichever form the wire bytes hold.
  const Block& publicNumber() const { return x_pub_; }
  // The even exponent x.
  const Block& exponent() const { return x_; }

 private:
  friend base::Result<PrivateKey> generateKey(base::ByteSpan random);
  Block x_{};
  Block x_pub_{};
};

// Draws 192 bytes from source; its error passes through unchanged.
base::Result<PrivateKey> GenerateKey(const RandomSource& source);

// The 192-byte shared secret Y^x mod p. Y is used as decoded, neither reduced nor checked.
base::Result<Block> Handshake(const PrivateKey& priv, const PublicKey& peer);

// The key pair of 192 random bytes; "invalid private key size %d" for any other length.
base::Result<PrivateKey> generateKey(base::ByteSpan random);

// Left-pads src with zeros into dst; "src length is greater than destination: %d" (the
// negative difference) when it does not fit.
base::Status prependZeroBytes(base::MutByteSpan dst, base::ByteSpan src);

// The group modulus as 192 big-endian bytes.
const Block& modulus();

}  // namespace zarn4::common::uniformdh
