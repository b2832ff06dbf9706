#include "zarn4/internal/x25519ell2/x25519ell2.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/fatal.hpp"
#include "platform/crypto/crypto.hpp"
#include "zarn4/internal/x25519ell2/field.hpp"

namespace zarn4::internal::x25519ell2 {

using namespace detail;

namespace {

constexpr Fe kA = feSmall(486662);
constexpr Fe kMinusOne = feFromHex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
// d = -121665/121666 of edwards25519, and 2d.
constexpr Fe kD = feFromHex("a3785913ca4deb75abd841414d0a700098e879777940c78c73fe6f2bee6c0352");
constexpr Fe kD2 = feFromHex("59f1b226949bd6eb56b183829a14e00030d1f3eef2808e19e7fcdf56dcd90624");
// (x, y) of a point of order 8 on edwards25519.
constexpr Fe kLowOrderX =
    feFromHex("4ad145c54646a1de38e2e513703c195cbb4ade38329933e9284a3906a0b9d51f");
constexpr Fe kLowOrderY =
    feFromHex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05");


// out = 0; bit 1 of sel: out = b; bit 0: out = a; bit 2: out = -out. Applied once to each
// coordinate it yields c·L for c = 0..7 without a table lookup by the secret c.
Fe selectLowOrderPoint(const Fe& a, const Fe& b, std::uint8_t sel) {
  Fe out = kZero;
  out = select(b, out, (sel >> 1) & 1);
  out = select(a, out, sel & 1);
  return select(neg(out), out, (sel >> 2) & 1);
}

// The dirty public key as a projective Montgomery u = num / den.
void scalarBaseMultDirty(Fe& num, Fe& den, const Bytes32& key) {
  platform::crypto::Key32 s = key;
  s[0] &= 248;
  s[31] &= 127;
  s[31] |= 64;
  platform::crypto::Key32 compressed;
  // Reduction modulo the group order is implicit: (s mod l)·G = s·G.
  if (!platform::crypto::ed25519BaseNoClamp(compressed, s)) {
    base::fatal("internal/x25519ell2: failed to deserialize scalar: neutral point");
  }
  platform::crypto::wipe(s);

  // Decompress: x = ±sqrt((y² - 1) / (d·y² + 1)), the sign from the top bit.
  const Fe y = feFromBytes(compressed);
  const Fe yy = sq(y);
  const SqrtRatio xr = sqrtRatioM1(sub(yy, kOne), add(mul(kD, yy), kOne));
  if (!xr.wasSquare) {
    base::fatal("interal/x25519ell2: failed to create edwards point from x, y: not on the curve");
  }
  const Fe x = select(neg(xr.r), xr.r, static_cast<Choice>(compressed[31] >> 7));

  const std::uint8_t c = key[0];
  const Fe lx = selectLowOrderPoint(kLowOrderX, kSqrtM1, c);
  const Fe ly = selectLowOrderPoint(kLowOrderY, kOne, static_cast<std::uint8_t>(c + 2));

  // (x, y, 1, xy) + (lx, ly, 1, lx·ly) with the complete a = -1 extended addition. Only
  // Y3 = G·H and Z3 = F·G are needed, and u = (Z3 + Y3) / (Z3 - Y3) = (F + H) / (F - H).
  const Fe a = mul(sub(y, x), sub(ly, lx));
  const Fe b = mul(add(y, x), add(ly, lx));
  const Fe cc = mul(mul(kD2, mul(x, y)), mul(lx, ly));
  const Fe f = sub(feSmall(2), cc);
  const Fe h = add(b, a);
  num = add(f, h);
  den = sub(f, h);
}

}  // namespace

bool ScalarBaseMult(Bytes32& publicKey, Bytes32& representative, const Bytes32& privateKey,
                    std::uint8_t tweak) {
  Fe n, d;
  scalarBaseMultDirty(n, d, privateKey);

  // With u = n/d: 1 / (-2u(u + A)) = -d² / w, w = 2n(n + A·d). One square-root ratio of
  // -1 / (w·d²) answers whether a representative exists, gives its root (up to sign, which the
  // final normalisation removes) and, squared, the inverse of d for the public key.
  const Fe nPlusAd = add(n, mul(kA, d));
  const Fe w = mul(add(n, n), nPlusAd);
  const Fe dd = sq(d);
  const SqrtRatio s = sqrtRatioM1(kMinusOne, mul(w, dd));
  if (!s.wasSquare) return false;  // the only branch on secret-derived data: the outcome

  // r = t1 · sqrt(1/t3) = (n or n + A·d) · d · s.r, t1 chosen by the tweak's bit 0.
  const Fe t1 = select(nPlusAd, n, tweak & 1);
  Fe r = mul(mul(t1, d), s.r);
  // Keep r <= (p - 1) / 2: negate when 2r (mod p) is odd.
  r = select(neg(r), r, isNegative(add(r, r)));

  // 1/d = -s.r² · w · d.
  const Fe invD = neg(mul(mul(sq(s.r), w), d));
  publicKey = feToBytes(mul(n, invD));
  representative = feToBytes(r);
  representative[31] |= tweak & 0xc0;
  return true;
}

void RepresentativeToPublicKey(Bytes32& publicKey, const Bytes32& representative) {
  Bytes32 masked = representative;
  masked[31] &= 0x3f;
  const Fe r = feFromBytes(masked);

  // x1 = -A / D with D = 1 + 2r² (never zero: -1/2 is not a square). g(x1) is a square exactly
  // when e = g(x1)·D⁴ = -A·D·(A² - A²·D + D²) is, and one square-root ratio of 1 / (e·D²) gives
  // both that answer and 1/D, so the decoder costs one exponentiation.
  const Fe rr = sq(r);
  const Fe dn = add(kOne, add(rr, rr));
  const Fe aa = sq(kA);
  const Fe e = neg(mul(mul(kA, dn), add(sub(aa, mul(aa, dn)), sq(dn))));
  const SqrtRatio s = sqrtRatioM1(kOne, mul(e, sq(dn)));
  // Square: s.r² = 1/(e·D²), so 1/D = s.r²·e·D. Otherwise s.r² = sqrt(-1)/(e·D²) and the
  // same product carries an extra factor sqrt(-1), which -sqrt(-1) removes.
  const Fe invDScaled = mul(mul(sq(s.r), e), dn);
  const Fe invD = select(invDScaled, mul(invDScaled, neg(kSqrtM1)), s.wasSquare);
  const Fe x1 = neg(mul(kA, invD));
  const Fe x2 = sub(neg(x1), kA);
  publicKey = feToBytes(select(x1, x2, s.wasSquare));
}

}  // namespace zarn4::internal::x25519ell2
