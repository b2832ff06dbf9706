#pragma once
// Constant-time arithmetic in GF(2^255 - 19), five 51-bit limbs. No operation branches on or
// indexes by the values it handles; `Choice` values are 0 or 1 and only ever feed masks.
// Invariant between operations: every limb is below 2^52, which keeps the 128-bit products of
// mul/sq and the bias of sub well inside their ranges.

#include <array>
#include <cstdint>

namespace zarn4::internal::x25519ell2::detail {

using Choice = std::uint64_t;
using u128 = unsigned __int128;

inline constexpr std::uint64_t kMask51 = (std::uint64_t{1} << 51) - 1;

struct Fe {
  std::uint64_t v[5];
};

// Hides the mask from the optimiser so that it cannot turn a select back into a branch.
inline std::uint64_t maskOf(Choice c) {
  std::uint64_t m = 0 - (c & 1);
  asm("" : "+r"(m));
  return m;
}

// Little-endian bytes; bit 255 is ignored and values up to 2^255 - 1 are accepted.
constexpr Fe feFromBytes(const std::array<std::uint8_t, 32>& s) {
  auto load64 = [&](int at) {
    std::uint64_t x = 0;
    for (int i = 7; i >= 0; --i) x = (x << 8) | s[at + i];
    return x;
  };
  return Fe{{load64(0) & kMask51, (load64(6) >> 3) & kMask51, (load64(12) >> 6) & kMask51,
             (load64(19) >> 1) & kMask51, (load64(24) >> 12) & kMask51}};
}

constexpr void carry(std::uint64_t (&t)[5]) {
  t[1] += t[0] >> 51;
  t[0] &= kMask51;
  t[2] += t[1] >> 51;
  t[1] &= kMask51;
  t[3] += t[2] >> 51;
  t[2] &= kMask51;
  t[4] += t[3] >> 51;
  t[3] &= kMask51;
  t[0] += 19 * (t[4] >> 51);
  t[4] &= kMask51;
}

// The canonical encoding (fully reduced below p).
constexpr std::array<std::uint8_t, 32> feToBytes(const Fe& f) {
  std::uint64_t t[5] = {f.v[0], f.v[1], f.v[2], f.v[3], f.v[4]};
  carry(t);
  carry(t);
  // Now t < 2^255. Adding 19 overflows past 2^255 exactly when t >= p; the offset of 2^255
  // below keeps every limb non-negative while the surplus 19 is taken off again.
  t[0] += 19;
  carry(t);
  t[0] += (std::uint64_t{1} << 51) - 19;
  for (int i = 1; i < 5; ++i) t[i] += (std::uint64_t{1} << 51) - 1;
  for (int i = 0; i < 4; ++i) {
    t[i + 1] += t[i] >> 51;
    t[i] &= kMask51;
  }
  t[4] &= kMask51;
  std::uint64_t w[4] = {t[0] | (t[1] << 51), (t[1] >> 13) | (t[2] << 38),
                        (t[2] >> 26) | (t[3] << 25), (t[3] >> 39) | (t[4] << 12)};
  std::array<std::uint8_t, 32> out{};
  for (int i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(w[i / 8] >> (8 * (i % 8)));
  return out;
}

constexpr Fe feFromHex(const char (&h)[65]) {
  auto nib = [](char c) -> std::uint8_t {
    return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  };
  std::array<std::uint8_t, 32> b{};
  for (int i = 0; i < 32; ++i) b[i] = static_cast<std::uint8_t>(nib(h[2 * i]) << 4 | nib(h[2 * i + 1]));
  return feFromBytes(b);
}

constexpr Fe feSmall(std::uint64_t x) { return Fe{{x, 0, 0, 0, 0}}; }

inline Fe add(const Fe& a, const Fe& b) {
  std::uint64_t t[5];
  for (int i = 0; i < 5; ++i) t[i] = a.v[i] + b.v[i];
  carry(t);
  return Fe{{t[0], t[1], t[2], t[3], t[4]}};
}

// a - b + 4p, so no limb underflows for limbs below 2^52.
inline Fe sub(const Fe& a, const Fe& b) {
  constexpr std::uint64_t k0 = 4 * ((std::uint64_t{1} << 51) - 19);
  constexpr std::uint64_t k = 4 * ((std::uint64_t{1} << 51) - 1);
  std::uint64_t t[5] = {a.v[0] + k0 - b.v[0], a.v[1] + k - b.v[1], a.v[2] + k - b.v[2],
                        a.v[3] + k - b.v[3], a.v[4] + k - b.v[4]};
  carry(t);
  return Fe{{t[0], t[1], t[2], t[3], t[4]}};
}

inline Fe neg(const Fe& a) { return sub(Fe{{0, 0, 0, 0, 0}}, a); }

inline Fe reduceWide(u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
  Fe o;
  r1 += static_cast<std::uint64_t>(r0 >> 51);
  o.v[0] = static_cast<std::uint64_t>(r0) & kMask51;
  r2 += static_cast<std::uint64_t>(r1 >> 51);
  o.v[1] = static_cast<std::uint64_t>(r1) & kMask51;
  r3 += static_cast<std::uint64_t>(r2 >> 51);
  o.v[2] = static_cast<std::uint64_t>(r2) & kMask51;
  r4 += static_cast<std::uint64_t>(r3 >> 51);
  o.v[3] = static_cast<std::uint64_t>(r3) & kMask51;
  std::uint64_t c = static_cast<std::uint64_t>(r4 >> 51);
  o.v[4] = static_cast<std::uint64_t>(r4) & kMask51;
  o.v[0] += c * 19;
  o.v[1] += o.v[0] >> 51;
  o.v[0] &= kMask51;
  return o;
}

inline Fe mul(const Fe& a, const Fe& b) {
  const std::uint64_t b1 = 19 * b.v[1], b2 = 19 * b.v[2], b3 = 19 * b.v[3], b4 = 19 * b.v[4];
  auto m = [](std::uint64_t x, std::uint64_t y) { return static_cast<u128>(x) * y; };
  const auto* x = a.v;
  const auto* y = b.v;
  return reduceWide(m(x[0], y[0]) + m(x[1], b4) + m(x[2], b3) + m(x[3], b2) + m(x[4], b1),
                    m(x[0], y[1]) + m(x[1], y[0]) + m(x[2], b4) + m(x[3], b3) + m(x[4], b2),
                    m(x[0], y[2]) + m(x[1], y[1]) + m(x[2], y[0]) + m(x[3], b4) + m(x[4], b3),
                    m(x[0], y[3]) + m(x[1], y[2]) + m(x[2], y[1]) + m(x[3], y[0]) + m(x[4], b4),
                    m(x[0], y[4]) + m(x[1], y[3]) + m(x[2], y[2]) + m(x[3], y[1]) + m(x[4], y[0]));
}

inline Fe sq(const Fe& a) {
  const std::uint64_t* x = a.v;
  const std::uint64_t d0 = 2 * x[0], d1 = 2 * x[1];
  const std::uint64_t x1_38 = 38 * x[1], x2_38 = 38 * x[2], x3_38 = 38 * x[3];
  const std::uint64_t x3_19 = 19 * x[3], x4_19 = 19 * x[4];
  auto m = [](std::uint64_t p, std::uint64_t q) { return static_cast<u128>(p) * q; };
  return reduceWide(m(x[0], x[0]) + m(x1_38, x[4]) + m(x2_38, x[3]),
                    m(d0, x[1]) + m(x2_38, x[4]) + m(x3_19, x[3]),
                    m(d0, x[2]) + m(x[1], x[1]) + m(x3_38, x[4]),
                    m(d0, x[3]) + m(d1, x[2]) + m(x4_19, x[4]),
                    m(d0, x[4]) + m(d1, x[3]) + m(x[2], x[2]));
}

inline Fe sqn(Fe a, int n) {
  for (int i = 0; i < n; ++i) a = sq(a);
  return a;
}

// c ? a : b
inline Fe select(const Fe& a, const Fe& b, Choice c) {
  const std::uint64_t m = maskOf(c);
  Fe o;
  for (int i = 0; i < 5; ++i) o.v[i] = b.v[i] ^ (m & (a.v[i] ^ b.v[i]));
  return o;
}

// Low bit of the canonical encoding.
inline Choice isNegative(const Fe& a) { return feToBytes(a)[0] & 1; }

inline Choice isZero(const Fe& a) {
  const auto b = feToBytes(a);
  std::uint64_t acc = 0;
  for (auto x : b) acc |= x;
  return ((acc | (0 - acc)) >> 63) ^ 1;
}

inline Choice equal(const Fe& a, const Fe& b) { return isZero(sub(a, b)); }

inline Fe abs(const Fe& a) { return select(neg(a), a, isNegative(a)); }

// z^(2^250 - 1), and z^11 on the side: the shared head of the inversion and square-root chains.
inline Fe pow2_250_1(const Fe& z, Fe& z11) {
  Fe z2 = sq(z);
  Fe z9 = mul(sqn(z2, 2), z);
  z11 = mul(z9, z2);
  Fe e5 = mul(sq(z11), z9);           // 2^5 - 1
  Fe e10 = mul(sqn(e5, 5), e5);       // 2^10 - 1
  Fe e20 = mul(sqn(e10, 10), e10);    // 2^20 - 1
  Fe e40 = mul(sqn(e20, 20), e20);    // 2^40 - 1
  Fe e50 = mul(sqn(e40, 10), e10);    // 2^50 - 1
  Fe e100 = mul(sqn(e50, 50), e50);   // 2^100 - 1
  Fe e200 = mul(sqn(e100, 100), e100);  // 2^200 - 1
  return mul(sqn(e200, 50), e50);     // 2^250 - 1
}

// z^(p - 2) = 1/z, and 0 for 0.
inline Fe invert(const Fe& z) {
  Fe z11;
  Fe t = pow2_250_1(z, z11);
  return mul(sqn(t, 5), z11);
}

// z^((p - 5) / 8)
inline Fe pow22523(const Fe& z) {
  Fe z11;
  Fe t = pow2_250_1(z, z11);
  return mul(sqn(t, 2), z);
}

inline constexpr Fe kZero = feSmall(0);
inline constexpr Fe kOne = feSmall(1);
inline constexpr Fe kSqrtM1 =
    feFromHex("b0a00e4a271beec478e42fad0618432fa7d7fb3d99004d2b0bdfc14f8024832b");

struct SqrtRatio {
  Choice wasSquare;
  Fe r;
};

// For v != 0: when u/v is a square, wasSquare = 1 and r = sqrt(u/v); otherwise wasSquare = 0
// and r = sqrt(sqrt(-1) * u / v). r is always the non-negative root (even encoding).
// u = 0 gives (1, 0); v = 0 with u != 0 gives (0, 0). One exponentiation, whatever the answer.
inline SqrtRatio sqrtRatioM1(const Fe& u, const Fe& v) {
  const Fe v3 = mul(sq(v), v);
  const Fe v7 = mul(sq(v3), v);
  Fe r = mul(mul(u, v3), pow22523(mul(u, v7)));
  const Fe check = mul(v, sq(r));
  const Fe uNeg = neg(u);
  const Choice correct = equal(check, u);
  const Choice flipped = equal(check, uNeg);
  const Choice flippedI = equal(check, mul(uNeg, kSqrtM1));
  r = select(mul(r, kSqrtM1), r, flipped | flippedI);
  return SqrtRatio{correct | flipped, abs(r)};
}

}  // namespace zarn4::internal::x25519ell2::detail
