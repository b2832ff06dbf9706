/*
 * Makes seeds from raw bytes, hex text or the system's random source, and expands a seed into
 * blocks. Hex input is decoded and then handed to seedFromBytes, so both share one length check.
 */
#include "zarn4/common/drbg/drbg.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/encoding/encoding.hpp"

namespace zarn4::common::drbg {

std::string Seed::hex() const { return platform::encoding::hexEncode(bytes); }

base::Error invalidSeedLengthError(std::size_t length) {
  return base::Error(fmt::format("invalid seed length: {}", length));
}

base::Result<Seed> seedFromBytes(base::ByteSpan b) {
  Seed s;
  base::ByteReader r(b);
  if (!r.copy(s.bytes)) return base::fail(invalidSeedLengthError(b.size()));
  return s;
}

base::Result<Seed> seedFromHex(std::string_view text) {
  base::Bytes raw = TRY(platform::encoding::hexDecode(text));
  return seedFromBytes(raw);
}

base::Result<Seed> newSeed() {
  Seed s;
  TRY(csrand::bytes(s.bytes));
  return s;
}

HashDrbg::HashDrbg(const Seed& seed)
    : sip_(std::span<const std::uint8_t, 16>(seed.bytes.data(), 16)) {
  std::copy_n(seed.bytes.begin() + 16, kBlockSize, ofb_.begin());
}

// The last block goes into the running hash and is replaced by the new digest, so ofb_ is both
// this call's output and the next call's input.
Block HashDrbg::nextBlock() {
  sip_.update(ofb_);
  std::uint64_t h = sip_.final();
  // Lowest byte first: a digest of 0x0102030405060708 is stored as 08, 07 and so on to 01.
  for (std::size_t i = 0; i < kBlockSize; ++i) ofb_[i] = static_cast<std::uint8_t>(h >> (8 * i));
  return ofb_;
}

HashDrbg newHashDrbg(const Seed& seed) { return HashDrbg(seed); }

base::Result<HashDrbg> newHashDrbg() {
  Seed s = TRY(newSeed());
  return HashDrbg(s);
}

}  // namespace zarn4::common::drbg
