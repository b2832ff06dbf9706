/*
 * Checks that a weighted distribution is a pure function of its seed, range and bias flag, and
 * that its tables sample as the weights demand. Most tests read the tables through tables() and
 * compare them with a second instance, with fixed numbers, or with the probabilities the weights
 * imply. Copy and reset are checked against freshly built instances. The last tests draw samples
 * and cover the empty range.
 */
#include "zarn4/common/probdist/probdist.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>

namespace zarn4::common::probdist {
namespace {

// The cast wraps modulo 256: with fill 0xf0, byte 15 is 0xff and byte 16 is 0x00.
drbg::Seed seedOf(std::uint8_t fill) {
  drbg::Seed s;
  for (std::size_t i = 0; i < s.bytes.size(); ++i) s.bytes[i] = static_cast<std::uint8_t>(fill + i);
  return s;
}

// The alias tables must give each index exactly its share of the weight.
void expectTablesMatchWeights(const WeightedDist::Tables& t) {
  const std::size_t n = t.values.size();
  ASSERT_EQ(t.weights.size(), n);
  ASSERT_EQ(t.prob.size(), n);
  ASSERT_EQ(t.alias.size(), n);
  const double sum = std::accumulate(t.weights.begin(), t.weights.end(), 0.0);
  std::vector<double> mass(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_GE(t.prob[i], 0.0);
    ASSERT_LE(t.prob[i], 1.0 + 1e-9);
    ASSERT_GE(t.alias[i], 0);
    ASSERT_LT(static_cast<std::size_t>(t.alias[i]), n);
    // An alias draw picks column i with chance 1/n, keeps i with chance prob[i] and otherwise
    // returns alias[i]. Adding up both routes gives the chance of each index. With weights 1 and
    // 3, prob {0.5, 1} and alias[0] = 1, index 0 gets 0.25 and index 1 gets 0.25 + 0.5 = 0.75.
    mass[i] += t.prob[i] / static_cast<double>(n);
    // Rounding may leave prob a hair above 1; without the clamp the alias would receive negative
    // mass.
    mass[t.alias[i]] += (1.0 - std::min(t.prob[i], 1.0)) / static_cast<double>(n);
  }
  // Weights need not add up to 1, so they are divided by their sum first.
  for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(mass[i], t.weights[i] / sum, 1e-9) << "index " << i;
}

TEST(WeightedDistTest, SameSeedSameTablesOnBothEnds) {
  for (bool biased : {false, true}) {
    for (std::uint8_t fill : {0x00, 0x11, 0x7e, 0xf0}) {
      WeightedDist a(seedOf(fill), 0, 1448, biased);
      WeightedDist b(seedOf(fill), 0, 1448, biased);
      const auto ta = a.tables();
      EXPECT_EQ(ta, b.tables());
      EXPECT_GE(ta.values.size(), 1u);
      // The range holds 1449 values, but a table keeps at most 100 of them.
      EXPECT_LE(ta.values.size(), 100u);
      expectTablesMatchWeights(ta);

      WeightedDist other(seedOf(static_cast<std::uint8_t>(fill + 1)), 0, 1448, biased);
      EXPECT_NE(ta, other.tables());
    }
  }
}

// Tables computed apart from this code, straight from the definitions of the hash DRBG, the
// derived draws and the alias method: a bridge and a client built elsewhere hold these too.
TEST(WeightedDistTest, KnownTablesOfOneSeed) {
  const drbg::Seed seed = seedOf(0x30);
  const auto plain = WeightedDist(seed, 0, 1448, false).tables();
  ASSERT_EQ(plain.values.size(), 69u);
  EXPECT_EQ(std::vector<int>(plain.values.begin(), plain.values.begin() + 6),
            (std::vector<int>{706, 304, 1035, 139, 785, 816}));
  // Hex float literals spell the doubles out exactly, so a weight that is off by one bit fails.
  EXPECT_EQ(std::vector<double>(plain.weights.begin(), plain.weights.begin() + 3),
            (std::vector<double>{0x1.624b8edd788a6p-2, 0x1.84aa4198e5e0fp-1, 0x1.52f5fa78524d5p-1}));
  EXPECT_EQ(std::vector<int>(plain.alias.begin(), plain.alias.begin() + 6),
            (std::vector<int>{1, 38, 3, 68, 0, 1}));
  EXPECT_DOUBLE_EQ(plain.prob[0], 0.7139132245336577);

  const auto biased = WeightedDist(seed, 0, 1448, true).tables();
  // The bias flag leaves the values alone and changes how weights are formed: each draw is scaled
  // by what earlier weights left over. The first stays about 0.346; the second becomes 0.759 * (1
  // - 0.346), about 0.496; the third 0.662 * 0.158, about 0.104.
  EXPECT_EQ(biased.values, plain.values);
  EXPECT_EQ(std::vector<double>(biased.weights.begin(), biased.weights.begin() + 3),
            (std::vector<double>{0x1.624b8edd788a6p-2, 0x1.fc61707321bc0p-2, 0x1.ab35325c3b38bp-4}));
  EXPECT_EQ(std::vector<int>(biased.alias.begin(), biased.alias.begin() + 6),
            (std::vector<int>{1, 0, 1, 1, 0, 1}));

  const auto timing = WeightedDist(seed, 0, 100, false).tables();
  ASSERT_EQ(timing.values.size(), 36u);
  EXPECT_EQ(std::vector<int>(timing.values.begin(), timing.values.begin() + 6),
            (std::vector<int>{45, 30, 55, 42, 3, 91}));

  // The bridge's close delay is the first draw of Intn(60) over the same seed.
  EXPECT_EQ(drbg::SeededRand(seed).intn(60), 15);
}

TEST(WeightedDistTest, ValuesAreDistinctOffsetsWithinTheRange) {
  WeightedDist d(seedOf(3), 0, 100, false);
  const auto t = d.tables();
  std::set<int> distinct(t.values.begin(), t.values.end());
  EXPECT_EQ(distinct.size(), t.values.size());
  for (int v : t.values) {
    EXPECT_GE(v, 0);
    EXPECT_LE(v, 100);
  }
}

TEST(WeightedDistTest, BiasedWeightsFallOffAlongTheList) {
  for (std::uint8_t fill = 0; fill < 20; ++fill) {
    WeightedDist d(seedOf(fill), 0, 1448, true);
    const auto t = d.tables();
    double used = 0;
    for (double w : t.weights) {
      ASSERT_LE(w, 1.0 - used + 1e-12);  // each weight takes a share of what is left
      used += w;
    }
    EXPECT_LE(used, 1.0);
  }
}

TEST(WeightedDistTest, ResetRebuildsToTheOtherSeedsDistribution) {
  WeightedDist client(seedOf(1), 0, 1448, false);
  WeightedDist bridge(seedOf(2), 0, 1448, false);
  // Without this check the test could pass even if reset did nothing.
  ASSERT_NE(client.tables(), bridge.tables());
  client.reset(seedOf(2));
  EXPECT_EQ(client.tables(), bridge.tables());
}

// A bridge hands each connection a copy of one distribution; a copy must be the seed's
// distribution and must not share state with the original.
TEST(WeightedDistTest, CopyHasTheSeedsTablesAndItsOwnState) {
  for (bool biased : {false, true}) {
    const WeightedDist proto(seedOf(3), 0, 1448, biased);
    WeightedDist copy(proto);
    EXPECT_EQ(copy.tables(), WeightedDist(seedOf(3), 0, 1448, biased).tables());
    EXPECT_EQ(copy.minValue(), 0);
    EXPECT_EQ(copy.maxValue(), 1448);
    // Resetting the copy must leave proto's tables as they were, which the last comparison checks.
    copy.reset(seedOf(4));
    EXPECT_EQ(copy.tables(), WeightedDist(seedOf(4), 0, 1448, biased).tables());
    EXPECT_EQ(proto.tables(), WeightedDist(seedOf(3), 0, 1448, biased).tables());
  }
}

TEST(WeightedDistTest, SmallestRangeHoldsAPrefixOfAPermutation) {
  std::set<std::size_t> sizes;
  for (int fill = 0; fill < 64; ++fill) {
    WeightedDist d(seedOf(static_cast<std::uint8_t>(fill)), 0, 1, false);
    const auto t = d.tables();
    ASSERT_TRUE(t.values.size() == 1 || t.values.size() == 2);
    if (t.values.size() == 2) {
      EXPECT_NE(t.values[0], t.values[1]);
    }
    for (int v : t.values) EXPECT_TRUE(v == 0 || v == 1);
    sizes.insert(t.values.size());
  }
  // Both sizes must turn up among the 64 seeds, so the table length really is drawn and can reach
  // the full range.
  EXPECT_EQ(sizes.size(), 2u);
}

TEST(WeightedDistTest, SampleReturnsOnlyTableValuesAndAllOfThem) {
  WeightedDist d(seedOf(9), 100, 140, false);
  const auto t = d.tables();
  std::set<int> allowed;
  // Tables hold offsets from the minimum, while sample() returns the minimum plus the offset:
  // offset 7 comes out as 107.
  for (int v : t.values) allowed.insert(100 + v);
  std::set<int> seen;
  for (int i = 0; i < 20000; ++i) {
    int s = d.sample();
    ASSERT_TRUE(allowed.count(s)) << s;
    seen.insert(s);
  }
  // Every value with a weight of a few percent shows up in 20000 draws.
  const double sum = std::accumulate(t.weights.begin(), t.weights.end(), 0.0);
  // Rarer values are skipped, as they might fail to appear by chance. A value with a 1% share is
  // missed in 20000 draws with probability 0.99^20000, about 5e-88.
  for (std::size_t i = 0; i < t.values.size(); ++i) {
    if (t.weights[i] / sum > 0.01) {
      EXPECT_TRUE(seen.count(100 + t.values[i])) << t.values[i];
    }
  }
}

TEST(WeightedDistDeathTest, EmptyRangeStopsTheProcess) {
  // EXPECT_DEATH runs the constructor in a child process and matches its stderr against a regex,
  // hence the escaped parentheses.
  EXPECT_DEATH(WeightedDist(seedOf(0), 7, 7, false), "wDist.Reset\\(\\): min >= max \\(7, 7\\)");
}

}  // namespace
}  // namespace zarn4::common::probdist
