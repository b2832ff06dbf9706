#include "zarn4/internal/x25519ell2/x25519ell2.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"
#include "zarn4/internal/x25519ell2/field.hpp"

namespace zarn4::internal::x25519ell2 {
namespace {

namespace crypto = platform::crypto;
using namespace detail;

Bytes32 b32(std::string_view hex) {
  Bytes32 out{};
  auto b = platform::encoding::hexDecode(hex);
  EXPECT_TRUE(b && b->size() == 32) << hex;
  if (b && b->size() == 32) std::copy(b->begin(), b->end(), out.begin());
  return out;
}
std::string hex(const Bytes32& b) { return platform::encoding::hexEncode(b); }

Bytes32 randomKey() {
  Bytes32 k;
  crypto::randomBytes(k);
  return k;
}

// (p - 1) / 2 as little-endian bytes; representatives must not exceed it.
bool atMostHalfP(Bytes32 r) {
  r[31] &= 0x3f;
  const Bytes32 half = b32("f6ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff3f");
  for (int i = 31; i >= 0; --i) {
    if (r[i] != half[i]) return r[i] < half[i];
  }
  return true;
}

TEST(Field, CanonicalEncodingOfNonCanonicalInputs) {
  struct Case {
    const char* in;
    const char* out;
  } const cases[] = {
      // p -> 0, p + 1 -> 1, 2^255 - 1 -> 18, and bit 255 is ignored.
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "0000000000000000000000000000000000000000000000000000000000000000"},
      {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "0100000000000000000000000000000000000000000000000000000000000000"},
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "1200000000000000000000000000000000000000000000000000000000000000"},
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(feToBytes(feFromBytes(b32(c.in)))), c.out) << c.in;
  // Subtraction wraps correctly at the bottom: 0 - 1 = p - 1.
  EXPECT_EQ(hex(feToBytes(sub(kZero, kOne))),
            "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
}

TEST(Field, InverseAndSquareRootRatioOnRandomElements) {
  for (int i = 0; i < 200; ++i) {
    const Fe a = feFromBytes(randomKey());
    const Fe b = feFromBytes(randomKey());
    EXPECT_EQ(feToBytes(mul(a, invert(a))), feToBytes(kOne));
    EXPECT_EQ(feToBytes(sq(a)), feToBytes(mul(a, a)));

    // a²/b is a square with root ±a/sqrt(b)... checked through r²·b == a².
    const SqrtRatio s = sqrtRatioM1(sq(a), b);
    const Fe back = mul(sq(s.r), b);
    EXPECT_EQ(isNegative(s.r), 0u);
    if (s.wasSquare) {
      EXPECT_EQ(feToBytes(back), feToBytes(sq(a)));
    } else {
      EXPECT_EQ(feToBytes(back), feToBytes(mul(sq(a), kSqrtM1)));
    }
    // a² is always a square; sqrt(-1)·a² never is (p = 5 mod 8).
    EXPECT_EQ(sqrtRatioM1(sq(a), kOne).wasSquare, 1u);
    EXPECT_EQ(sqrtRatioM1(mul(sq(a), kSqrtM1), kOne).wasSquare, 0u);
  }
  EXPECT_EQ(sqrtRatioM1(kZero, kOne).wasSquare, 1u);
  EXPECT_EQ(sqrtRatioM1(kOne, kZero).wasSquare, 0u);
}

TEST(Decode, PublishedVectors) {
  std::ifstream in(PROJECT_SOURCE_DIR "/../shared/vectors/elligator2_curve25519.txt");
  ASSERT_TRUE(in) << "vectors file missing";
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string repr, pub;
    fields >> repr >> pub;
    Bytes32 r = b32(repr), out;
    RepresentativeToPublicKey(out, r);
    EXPECT_EQ(hex(out), pub) << repr;
    r[31] |= 0xc0;  // filler bits do not matter
    RepresentativeToPublicKey(out, r);
    EXPECT_EQ(hex(out), pub) << repr << " with filler bits";
    ++n;
  }
  EXPECT_EQ(n, 10);
}

// Independently computed dirty key pairs (one per low-order multiple 0..7, and keys without a
// representative): they pin the exact public key, not just one that agrees under X25519.
TEST(ScalarBaseMult, FixedKeyPairs) {
  struct Case {
    const char *key;
    std::uint8_t tweak;
    const char *pub, *repr;  // repr empty: no representative
  } const cases[] = {
#include "dirty_vectors.inc"
  };
  for (const auto& c : cases) {
    Bytes32 pub, repr;
    pub.fill(0xaa);
    repr.fill(0x55);
    const bool ok = ScalarBaseMult(pub, repr, b32(c.key), c.tweak);
    if (std::string_view(c.repr).empty()) {
      EXPECT_FALSE(ok) << c.key;
      Bytes32 untouched;
      untouched.fill(0xaa);
      EXPECT_EQ(pub, untouched);
      untouched.fill(0x55);
      EXPECT_EQ(repr, untouched);
      continue;
    }
    ASSERT_TRUE(ok) << c.key;
    EXPECT_EQ(hex(pub), c.pub) << c.key;
    EXPECT_EQ(hex(repr), c.repr) << c.key;
  }
}

TEST(ScalarBaseMult, RoundTripsForBothTweakBitsAndFillerBits) {
  int successes = 0;
  constexpr int kKeys = 2000;
  for (int i = 0; i < kKeys; ++i) {
    const Bytes32 key = randomKey();
    Bytes32 pub0, repr0, pub1, repr1, decoded;
    const bool ok0 = ScalarBaseMult(pub0, repr0, key, 0x00);
    const bool ok1 = ScalarBaseMult(pub1, repr1, key, 0xc1);
    ASSERT_EQ(ok0, ok1) << "whether a key has a representative cannot depend on the tweak";
    if (!ok0) continue;
    ++successes;
    EXPECT_EQ(pub0, pub1);
    EXPECT_NE(repr0, repr1);
    EXPECT_EQ(repr0[31] & 0xc0, 0);
    EXPECT_EQ(repr1[31] & 0xc0, 0xc0);
    EXPECT_TRUE(atMostHalfP(repr0));
    EXPECT_TRUE(atMostHalfP(repr1));
    RepresentativeToPublicKey(decoded, repr0);
    ASSERT_EQ(decoded, pub0) << hex(key);
    RepresentativeToPublicKey(decoded, repr1);
    ASSERT_EQ(decoded, pub0) << hex(key);
  }
  // About half of all keys have a representative (6 sigma is about 0.067 here).
  EXPECT_GT(successes, kKeys * 43 / 100);
  EXPECT_LT(successes, kKeys * 57 / 100);
}

TEST(ScalarBaseMult, DirtyKeysAgreeWithPlainX25519) {
  int seen = 0;  // bit c set once a key with low bits c was checked
  for (int i = 0; i < 400 && seen != 0xff; ++i) {
    Bytes32 key = randomKey();
    Bytes32 pub, repr;
    if (!ScalarBaseMult(pub, repr, key, key[1])) continue;
    const int c = key[0] & 7;
    seen |= 1 << c;
    crypto::Key32 plain;
    crypto::x25519Base(plain, key);
    if (c == 0) {
      EXPECT_EQ(pub, plain);
    } else {
      EXPECT_NE(pub, plain) << "low bits " << c;
    }
    crypto::Key32 peer = randomKey(), s1, s2;
    ASSERT_TRUE(crypto::x25519(s1, peer, pub));
    ASSERT_TRUE(crypto::x25519(s2, peer, plain));
    EXPECT_EQ(s1, s2) << "low bits " << c;
  }
  EXPECT_EQ(seen, 0xff);
}

// A biased encoder (top bits never set, the sign normalisation wrong, the filler constant)
// is visible in the frequency of single bits.
TEST(ScalarBaseMult, RepresentativeBitsLookUniform) {
  constexpr int kWanted = 4000;
  int count[256] = {};
  int got = 0;
  for (int i = 0; i < 4 * kWanted && got < kWanted; ++i) {
    Bytes32 key = randomKey();
    std::uint8_t tweak;
    crypto::randomBytes({&tweak, 1});
    Bytes32 pub, repr;
    if (!ScalarBaseMult(pub, repr, key, tweak)) continue;
    ++got;
    for (int bit = 0; bit < 256; ++bit) count[bit] += (repr[bit / 8] >> (bit % 8)) & 1;
  }
  ASSERT_EQ(got, kWanted);
  // One bit's standard deviation is 0.0079 of the count; 0.06 is beyond 7 sigma.
  for (int bit = 0; bit < 256; ++bit) {
    const double f = static_cast<double>(count[bit]) / kWanted;
    EXPECT_NEAR(f, 0.5, 0.06) << "bit " << bit;
  }
}

TEST(Decode, AnyInputGivesACurvePoint) {
  // Every decoded u lies on the curve, not on its twist: u³ + A·u² + u is a square.
  for (int i = 0; i < 200; ++i) {
    Bytes32 r = randomKey(), u;
    RepresentativeToPublicKey(u, r);
    const Fe x = feFromBytes(u);
    const Fe g = mul(x, add(mul(x, add(x, feSmall(486662))), kOne));
    EXPECT_EQ(sqrtRatioM1(g, kOne).wasSquare, 1u) << hex(r);
  }
}

}  // namespace
}  // namespace zarn4::internal::x25519ell2
