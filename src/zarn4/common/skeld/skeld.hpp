#pragma once
// skeld: the one-way authenticated Curve25519 key agreement under the zarn4 handshake. The
// client knows the bridge's identity key B and node ID; each side brings a fresh key pair
// (client X, server Y). Both derive the same KeySeed, and the server proves that it holds b by
// sending Auth. The client is not authenticated.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace zarn4::common::skeld {

inline constexpr std::size_t kNodeIDLength = 20;
inline constexpr std::size_t kKeyLength = 32;
inline constexpr std::size_t kKeySeedLength = 32;
inline constexpr std::size_t kAuthLength = 32;

template <std::size_t N>
struct FixedBytes {
  std::array<std::uint8_t, N> bytes{};

  base::ByteSpan span() const { return bytes; }
  // Lower-case hexadecimal of the raw bytes.
  std::string Hex() const;
  bool operator==(const FixedBytes&) const = default;
};

// The bridge's node ID, mixed into every handshake.
struct NodeID : FixedBytes<kNodeIDLength> {};
// A Curve25519 u-coordinate, little-endian.
struct PublicKey : FixedBytes<kKeyLength> {};
// The Elligator 2 representative of a PublicKey; looks like 32 random bytes.
struct Representative : FixedBytes<kKeyLength> {};
// A Curve25519 scalar. Wiped when it goes away.
struct PrivateKey : FixedBytes<kKeyLength> {
  PrivateKey() = default;
  PrivateKey(const PrivateKey&) = default;
  PrivateKey& operator=(const PrivateKey&) = default;
  ~PrivateKey();
};

using KeySeed = std::array<std::uint8_t, kKeySeedLength>;
using Auth = std::array<std::uint8_t, kAuthLength>;

class Keypair {
 public:
  Keypair(const PublicKey& pub, const PrivateKey& priv,
          std::optional<Representative> repr = std::nullopt)
      : public_(pub), private_(priv), representative_(repr) {}

  const PublicKey& publicKey() const { return public_; }
  const PrivateKey& privateKey() const { return private_; }
  // Null for a key pair made without Elligator (identity keys).
  const Representative* representative() const {
    return representative_ ? &*representative_ : nullptr;
  }
  bool HasElligator() const { return representative_.has_value(); }

 private:
  PublicKey public_;
  PrivateKey private_;
  std::optional<Representative> representative_;
};

// "skeld: Invalid NodeID length: %d", "skeld: Invalid Curve25519 public key length: %d",
// "skeld: Invalid Curve25519 private key length: %d", with the decoded length.
base::Error NodeIDLengthError(std::size_t length);
base::Error PublicKeyLengthError(std::size_t length);
base::Error PrivateKeyLengthError(std::size_t length);

// From raw bytes: exactly the right length, else the length error.
base::Result<NodeID> NewNodeID(base::ByteSpan raw);
base::Result<PublicKey> NewPublicKey(base::ByteSpan raw);

// From hex text: the hex decoder's error for malformed text, else as the raw forms above.
base::Result<NodeID> NodeIDFromHex(std::string_view text);
base::Result<PublicKey> PublicKeyFromHex(std::string_view text);
// The private key is used as given; the public key is computed from it; no representative.
base::Result<Keypair> KeypairFromHex(std::string_view text);

// A fresh key pair; with elligator it also has a representative (drawn again until the key
// has one, two rounds on average). The only error is the system random source's.
base::Result<Keypair> NewKeypair(bool elligator);

struct HandshakeResult {
  // False when a peer key gave an all-zero shared secret; keySeed and auth are filled anyway.
  bool ok;
  KeySeed keySeed;
  Auth auth;
};

// Client: x25519(x, Y) and x25519(x, B).
HandshakeResult ClientHandshake(const Keypair& clientKeypair, const PublicKey& serverPublic,
                                const PublicKey& idPublic, const NodeID& id);
// Server: x25519(y, X) and x25519(b, X).
HandshakeResult ServerHandshake(const PublicKey& clientPublic, const Keypair& serverKeypair,
                                const Keypair& idKeypair, const NodeID& id);

// HKDF-SHA256 of the seed with the skeld salt and info. Lengths above 8160 stop the process.
base::Bytes Kdf(base::ByteSpan keySeed, std::size_t okmLength);

}  // namespace zarn4::common::skeld
