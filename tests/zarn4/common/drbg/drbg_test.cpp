/*
 * Checks the hash DRBG's blocks against libsodium's SipHash-2-4, computed apart from the class,
 * then checks that 63-bit integers and bounded draws follow from the same blocks. Where two
 * generators are compared, they start from one seed and advance in lockstep, so an extra or
 * missing draw on either side shows up as a mismatch. The seed tests cover parsing from hex and
 * from bytes, with the error for each refusal.
 */
#include "zarn4/common/drbg/drbg.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

namespace zarn4::common::drbg {
namespace {

Seed testSeed() {
  Seed s;
  for (std::size_t i = 0; i < s.bytes.size(); ++i) s.bytes[i] = static_cast<std::uint8_t>(0xa0 + i);
  return s;
}

// SipHash-2-4 takes a 16-byte key, so this reads just the first 16 of the seed's 24 bytes; the
// other 8 start the message.
Block sodiumSiphash(const Seed& s, const base::Bytes& msg) {
  Block out;
  crypto_shorthash_siphash24(out.data(), msg.data(), msg.size(), s.bytes.data());
  return out;
}

TEST(HashDrbgTest, BlocksHashTheWholeGrowingMessage) {
  ASSERT_GE(sodium_init(), 0);
  const Seed seed = testSeed();
  HashDrbg d(seed);
  base::Bytes msg(seed.bytes.begin() + 16, seed.bytes.end());  // b0
  for (int i = 1; i <= 40; ++i) {
    Block b = d.nextBlock();
    ASSERT_EQ(b, sodiumSiphash(seed, msg)) << "block " << i;
    // Blocks are appended, not substituted, so block i hashes 8 * i bytes: 8 for block 1, 320 for
    // block 40.
    msg.insert(msg.end(), b.begin(), b.end());
  }
}

TEST(HashDrbgTest, SecondBlockIsHashOfInitialAndFirstBlock) {
  ASSERT_GE(sodium_init(), 0);
  const Seed seed = testSeed();
  HashDrbg d(seed);
  Block b1 = d.nextBlock();
  Block b2 = d.nextBlock();
  base::Bytes sixteen(seed.bytes.begin() + 16, seed.bytes.end());
  sixteen.insert(sixteen.end(), b1.begin(), b1.end());
  EXPECT_EQ(b2, sodiumSiphash(seed, sixteen));
  // Rules out a generator that hashes just the previous block.
  EXPECT_NE(b2, sodiumSiphash(seed, base::Bytes(b1.begin(), b1.end())));
}

TEST(HashDrbgTest, SameSeedSameSequenceAndEverySeedByteMatters) {
  const Seed seed = testSeed();
  HashDrbg a(seed), b(seed);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(a.nextBlock(), b.nextBlock());

  const Block first = HashDrbg(seed).nextBlock();
  for (std::size_t i = 0; i < kSeedLength; ++i) {
    Seed other = seed;
    // Bytes 0 to 15 reach the output through the key, 16 to 23 through the initial message.
    other.bytes[i] ^= 0x01;
    EXPECT_NE(HashDrbg(other).nextBlock(), first) << "seed byte " << i;
  }
}

TEST(HashDrbgTest, Int63IsTheBlockBigEndianWithoutTopBit) {
  const Seed seed = testSeed();
  HashDrbg blocks(seed), ints(seed);
  for (int i = 0; i < 50; ++i) {
    Block b = blocks.nextBlock();
    EXPECT_EQ(ints.int63(), base::getU64be(b.data()) & 0x7fffffffffffffffULL);
  }
}

TEST(HashDrbgTest, SeededRandDrawsFromTheDrbg) {
  const Seed seed = testSeed();
  HashDrbg d(seed);
  SeededRand r(seed);
  for (int i = 0; i < 50; ++i) {
    // Intn(64) masks Int31 = Int63 >> 32.
    EXPECT_EQ(r.intn(64), static_cast<int>((d.int63() >> 32) & 63));
  }
}

TEST(SeedTest, ParsingAndHex) {
  const std::string hex48 = "000102030405060708090a0b0c0d0e0f1011121314151617";
  auto s = seedFromHex(hex48);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->hex(), hex48);
  EXPECT_EQ(s->bytes[23], 0x17);

  // Bytes past the 24th are ignored, so 25 bytes give the same seed.
  auto longer = seedFromHex(hex48 + "ff");
  ASSERT_TRUE(longer);
  EXPECT_EQ(*longer, *s);

  auto shorter = seedFromHex(hex48.substr(0, 46));
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error().text(), "invalid seed length: 23");

  // 47 digits cannot form whole bytes, so the hex decoder's error comes back, not the length error
  // that 46 digits give.
  auto odd = seedFromHex(hex48.substr(0, 47));
  ASSERT_FALSE(odd);
  EXPECT_NE(odd.error().text().find("hex"), std::string::npos) << odd.error().text();

  auto bad = seedFromHex(std::string(47, '0') + "g");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("hex"), std::string::npos) << bad.error().text();

  base::Bytes b10(10, 1);
  auto fromBytes = seedFromBytes(b10);
  ASSERT_FALSE(fromBytes);
  EXPECT_EQ(fromBytes.error().text(), "invalid seed length: 10");
}

TEST(SeedTest, RandomDrbgsDiffer) {
  auto a = newHashDrbg();
  auto b = newHashDrbg();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->nextBlock(), b->nextBlock());
}

}  // namespace
}  // namespace zarn4::common::drbg
