#pragma once
// A deterministic generator from a 24-byte seed: two peers holding the same seed draw the
// same blocks. Block i is SipHash-2-4, under the seed's key, of the initial block followed
// by blocks 1 to i-1; one running SipHash state absorbs the message as it grows.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "platform/crypto/siphash.hpp"
#include "zarn4/common/csrand/csrand.hpp"

namespace zarn4::common::drbg {

inline constexpr std::size_t kSeedLength = 24;
inline constexpr std::size_t kBlockSize = 8;

using Block = std::array<std::uint8_t, kBlockSize>;

// Bytes 0-15: the SipHash key; bytes 16-23: the initial block.
struct Seed {
  std::array<std::uint8_t, kSeedLength> bytes{};

  // 48 lower-case hex digits.
  std::string hex() const;
  bool operator==(const Seed&) const = default;
};

// "invalid seed length: %d"
base::Error invalidSeedLengthError(std::size_t length);

// At least 24 bytes; the first 24 are taken.
base::Result<Seed> seedFromBytes(base::ByteSpan b);
// Hex decoder errors pass through; fewer than 24 decoded bytes is invalidSeedLengthError.
base::Result<Seed> seedFromHex(std::string_view text);
// 24 bytes from the system source.
base::Result<Seed> newSeed();

// Not thread-safe: each generator belongs to one owner.
class HashDrbg {
 public:
  explicit HashDrbg(const Seed& seed);

  Block nextBlock();
  // The next block, big-endian, top bit cleared.
  std::uint64_t int63() { return base::getU64be(nextBlock().data()) & 0x7fffffffffffffffULL; }

 private:
  platform::crypto::SipHash24 sip_;
  Block ofb_;
};

HashDrbg newHashDrbg(const Seed& seed);
// With a fresh seed from the system source.
base::Result<HashDrbg> newHashDrbg();

// The general-purpose generator over a HashDrbg: the same seed gives the same draws.
class SeededRand final : public csrand::Rand {
 public:
  explicit SeededRand(const Seed& seed) : drbg_(seed) {}
  std::uint64_t int63() override { return drbg_.int63(); }

 private:
  HashDrbg drbg_;
};

}  // namespace zarn4::common::drbg
