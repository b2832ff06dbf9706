/*
 * Produces Salsa20 keystream on AVX2 with one block per 32-bit lane, eight blocks per pass, and
 * XORs it onto data. Both keystream and xorStream go through run, where blocks computes the state
 * for eight consecutive counters and transpose regroups the lanes into contiguous block bytes. The
 * only shared state is the enabled flag, set during static initialisation. Callers must see
 * available() return true first: the other entry points use AVX2 without checking, and abort on
 * builds for other CPUs.
 */
#include "platform/crypto/salsa20x8.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace platform::crypto::salsa20x8 {

#if defined(__x86_64__)
namespace {

// Enables AVX2 for the marked functions alone, so the rest of the file still runs on CPUs without
// it.
#define SALSA_AVX2 __attribute__((target("avx2")))

// Runs among the static constructors, which may precede the compiler's own CPU detection.
bool cpuHasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}

// Atomic because a test may flip it while other threads read it; it guards no other data, so
// relaxed loads are enough.
std::atomic<bool> enabled{cpuHasAvx2()};

std::uint32_t le32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;  // x86 is little-endian, as Salsa20's words are
}

// AVX2 has no 32-bit rotate, so two shifts make one: for R = 7 the top 7 bits come back through
// the right shift by 25.
template <int R>
SALSA_AVX2 inline __m256i rotl(__m256i x) {
  return _mm256_or_si256(_mm256_slli_epi32(x, R), _mm256_srli_epi32(x, 32 - R));
}

// The order is fixed: each line after the first uses the word updated just before it.
SALSA_AVX2 inline void quarter(__m256i& a, __m256i& b, __m256i& c, __m256i& d) {
  b = _mm256_xor_si256(b, rotl<7>(_mm256_add_epi32(a, d)));
  c = _mm256_xor_si256(c, rotl<9>(_mm256_add_epi32(b, a)));
  d = _mm256_xor_si256(d, rotl<13>(_mm256_add_epi32(c, b)));
  a = _mm256_xor_si256(a, rotl<18>(_mm256_add_epi32(d, c)));
}

// Lane j of x[i] ends as word i of block ctr + j.
SALSA_AVX2 inline void blocks(__m256i x[16], const std::uint8_t key[32], const std::uint8_t nonce[8],
                              std::uint64_t ctr) {
  // Constants sit on the diagonal (words 0, 5, 10, 15), with the key in words 1-4 and 11-14. Words
  // 8 and 9 are placeholders for the block counter, which differs per lane and is filled in below.
  std::uint32_t w[16] = {0x61707865,      le32(key),      le32(key + 4),  le32(key + 8),
                         le32(key + 12),  0x3320646e,     le32(nonce),    le32(nonce + 4),
                         0,               0,              0x79622d32,     le32(key + 16),
                         le32(key + 20),  le32(key + 24), le32(key + 28), 0x6b206574};
  alignas(32) std::uint32_t lo[8], hi[8];
  for (int j = 0; j < 8; ++j) {
    // Adding in 64 bits before splitting carries into the high word per lane: from ctr 0xfffffffe,
    // lane 1 has low 0xffffffff and high 0, lane 2 has low 0 and high 1.
    const std::uint64_t c = ctr + static_cast<std::uint64_t>(j);
    lo[j] = static_cast<std::uint32_t>(c);
    hi[j] = static_cast<std::uint32_t>(c >> 32);
  }
  __m256i in[16];
  for (int i = 0; i < 16; ++i) in[i] = _mm256_set1_epi32(static_cast<int>(w[i]));
  in[8] = _mm256_load_si256(reinterpret_cast<const __m256i*>(lo));
  in[9] = _mm256_load_si256(reinterpret_cast<const __m256i*>(hi));
  for (int i = 0; i < 16; ++i) x[i] = in[i];
  // Ten double rounds make the 20 rounds: the first four calls mix the columns of the 4x4 state,
  // the last four its rows.
  for (int r = 0; r < 10; ++r) {
    quarter(x[0], x[4], x[8], x[12]);
    quarter(x[5], x[9], x[13], x[1]);
    quarter(x[10], x[14], x[2], x[6]);
    quarter(x[15], x[3], x[7], x[11]);
    quarter(x[0], x[1], x[2], x[3]);
    quarter(x[5], x[6], x[7], x[4]);
    quarter(x[10], x[11], x[8], x[9]);
    quarter(x[15], x[12], x[13], x[14]);
  }
  // Adding the input back makes the block one-way; the rounds alone could be run backwards to the
  // key.
  for (int i = 0; i < 16; ++i) x[i] = _mm256_add_epi32(x[i], in[i]);
}

// Words a[0..8) (lane j: block j) to one vector per block: out[j] holds the eight words of
// block j.
SALSA_AVX2 inline void transpose(const __m256i* a, __m256i out[8]) {
  // Unpacks work within 128-bit halves, so u0 ends with words 0-3 of block 0 below those of block
  // 4, and u4 with words 4-7 of the same blocks. The permutes then join low halves (0x20) into
  // block 0 and high halves (0x31) into block 4.
  const __m256i t0 = _mm256_unpacklo_epi32(a[0], a[1]), t1 = _mm256_unpackhi_epi32(a[0], a[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(a[2], a[3]), t3 = _mm256_unpackhi_epi32(a[2], a[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(a[4], a[5]), t5 = _mm256_unpackhi_epi32(a[4], a[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(a[6], a[7]), t7 = _mm256_unpackhi_epi32(a[6], a[7]);
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
  out[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  out[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  out[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  out[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  out[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  out[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  out[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  out[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// out = in ^ keystream for len <= kChunk bytes, or the whole chunk of keystream when in is null.
SALSA_AVX2 void run(std::uint8_t* out, const std::uint8_t* in, std::size_t len, const std::uint8_t key[32],
                    const std::uint8_t nonce[8], std::uint64_t ctr) {
  __m256i x[16];
  blocks(x, key, nonce, ctr);
  // A 64-byte block spans two vectors: words 0-7, then 8-15. The second half of block 3 thus lands
  // at 64 * 3 + 32 = 224.
  for (int half = 0; half < 2; ++half) {
    __m256i b[8];
    transpose(x + 8 * half, b);
    for (int j = 0; j < 8; ++j) {
      const std::size_t at = static_cast<std::size_t>(64 * j + 32 * half);
      if (!in) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + at), b[j]);
      } else if (at + 32 <= len) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + at));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + at), _mm256_xor_si256(v, b[j]));
      } else if (at < len) {
        // Spilling the vector keeps reads and writes inside len: with len = 100, the piece at 96
        // handles 4 bytes and later pieces are skipped.
        alignas(32) std::uint8_t ks[32];
        _mm256_store_si256(reinterpret_cast<__m256i*>(ks), b[j]);
        for (std::size_t i = 0; at + i < len; ++i) out[at + i] = in[at + i] ^ ks[i];
        _mm256_store_si256(reinterpret_cast<__m256i*>(ks), _mm256_setzero_si256());
      }
    }
  }
}

SALSA_AVX2 void xorBytesAvx2(std::uint8_t* out, const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_xor_si256(va, vb));
  }
  for (; i < n; ++i) out[i] = a[i] ^ b[i];
}

}  // namespace

bool available() { return enabled.load(std::memory_order_relaxed); }

// The CPU check stays in force, so a test cannot switch on instructions the machine lacks.
void setEnabledForTest(bool on) { enabled = on && cpuHasAvx2(); }

void keystream(std::uint8_t out[kChunk], const std::uint8_t key[32], const std::uint8_t nonce[8],
               std::uint64_t ctr) {
  run(out, nullptr, kChunk, key, nonce, ctr);
}

void xorStream(std::uint8_t* out, const std::uint8_t* in, std::size_t n, const std::uint8_t key[32],
               const std::uint8_t nonce[8], std::uint64_t ctr) {
  // Each full chunk uses eight counters: n = 1000 takes 512 bytes at ctr and 488 at ctr + 8.
  for (std::size_t pos = 0; pos < n; pos += kChunk, ctr += 8) {
    run(out + pos, in + pos, std::min(kChunk, n - pos), key, nonce, ctr);
  }
}

void xorBytes(std::uint8_t* out, const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  xorBytesAvx2(out, a, b, n);
}

#else  // other CPUs keep the library's code: nothing here is ever called

bool available() { return false; }
void setEnabledForTest(bool) {}
void keystream(std::uint8_t*, const std::uint8_t*, const std::uint8_t*, std::uint64_t) { std::abort(); }
void xorStream(std::uint8_t*, const std::uint8_t*, std::size_t, const std::uint8_t*, const std::uint8_t*,
               std::uint64_t) {
  std::abort();
}
void xorBytes(std::uint8_t*, const std::uint8_t*, const std::uint8_t*, std::size_t) { std::abort(); }

#endif

}  // namespace platform::crypto::salsa20x8
