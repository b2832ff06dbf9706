#pragma once
// Randomness for the obfuscating transports: the system's cryptographic source, and the
// derived operations (range, float, permutation) defined once over any source of 63-bit
// values, so that a seeded generator draws exactly the same results on client and bridge.

#include <cstdint>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace zarn4::common::csrand {

// Fills all of out with cryptographically strong bytes: a generator of the calling thread,
// keyed from the operating system's source, or for large requests that source itself. Fails
// only with the system source's error.
base::Status bytes(base::MutByteSpan out);

#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
// Fuzz builds only, where bytes() is a fixed stream: starts it again.
void restartFixedStream();
#endif

// A general-purpose generator over a 63-bit source. Not thread-safe unless the source is.
class Rand {
 public:
  virtual ~Rand() = default;

  // 0 <= v < 2^63.
  virtual std::uint64_t int63() = 0;
  // 0 <= v < 2^31: the top 31 bits of int63.
  std::int32_t int31() { return static_cast<std::int32_t>(int63() >> 32); }
  // Uniform in [0, n), 0 < n; a power of two masks, anything else rejects the biased tail.
  // n <= 0 stops the process.
  int intn(int n);
  // Uniform in [0, 1); a draw that rounds to 1.0 is drawn again.
  double float64();
  // Uniform in [min, max], both included; max < min stops the process.
  int intRange(int min, int max);
  // A permutation of 0..n-1 that consumes exactly n draws of intn.
  std::vector<int> perm(int n);
};

// The system generator, drawing from bytes(): safe from any thread. A failure of the system source
// stops the process, since the generator has no way to report it.
class SystemRand final : public Rand {
 public:
  std::uint64_t int63() override;
};

Rand& systemRand();

inline std::uint64_t int63() { return systemRand().int63(); }
inline int intn(int n) { return systemRand().intn(n); }
inline double float64() { return systemRand().float64(); }
inline int intRange(int min, int max) { return systemRand().intRange(min, max); }

}  // namespace zarn4::common::csrand
