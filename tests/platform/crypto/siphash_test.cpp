/*
 * Holds the one-shot and the incremental SipHash-2-4 to libsodium's result for the same key and
 * bytes, with a fixed key and message set up before each test so that failures repeat exactly.
 */
#include "platform/crypto/siphash.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <numeric>

namespace platform::crypto {
namespace {

std::uint64_t sodiumSiphash(const std::uint8_t* key, const base::Bytes& msg) {
  std::uint8_t out[crypto_shorthash_siphash24_BYTES];
  crypto_shorthash_siphash24(out, msg.data(), msg.size(), key);
  std::uint64_t v = 0;
  // libsodium stores the hash as little-endian bytes, so the loop starts at out[7] and out[0] ends
  // up lowest.
  for (int i = 7; i >= 0; --i) v = (v << 8) | out[i];
  return v;
}

class SipHashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // sodium_init returns 1 when the library is already initialised, as happens from the second
    // test on, so only negative values are failures.
    ASSERT_GE(sodium_init(), 0);
    std::iota(std::begin(key_), std::end(key_), std::uint8_t{0x40});
    msg_.resize(200);
    for (std::size_t i = 0; i < msg_.size(); ++i) msg_[i] = static_cast<std::uint8_t>(i * 7 + 3);
  }
  std::span<const std::uint8_t, 16> key() const { return key_; }
  std::uint8_t key_[16];
  base::Bytes msg_;
};

TEST_F(SipHashTest, OneShotMatchesLibsodiumForEveryLength) {
  for (std::size_t len = 0; len <= msg_.size(); ++len) {
    base::Bytes m(msg_.begin(), msg_.begin() + len);
    ASSERT_EQ(siphash24(key(), m), sodiumSiphash(key_, m)) << "length " << len;
  }
}

// Feeding in uneven pieces, and finalising between them, must not disturb the running state.
TEST_F(SipHashTest, IncrementalPiecesAndIntermediateFinalsMatch) {
  // The steps lie around the 8-byte word: 7 leaves a word one byte short, 9 spills one byte into
  // the next.
  for (std::size_t step : {1u, 3u, 7u, 8u, 9u, 13u}) {
    SipHash24 h(key());
    std::size_t fed = 0;
    while (fed < msg_.size()) {
      std::size_t n = std::min(step, msg_.size() - fed);
      h.update(base::ByteSpan(msg_).subspan(fed, n));
      fed += n;
      base::Bytes prefix(msg_.begin(), msg_.begin() + fed);
      ASSERT_EQ(h.final(), sodiumSiphash(key_, prefix)) << "step " << step << " at " << fed;
    }
  }
}

// With key bytes 0x40 to 0x4f, k0 becomes 0x4746454443424140 and k1 0x4f4e4d4c4b4a4948.
TEST_F(SipHashTest, KeyWordsAreLittleEndianKeyHalves) {
  std::uint64_t k0 = 0, k1 = 0;
  for (int i = 7; i >= 0; --i) {
    k0 = (k0 << 8) | key_[i];
    k1 = (k1 << 8) | key_[8 + i];
  }
  SipHash24 h(k0, k1);
  h.update(msg_);
  EXPECT_EQ(h.final(), sodiumSiphash(key_, msg_));
}

}  // namespace
}  // namespace platform::crypto
