/*
 * Computes SipHash-2-4, a keyed 64-bit hash, over input that may arrive in pieces. The key is
 * mixed into four state words, update absorbs whole 8-byte words and holds up to seven leftover
 * bytes in pending_, so the split of the input does not affect the result. Because final works on
 * a copy of the state, it can be repeated or followed by more updates.
 */
#include "platform/crypto/siphash.hpp"

#include <bit>
#include <cstring>

namespace platform::crypto {
namespace {

inline std::uint64_t loadLe64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

struct State {
  std::uint64_t v0, v1, v2, v3;

  inline void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  inline void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
};

}  // namespace

SipHash24::SipHash24(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

SipHash24::SipHash24(std::span<const std::uint8_t, kKeySize> key)
    : SipHash24(loadLe64(key.data()), loadLe64(key.data() + 8)) {}

void SipHash24::compress(std::uint64_t m) {
  State s{v0_, v1_, v2_, v3_};
  s.absorb(m);
  v0_ = s.v0;
  v1_ = s.v1;
  v2_ = s.v2;
  v3_ = s.v3;
}

SipHash24& SipHash24::update(base::ByteSpan data) {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  total_ += n;
  // Leftover bytes must complete their word first: after 5 bytes, an update of 6 uses 3 to fill it
  // and leaves 3 pending.
  if (pendingLen_ != 0) {
    while (n != 0 && pendingLen_ < 8) {
      pending_ |= std::uint64_t{*p++} << (8 * pendingLen_++);
      --n;
    }
    if (pendingLen_ < 8) return *this;
    compress(pending_);
    pending_ = 0;
    pendingLen_ = 0;
  }
  State s{v0_, v1_, v2_, v3_};
  for (; n >= 8; p += 8, n -= 8) s.absorb(loadLe64(p));
  v0_ = s.v0;
  v1_ = s.v1;
  v2_ = s.v2;
  v3_ = s.v3;
  for (; n != 0; --n) pending_ |= std::uint64_t{*p++} << (8 * pendingLen_++);
  return *this;
}

std::uint64_t SipHash24::final() const {
  State s{v0_, v1_, v2_, v3_};
  // The top byte carries the length modulo 256 (300 bytes give 44); at most seven pending bytes
  // fill the lower 56 bits, so the two never overlap.
  s.absorb(pending_ | (total_ << 56));
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t siphash24(std::span<const std::uint8_t, SipHash24::kKeySize> key,
                        base::ByteSpan data) {
  return SipHash24(key).update(data).final();
}

}  // namespace platform::crypto
