/*
 * Checks a 1536-bit Diffie-Hellman exchange against two outside sources, a text file of the prime
 * and OpenSSL's bignum arithmetic, so that a mistake cannot hide by agreeing with itself. Numbers
 * are big-endian Blocks of Size bytes, made from small integers, a seeded generator or byte-wise
 * subtraction. The main path turns random bytes into a key with generateKey, carries the wire form
 * to a peer's PublicKey with SetBytes, and compares what Handshake gives both sides. The remaining
 * tests cover the edges: refused lengths, a failing random source, and peer values such as 0, p
 * and p + 1.
 */
#include "zarn4/common/uniformdh/uniformdh.hpp"

#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <openssl/bn.h>

namespace zarn4::common::uniformdh {
namespace {

std::string hexOf(base::ByteSpan b) {
  // The digits are upper case because the result is compared as text with the vector file.
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

Block blockOf(std::uint64_t v) {
  Block b{};
  // The low byte of v lands at the highest index: 0x1234 puts 0x34 in b[191] and 0x12 in b[190],
  // and bytes 0 to 183 stay zero.
  for (int i = 0; i < 8; ++i) b[Size - 1 - i] = static_cast<std::uint8_t>(v >> (8 * i));
  return b;
}

Block randomBlock(std::mt19937_64& rng) {
  Block b;
  for (auto& c : b) c = static_cast<std::uint8_t>(rng());
  return b;
}

// Independent arithmetic: OpenSSL's plain modexp over its own copy of the prime.
Block referencePow(const Block& base, const Block& exp) {
  // With a null argument OpenSSL allocates the number, so p belongs to this function and is freed
  // below like the others.
  BIGNUM* p = BN_get_rfc3526_prime_1536(nullptr);
  BIGNUM* b = BN_bin2bn(base.data(), Size, nullptr);
  BIGNUM* e = BN_bin2bn(exp.data(), Size, nullptr);
  BIGNUM* r = BN_new();
  BN_CTX* ctx = BN_CTX_new();
  EXPECT_TRUE(BN_mod_exp(r, b, e, p, ctx));
  Block out;
  // The padded form writes leading zeros up to Size and returns -1 if the number does not fit;
  // plain BN_bn2bin would shorten small results.
  EXPECT_EQ(BN_bn2binpad(r, out.data(), Size), static_cast<int>(Size));
  BN_CTX_free(ctx);
  BN_free(r);
  BN_free(e);
  BN_free(b);
  BN_free(p);
  return out;
}

Block minus(const Block& a, const Block& b) {  // a - b, a >= b
  Block r{};
  int borrow = 0;
  for (int i = Size - 1; i >= 0; --i) {
    // v lies between -256 and 255, so adding 256 on a borrow brings it back into a byte. For
    // 0x0100 - 0x0001 the last byte gives -1, stored as 255 with a borrow, and the next gives 1 -
    // 0 - 1 = 0.
    int v = a[i] - b[i] - borrow;
    borrow = v < 0;
    r[i] = static_cast<std::uint8_t>(v + (borrow ? 256 : 0));
  }
  return r;
}

TEST(UniformDhTest, ModulusMatchesPublishedText) {
  std::ifstream in(PROJECT_SOURCE_DIR "/../shared/vectors/rfc3526_modp1536.txt");
  ASSERT_TRUE(in) << "vector file missing";
  std::string line, hex;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] != '#') hex += line;
  }
  // 384 hex digits are 192 bytes.
  ASSERT_EQ(hex.size(), 384u);
  EXPECT_EQ(hexOf(modulus()), hex);

  BIGNUM* p = BN_get_rfc3526_prime_1536(nullptr);
  Block ossl;
  ASSERT_EQ(BN_bn2binpad(p, ossl.data(), Size), static_cast<int>(Size));
  BN_free(p);
  EXPECT_EQ(modulus(), ossl);
}

TEST(UniformDhTest, ParityOfRandomBytesPicksTheWireForm) {
  // x = 6: X = 64. Odd input 7 gives the same exponent and sends p - 64.
  auto even = generateKey(blockOf(6));
  auto odd = generateKey(blockOf(7));
  ASSERT_TRUE(even && odd);
  EXPECT_EQ(even->exponent(), blockOf(6));
  EXPECT_EQ(odd->exponent(), blockOf(6));
  EXPECT_EQ(even->publicNumber(), blockOf(64));
  EXPECT_EQ(odd->publicNumber(), blockOf(64));
  EXPECT_EQ(even->wire(), blockOf(64));
  EXPECT_EQ(odd->wire(), minus(modulus(), blockOf(64)));
}

TEST(UniformDhTest, AllParityCombinationsAgreeWithReference) {
  std::mt19937_64 rng(20240611);
  for (int a = 0; a < 2; ++a) {
    for (int b = 0; b < 2; ++b) {
      Block ra = randomBlock(rng), rb = randomBlock(rng);
      // Clearing the low bit and then setting it to a forces the parity: 0x35 becomes 0x34 for a =
      // 0 and stays 0x35 for a = 1.
      ra.back() = static_cast<std::uint8_t>((ra.back() & 0xfe) | a);
      rb.back() = static_cast<std::uint8_t>((rb.back() & 0xfe) | b);
      auto ka = generateKey(ra);
      auto kb = generateKey(rb);
      ASSERT_TRUE(ka && kb);

      PublicKey pa, pb;
      // The keys travel in their wire form, so an odd input really hands the peer p - X instead of
      // X.
      ASSERT_TRUE(pa.SetBytes(*ka->Bytes()));
      ASSERT_TRUE(pb.SetBytes(*kb->Bytes()));
      auto sa = Handshake(*ka, pb);
      auto sb = Handshake(*kb, pa);
      ASSERT_TRUE(sa && sb);
      // p - X is -X modulo p, and both exponents are even once their low bit is cleared, so either
      // form raised to them gives the same secret.
      EXPECT_EQ(*sa, *sb) << "parities " << a << b;

      Block xa = ra;
      xa.back() &= 0xfe;
      Block two = blockOf(2);
      EXPECT_EQ(ka->publicNumber(), referencePow(two, xa));
      Block xb = rb;
      xb.back() &= 0xfe;
      EXPECT_EQ(*sa, referencePow(referencePow(two, xb), xa));
    }
  }
}

TEST(UniformDhTest, LeadingZerosKeepTheFullLength) {
  // x = 0 gives X = 1: 191 zero bytes, then 1.
  auto k = generateKey(Block{});
  ASSERT_TRUE(k);
  auto wire = k->Bytes();
  ASSERT_TRUE(wire);
  ASSERT_EQ(wire->size(), Size);
  Block one = blockOf(1);
  EXPECT_TRUE(std::equal(wire->begin(), wire->end(), one.begin()));

  // Peer values are used as sent, not reduced or checked: p + 1 behaves as 1, 0 as 0.
  auto mine = generateKey(blockOf(0x1234));
  ASSERT_TRUE(mine);
  // The third row subtracts zero and so sends p itself, which reduces to 0 just like the row
  // before it.
  struct Case {
    Block peer;
    Block secret;
  } cases[] = {
      {blockOf(1), blockOf(1)},
      {Block{}, Block{}},
      {minus(modulus(), Block{}), Block{}},
  };
  Block pPlusOne = modulus();
  // Adds one with carry inside the loop condition: a byte that wraps from 0xff to 0 moves on to
  // the next higher one, and the first nonzero result stops the loop.
  for (int i = Size - 1; i >= 0 && ++pPlusOne[i] == 0; --i) {}
  for (const auto& c : cases) {
    PublicKey peer;
    ASSERT_TRUE(peer.SetBytes(c.peer));
    auto s = Handshake(*mine, peer);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, c.secret);
  }
  PublicKey peer;
  ASSERT_TRUE(peer.SetBytes(pPlusOne));
  EXPECT_EQ(*Handshake(*mine, peer), blockOf(1));
}

TEST(UniformDhTest, SetBytesRefusesOtherLengthsAndKeepsTheKey) {
  PublicKey key;
  auto unset = key.Bytes();
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().text(), "public key is not initialized");

  ASSERT_TRUE(key.SetBytes(blockOf(5)));
  // The lengths are empty and one byte either side of 192; the 0xab filler would show up in the
  // final comparison if a refused call had overwritten the key.
  for (std::size_t n : {0u, 191u, 193u}) {
    base::Bytes raw(n, 0xab);
    auto st = key.SetBytes(raw);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "public key length " + std::to_string(n) + " is not 192");
  }
  auto kept = key.Bytes();
  ASSERT_TRUE(kept);
  Block five = blockOf(5);
  EXPECT_TRUE(std::equal(kept->begin(), kept->end(), five.begin()));
}

TEST(UniformDhTest, RandomSourceErrorsPassThrough) {
  auto failing = [](base::MutByteSpan) -> base::Status {
    return base::fail(base::Error::unexpectedEof());
  };
  auto k = GenerateKey(failing);
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().kind(), base::ErrorKind::unexpected_eof);

  std::size_t asked = 0;
  auto counting = [&](base::MutByteSpan b) -> base::Status {
    asked = b.size();
    std::fill(b.begin(), b.end(), 0x11);
    return {};
  };
  ASSERT_TRUE(GenerateKey(counting));
  EXPECT_EQ(asked, Size);

  auto bad = generateKey(base::Bytes(191, 0));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid private key size 191");
}

TEST(UniformDhTest, PrependZeroBytes) {
  // Left uninitialised, so the two leading zeros expected below must have been written by the
  // call.
  std::uint8_t dst[4];
  const std::uint8_t src[2] = {7, 9};
  ASSERT_TRUE(prependZeroBytes(dst, src));
  EXPECT_EQ(std::vector<std::uint8_t>(dst, dst + 4), (std::vector<std::uint8_t>{0, 0, 7, 9}));
  // The error text carries the room left over: 4 - 6 = -2.
  const std::uint8_t big[6] = {};
  auto st = prependZeroBytes(dst, big);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "src length is greater than destination: -2");
}

}  // namespace
}  // namespace zarn4::common::uniformdh
