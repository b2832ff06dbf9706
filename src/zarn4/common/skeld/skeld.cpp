/*
 * Makes and parses Curve25519 keys and runs both sides of a key agreement that yields a key seed
 * and an authentication tag. Each side computes two X25519 results from its own secrets and hands
 * them to finish in the same order, so that both hash an identical transcript. The outputs are
 * filled even when the agreement failed, so a caller must check ok before using them; Kdf then
 * stretches the seed to the length needed.
 */
#include "zarn4/common/skeld/skeld.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/fatal.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"
#include "zarn4/common/csrand/csrand.hpp"
#include "zarn4/common/skeld/labels.hpp"
#include "zarn4/internal/x25519ell2/x25519ell2.hpp"

namespace zarn4::common::skeld {

namespace crypto = platform::crypto;

template <std::size_t N>
std::string FixedBytes<N>::Hex() const {
  return platform::encoding::hexEncode(bytes);
}
// The body of Hex is visible only in this source file, so both lengths in use are instantiated
// here; a new length needs its own line or it will not link.
template struct FixedBytes<kNodeIDLength>;
template struct FixedBytes<kKeyLength>;

PrivateKey::~PrivateKey() { crypto::wipe(bytes); }

base::Error NodeIDLengthError(std::size_t length) {
  return base::Error(fmt::format("skeld: Invalid NodeID length: {}", length));
}
base::Error PublicKeyLengthError(std::size_t length) {
  return base::Error(fmt::format("skeld: Invalid Curve25519 public key length: {}", length));
}
base::Error PrivateKeyLengthError(std::size_t length) {
  return base::Error(fmt::format("skeld: Invalid Curve25519 private key length: {}", length));
}

namespace {

// The length is checked before the copy because out has a fixed size. The caller passes the error
// maker, so the message names the kind of key that was rejected.
template <class T>
base::Result<T> fromRaw(base::ByteSpan raw, base::Error (*lengthError)(std::size_t)) {
  T out;
  if (raw.size() != out.bytes.size()) return base::fail(lengthError(raw.size()));
  std::copy(raw.begin(), raw.end(), out.bytes.begin());
  return out;
}

template <class T>
base::Result<T> fromHex(std::string_view text, base::Error (*lengthError)(std::size_t)) {
  base::Bytes raw = TRY(platform::encoding::hexDecode(text));
  auto out = fromRaw<T>(raw, lengthError);
  // The decoded bytes may be a private key, so they are wiped whether or not the length was right.
  crypto::wipe(raw);
  return out;
}

PublicKey basePublic(const PrivateKey& priv) {
  PublicKey pub;
  crypto::x25519Base(pub.bytes, priv.bytes);
  return pub;
}

// The shared part of both handshakes. exp1 and exp2 are the two X25519 results; both zero
// tests always run so the outcome does not leak which one failed.
HandshakeResult finish(crypto::Key32& exp1, crypto::Key32& exp2, const PublicKey& b,
                       const PublicKey& x, const PublicKey& y, const NodeID& id) {
  HandshakeResult r{};
  const bool zero1 = crypto::ctIsZero(exp1);
  const bool zero2 = crypto::ctIsZero(exp2);
  r.ok = !(zero1 | zero2);

  // Suffix: B, B, X, Y, protocol label, node ID. Peers rely on exactly this order.
  auto suffix = [&](crypto::HmacSha256& h) {
    // B goes in twice. Dropping the repeat would change both the seed and the tag, and a peer that
    // still hashes it twice would no longer agree.
    h.update(b.span()).update(b.span()).update(x.span()).update(y.span());
    h.update(base::asBytes(labels::kProtocol)).update(id.span());
  };
  // This feeds 236 bytes: two 32-byte results, four 32-byte keys, the 24-byte label and the
  // 20-byte node ID. Seed and verify value hash the same input and differ only in their HMAC key.
  auto secretInput = [&](crypto::HmacSha256& h) {
    h.update(exp1).update(exp2);
    suffix(h);
  };

  crypto::HmacSha256 seed(base::asBytes(labels::kSeedKey));
  secretInput(seed);
  r.keySeed = seed.final();

  crypto::HmacSha256 verifyMac(base::asBytes(labels::kVerify));
  secretInput(verifyMac);
  crypto::Digest32 verify = verifyMac.final();

  crypto::HmacSha256 auth(base::asBytes(labels::kMac));
  // The tag covers the verify value instead of the X25519 results themselves: 32 bytes of verify,
  // the 172-byte suffix and the 6-byte role, 210 in all.
  auth.update(verify);
  suffix(auth);
  auth.update(base::asBytes(labels::kServerRole));
  r.auth = auth.final();

  crypto::wipe(verify);
  crypto::wipe(exp1);
  crypto::wipe(exp2);
  return r;
}

}  // namespace

base::Result<NodeID> NewNodeID(base::ByteSpan raw) { return fromRaw<NodeID>(raw, NodeIDLengthError); }
base::Result<PublicKey> NewPublicKey(base::ByteSpan raw) {
  return fromRaw<PublicKey>(raw, PublicKeyLengthError);
}

base::Result<NodeID> NodeIDFromHex(std::string_view text) {
  return fromHex<NodeID>(text, NodeIDLengthError);
}
base::Result<PublicKey> PublicKeyFromHex(std::string_view text) {
  return fromHex<PublicKey>(text, PublicKeyLengthError);
}

base::Result<Keypair> KeypairFromHex(std::string_view text) {
  PrivateKey priv = TRY(fromHex<PrivateKey>(text, PrivateKeyLengthError));
  return Keypair(basePublic(priv), priv);
}

base::Result<Keypair> NewKeypair(bool elligator) {
  crypto::Key32 seed;
  PrivateKey priv;
  // Unbounded by design: each round succeeds with probability one half.
  for (;;) {
    TRY(csrand::bytes(seed));
    // One 64-byte digest serves two uses: bytes 0 to 31 become the scalar, and byte 63 is the
    // tweak for the Elligator case.
    crypto::Digest64 digest = crypto::sha512(seed);
    crypto::wipe(seed);
    crypto::Key32 raw;
    std::copy_n(digest.begin(), raw.size(), raw.begin());
    priv.bytes = raw;
    // Clamping clears the low three bits, which makes the scalar a multiple of 8, then clears bit
    // 255 and sets bit 254. A first byte of 0xff becomes 0xf8; a last byte of 0xff becomes 0x7f,
    // and 0x00 becomes 0x40. raw keeps the bits as drawn.
    priv.bytes[0] &= 248;
    priv.bytes[31] &= 127;
    priv.bytes[31] |= 64;
    if (!elligator) {
      crypto::wipe(digest);
      crypto::wipe(raw);
      return Keypair(basePublic(priv), priv);
    }
    // The unclamped bytes go in, so that their low bits pick the low-order component; the
    // tweak is digest byte 63, not part of the key.
    PublicKey pub;
    Representative repr;
    const bool ok = internal::x25519ell2::ScalarBaseMult(pub.bytes, repr.bytes, raw, digest[63]);
    crypto::wipe(digest);
    crypto::wipe(raw);
    // A key without a representative is dropped here and the next round starts from a fresh seed.
    if (ok) return Keypair(pub, priv, repr);
  }
}

HandshakeResult ClientHandshake(const Keypair& clientKeypair, const PublicKey& serverPublic,
                                const PublicKey& idPublic, const NodeID& id) {
  // exp1 must pair the two fresh keys and exp2 the client key with the identity key, as on the
  // server; swapping them on one side alone changes seed and tag.
  crypto::Key32 exp1, exp2;
  // An all-zero result is reported through ok, after the transcript is computed in full.
  (void)crypto::x25519(exp1, clientKeypair.privateKey().bytes, serverPublic.bytes);
  (void)crypto::x25519(exp2, clientKeypair.privateKey().bytes, idPublic.bytes);
  return finish(exp1, exp2, idPublic, clientKeypair.publicKey(), serverPublic, id);
}

HandshakeResult ServerHandshake(const PublicKey& clientPublic, const Keypair& serverKeypair,
                                const Keypair& idKeypair, const NodeID& id) {
  // These match the client's values because X25519 commutes: y with X equals x with Y, and b with
  // X equals x with B.
  crypto::Key32 exp1, exp2;
  (void)crypto::x25519(exp1, serverKeypair.privateKey().bytes, clientPublic.bytes);
  (void)crypto::x25519(exp2, idKeypair.privateKey().bytes, clientPublic.bytes);
  return finish(exp1, exp2, idKeypair.publicKey(), clientPublic, serverKeypair.publicKey(), id);
}

base::Bytes Kdf(base::ByteSpan keySeed, std::size_t okmLength) {
  // HKDF numbers its 32-byte blocks with a single byte, so 8160 bytes is the longest output: 8160
  // passes and 8161 stops the process.
  if (okmLength > 255 * 32) {
    base::fatal("BUG: Failed HKDF: hkdf: requested OKM length > 255*HashLen");
  }
  return crypto::hkdfSha256(keySeed, base::asBytes(labels::kSeedKey),
                            base::asBytes(labels::kExpand), okmLength);
}

}  // namespace zarn4::common::skeld
