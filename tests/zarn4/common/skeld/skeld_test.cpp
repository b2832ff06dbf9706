/*
 * Checks an ntor-style handshake built on X25519, HMAC-SHA256 and Elligator representatives, from
 * key pairs up to the derived key stream. An Exchange holds the keys of both ends and runs either
 * side, so tests can compare the two results or alter one input at a time. One test rebuilds the
 * transcript by hand to pin its byte layout. The others cover peer keys of small order, hex
 * parsing, the shape of generated keys and the key derivation.
 */
#include "zarn4/common/skeld/skeld.hpp"

#include <gtest/gtest.h>

#include "platform/crypto/crypto.hpp"
#include "zarn4/common/skeld/labels.hpp"
#include "zarn4/internal/x25519ell2/x25519ell2.hpp"

namespace zarn4::common::skeld {
namespace {

namespace crypto = platform::crypto;

// The flag asks for a pair that also carries a representative. Ephemeral keys need one because
// they travel in that form; identity keys do without.
Keypair mustKeypair(bool elligator) {
  auto kp = NewKeypair(elligator);
  EXPECT_TRUE(kp.has_value());
  return *kp;
}

PublicKey decode(const Representative& r) {
  PublicKey pub;
  internal::x25519ell2::RepresentativeToPublicKey(pub.bytes, r.bytes);
  return pub;
}

// A bridge identity, the two ephemeral pairs, and the keys each side sees of the other, as
// the handshake carries them: through representatives.
struct Exchange {
  // Key pairs are generated anew for each Exchange, while the node ID is fixed. Copying an
  // Exchange keeps its keys, which is how the tests below change a single input.
  Keypair identity = mustKeypair(false);
  NodeID id = *NodeIDFromHex("000102030405060708090a0b0c0d0e0f10111213");
  Keypair client = mustKeypair(true);
  Keypair server = mustKeypair(true);

  // The client uses its own private key but just the public half of the identity; the server side
  // needs the whole identity pair.
  HandshakeResult clientSide() const {
    return ClientHandshake(client, decode(*server.representative()), identity.publicKey(), id);
  }
  HandshakeResult serverSide() const {
    return ServerHandshake(decode(*client.representative()), server, identity, id);
  }
};

TEST(Skeld, ClientAndServerAgree) {
  // Repeated because the keys are random, so that agreement does not rest on one lucky pair.
  for (int i = 0; i < 20; ++i) {
    Exchange ex;
    const HandshakeResult c = ex.clientSide();
    const HandshakeResult s = ex.serverSide();
    EXPECT_TRUE(c.ok);
    EXPECT_TRUE(s.ok);
    EXPECT_EQ(c.keySeed, s.keySeed);
    EXPECT_EQ(c.auth, s.auth);
    // The two outputs come from separate HMACs and must not coincide, since auth is sent to the
    // peer while keySeed stays secret.
    EXPECT_NE(c.keySeed, c.auth);
  }
}

TEST(Skeld, EveryInputChangesBothOutputs) {
  Exchange ex;
  const HandshakeResult base = ex.serverSide();
  auto expectBothDiffer = [&](const HandshakeResult& r, const char* what) {
    EXPECT_NE(r.keySeed, base.keySeed) << what;
    EXPECT_NE(r.auth, base.auth) << what;
  };
  // Covers both ends of the 20-byte ID: bit 0 is mask 0x01 of byte 0, bit 7 is mask 0x80 of byte
  // 0, and bit 159 is mask 0x80 of byte 19.
  for (int bit : {0, 7, 159}) {
    Exchange other = ex;
    other.id.bytes[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
    expectBothDiffer(other.serverSide(), "node ID bit");
  }
  // A server that does not hold the identity the client expects cannot produce its Auth.
  Exchange impostor = ex;
  impostor.identity = mustKeypair(false);
  const HandshakeResult fake = impostor.serverSide();
  const HandshakeResult client = ex.clientSide();
  EXPECT_NE(fake.auth, client.auth);
  EXPECT_NE(fake.keySeed, client.keySeed);

  Exchange otherClient = ex;
  otherClient.client = mustKeypair(true);
  expectBothDiffer(otherClient.serverSide(), "client key");
}

// The transcript layout, assembled independently: B twice, the node ID after the protocol
// label, the role label last. Peers compute exactly these bytes.
TEST(Skeld, TranscriptLayout) {
  Exchange ex;
  const PublicKey x = ex.client.publicKey();
  const PublicKey y = decode(*ex.server.representative());
  const PublicKey& b = ex.identity.publicKey();
  crypto::Key32 e1, e2;
  // The client's two shared secrets: its ephemeral key with the server's ephemeral key, then with
  // the identity key. Their order in the secret input matters.
  ASSERT_TRUE(crypto::x25519(e1, ex.client.privateKey().bytes, y.bytes));
  ASSERT_TRUE(crypto::x25519(e2, ex.client.privateKey().bytes, b.bytes));

  base::ByteWriter suffix;
  suffix.bytes(b.span()).bytes(b.span()).bytes(x.span()).bytes(y.span());
  suffix.text(labels::kProtocol).bytes(ex.id.span());
  // Four 32-byte keys make 128, the protocol label 24 and the node ID 20. The two shared secrets
  // add 64, giving 236 for the secret input.
  ASSERT_EQ(suffix.size(), 172u);
  base::ByteWriter secret;
  secret.bytes(e1).bytes(e2).bytes(suffix.data());
  ASSERT_EQ(secret.size(), 236u);
  const auto verify = crypto::hmacSha256(base::asBytes(labels::kVerify), secret.data());
  base::ByteWriter authInput;
  // 32 bytes of verify, the 172-byte suffix and a 6-byte role label make 210.
  authInput.bytes(verify).bytes(suffix.data()).text(labels::kServerRole);
  ASSERT_EQ(authInput.size(), 210u);

  // Checking the client alone is enough here, as ClientAndServerAgree ties the server to the same
  // outputs.
  const HandshakeResult r = ex.clientSide();
  EXPECT_EQ(r.keySeed, crypto::hmacSha256(base::asBytes(labels::kSeedKey), secret.data()));
  EXPECT_EQ(r.auth, crypto::hmacSha256(base::asBytes(labels::kMac), authInput.data()));
}

TEST(Skeld, LowOrderPeerKeyIsNotOk) {
  Exchange ex;
  PublicKey zero;  // all zero bytes
  PublicKey one;
  one.bytes[0] = 1;  // another point of small order
  // X25519 clamps the scalar to a multiple of 8, which sends points of small order to the all-zero
  // result; ok reports that.
  for (const PublicKey& bad : {zero, one}) {
    const HandshakeResult s = ServerHandshake(bad, ex.server, ex.identity, ex.id);
    const HandshakeResult c = ClientHandshake(ex.client, bad, ex.identity.publicKey(), ex.id);
    EXPECT_FALSE(s.ok);
    EXPECT_FALSE(c.ok);
    // The outputs are still computed in full, so the failure costs the same.
    EXPECT_FALSE(crypto::ctIsZero(s.keySeed));
    EXPECT_FALSE(crypto::ctIsZero(c.auth));
  }
  // Only one of the two results zero is enough to fail.
  const HandshakeResult c = ClientHandshake(ex.client, ex.server.publicKey(), zero, ex.id);
  EXPECT_FALSE(c.ok);
}

TEST(Skeld, HexDecoding) {
  const std::string hex40 = "000102030405060708090a0b0c0d0e0f10111213";
  // Lengths in the errors count decoded bytes, not digits: 38 digits report 19. Upper-case input
  // is accepted, and Hex() writes lower case.
  struct Case {
    std::string text;
    std::string error;  // empty: success
  } const nodeIds[] = {
      {hex40, ""},
      {"000102030405060708090A0B0C0D0E0F10111213", ""},
      {hex40.substr(2), "skeld: Invalid NodeID length: 19"},
      {hex40 + "14", "skeld: Invalid NodeID length: 21"},
      {"", "skeld: Invalid NodeID length: 0"},
  };
  for (const auto& c : nodeIds) {
    auto r = NodeIDFromHex(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(r->Hex(), hex40);
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().text(), c.error);
    }
  }

  const std::string key64 = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
  auto pub = PublicKeyFromHex(key64);
  ASSERT_TRUE(pub.has_value());
  EXPECT_EQ(pub->Hex(), key64);
  EXPECT_EQ(PublicKeyFromHex(key64 + "00").error().text(),
            "skeld: Invalid Curve25519 public key length: 33");
  // An odd digit count and a non-hex digit fail in the decoder, before the length is looked at, so
  // the error starts with "hex: ".
  for (const std::string& bad : {key64.substr(1), key64.substr(0, 62) + "zz"}) {
    auto r = PublicKeyFromHex(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().text().starts_with("hex: ")) << r.error().text();
  }

  // RFC 7748's first private key and its public key.
  auto kp = KeypairFromHex(key64);
  ASSERT_TRUE(kp.has_value());
  EXPECT_FALSE(kp->HasElligator());
  // A pair loaded from a private key alone has no representative, so callers must check for null
  // before decoding it.
  EXPECT_EQ(kp->representative(), nullptr);
  EXPECT_EQ(kp->privateKey().Hex(), key64);
  EXPECT_EQ(kp->publicKey().Hex(),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(KeypairFromHex(key64.substr(2)).error().text(),
            "skeld: Invalid Curve25519 private key length: 31");
  EXPECT_TRUE(KeypairFromHex(key64 + "0").error().text().starts_with("hex: "));
}

TEST(Skeld, NewKeypairShapes) {
  for (int i = 0; i < 50; ++i) {
    for (bool elligator : {false, true}) {
      const Keypair kp = mustKeypair(elligator);
      const auto& priv = kp.privateKey().bytes;
      // The stored private key is already clamped: low three bits clear, bit 255 clear and bit 254
      // set.
      EXPECT_EQ(priv[0] & 7, 0);
      EXPECT_EQ(priv[31] & 0xc0, 0x40);
      EXPECT_EQ(kp.HasElligator(), elligator);
      crypto::Key32 plain;
      crypto::x25519Base(plain, priv);
      if (!elligator) {
        EXPECT_EQ(kp.publicKey().bytes, plain);
        continue;
      }
      EXPECT_EQ(decode(*kp.representative()), kp.publicKey());
      // The dirty public key may differ from the plain one, but not in any shared secret.
      const Keypair peer = mustKeypair(false);
      crypto::Key32 s1, s2;
      // The two public keys may differ by a point of small order. The peer's clamped scalar is a
      // multiple of 8, which cancels that part, so both give the same secret.
      ASSERT_TRUE(crypto::x25519(s1, peer.privateKey().bytes, kp.publicKey().bytes));
      ASSERT_TRUE(crypto::x25519(s2, peer.privateKey().bytes, plain));
      EXPECT_EQ(s1, s2);
    }
  }
}

TEST(Skeld, KdfIsHkdfWithTheSkeldLabels) {
  KeySeed seed;
  crypto::randomBytes(seed);
  const base::Bytes okm = Kdf(seed, 144);
  ASSERT_EQ(okm.size(), 144u);
  EXPECT_EQ(Kdf(seed, 144), okm);
  EXPECT_EQ(okm, crypto::hkdfSha256(seed, base::asBytes(labels::kSeedKey),
                                    base::asBytes(labels::kExpand), 144));
  const base::Bytes shorter = Kdf(seed, 72);
  // HKDF does not mix the requested length into its output, so a shorter request is a prefix of a
  // longer one.
  EXPECT_TRUE(std::equal(shorter.begin(), shorter.end(), okm.begin()));
  seed[0] ^= 1;
  EXPECT_NE(Kdf(seed, 144), okm);
}

}  // namespace
}  // namespace zarn4::common::skeld
