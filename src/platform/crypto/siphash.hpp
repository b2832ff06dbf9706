#pragma once
// SipHash-2-4 with 64-bit output, incremental: a message that keeps growing is absorbed once,
// one compression per 8-byte block, and can be finalised at any point without disturbing the
// running state.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.hpp"

namespace platform::crypto {

class SipHash24 {
 public:
  static constexpr std::size_t kKeySize = 16;

  // Key words as SipHash defines them: k0 = key bytes 0-7, k1 = bytes 8-15, little-endian.
  SipHash24(std::uint64_t k0, std::uint64_t k1);
  explicit SipHash24(std::span<const std::uint8_t, kKeySize> key);

  SipHash24& update(base::ByteSpan data);
  // The hash of everything absorbed so far; the state keeps absorbing afterwards.
  std::uint64_t final() const;

 private:
  void compress(std::uint64_t m);

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t pending_ = 0;   // bytes of an incomplete block, little-endian
  std::size_t pendingLen_ = 0;  // 0 to 7
  std::uint64_t total_ = 0;     // bytes absorbed, for the final block's length byte
};

std::uint64_t siphash24(std::span<const std::uint8_t, SipHash24::kKeySize> key,
                        base::ByteSpan data);

}  // namespace platform::crypto
