#pragma once
// Curve25519 key pairs whose public keys travel as Elligator 2 representatives: 32 bytes that
// are indistinguishable from random. The public key is "dirty": the prime-order product plus a
// low-order point picked by the key's three low bits, so that public keys (and hence
// representatives) cover the whole curve; peers' X25519 scalars are multiples of 8, so shared
// secrets do not change. Stateless and thread-safe.

#include <array>
#include <cstdint>

namespace zarn4::internal::x25519ell2 {

using Bytes32 = std::array<std::uint8_t, 32>;

// Fills publicKey and representative and returns true when the dirty public key of privateKey
// has a representative (about half of all keys); otherwise returns false and leaves both
// untouched. Bit 0 of tweak picks one of the two representatives, bits 6 and 7 become the two
// top bits of the representative. Constant time in privateKey and tweak up to the outcome.
[[nodiscard]] bool ScalarBaseMult(Bytes32& publicKey, Bytes32& representative,
                                  const Bytes32& privateKey, std::uint8_t tweak);

// The Curve25519 u-coordinate a representative stands for. Accepts any 32 bytes; the two top
// bits are ignored. Constant time.
void RepresentativeToPublicKey(Bytes32& publicKey, const Bytes32& representative);

}  // namespace zarn4::internal::x25519ell2
