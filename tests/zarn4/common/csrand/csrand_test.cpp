#include "zarn4/common/csrand/csrand.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <set>

namespace zarn4::common::csrand {
namespace {

// A source that replays scripted Int31 values (placed in the top bits of Int63) and counts
// draws, so the derived operations can be checked draw by draw.
class ScriptedRand final : public Rand {
 public:
  explicit ScriptedRand(std::deque<std::uint64_t> int63s) : vals_(std::move(int63s)) {}
  static ScriptedRand ofInt31(std::initializer_list<std::uint32_t> v) {
    std::deque<std::uint64_t> d;
    for (auto x : v) d.push_back((std::uint64_t{x} << 32) | 0xdeadbeefu);
    return ScriptedRand(std::move(d));
  }
  std::uint64_t int63() override {
    EXPECT_FALSE(vals_.empty()) << "more draws than scripted";
    if (vals_.empty()) return 0;
    std::uint64_t v = vals_.front();
    vals_.pop_front();
    ++draws;
    return v;
  }
  std::size_t left() const { return vals_.size(); }
  int draws = 0;

 private:
  std::deque<std::uint64_t> vals_;
};

TEST(RandTest, IntnMasksPowersOfTwoAndRejectsTheBiasedTail) {
  struct Case {
    int n;
    std::initializer_list<std::uint32_t> int31s;
    int want;
    int draws;
  };
  const Case cases[] = {
      {64, {0x7fffffff}, 63, 1},                  // mask, no rejection even at the top
      {1, {0x7fffffff}, 0, 1},                    // still one draw
      {60, {2147483639}, 2147483639 % 60, 1},     // the limit itself is kept
      {60, {2147483640, 2147483647, 61}, 1, 3},   // above the limit is drawn again
      {3, {2147483647, 5}, 2, 2},                 // 2^31 mod 3 = 2, limit 2147483645
  };
  for (const auto& c : cases) {
    auto r = ScriptedRand::ofInt31(c.int31s);
    EXPECT_EQ(r.intn(c.n), c.want) << "n=" << c.n;
    EXPECT_EQ(r.draws, c.draws) << "n=" << c.n;
  }
}

TEST(RandTest, Float64RedrawsAValueThatRoundsToOne) {
  // 2^63 - 1 converts to exactly 2^63 as a double, i.e. 1.0.
  ScriptedRand r({0x7fffffffffffffffULL, std::uint64_t{1} << 62});
  EXPECT_EQ(r.float64(), 0.5);
  EXPECT_EQ(r.draws, 2);
}

TEST(RandTest, PermConsumesOneDrawPerElement) {
  auto one = ScriptedRand::ofInt31({12345});
  EXPECT_EQ(one.perm(1), std::vector<int>{0});
  EXPECT_EQ(one.draws, 1);

  // j for i = 0..3: intn(1)=0, intn(2)=1, intn(3)=0, intn(4)=2.
  auto four = ScriptedRand::ofInt31({0, 1, 3, 2});
  EXPECT_EQ(four.perm(4), (std::vector<int>{2, 1, 3, 0}));
  EXPECT_EQ(four.draws, 4);
}

TEST(RandTest, IntRangeIncludesBothEnds) {
  auto fixed = ScriptedRand::ofInt31({0x7fffffff, 0});
  EXPECT_EQ(fixed.intRange(16, 16), 16);
  EXPECT_EQ(fixed.intRange(16, 16), 16);

  auto ends = ScriptedRand::ofInt31({8052, 8051});
  EXPECT_EQ(ends.intRange(0, 8051), 0);
  EXPECT_EQ(ends.intRange(0, 8051), 8051);
}

TEST(RandDeathTest, ProgrammingErrorsStopTheProcess) {
  EXPECT_DEATH(systemRand().intRange(5, 4), "IntRange: min > max \\(5, 4\\)");
  EXPECT_DEATH(systemRand().intn(0), "Intn");
}

TEST(SystemRandTest, DrawsStayInRangeAndVary) {
  std::set<int> seen;
  for (int i = 0; i < 2000; ++i) {
    int v = intRange(0, 9);
    ASSERT_GE(v, 0);
    ASSERT_LE(v, 9);
    seen.insert(v);
    double f = float64();
    ASSERT_GE(f, 0.0);
    ASSERT_LT(f, 1.0);
    ASSERT_LT(int63(), std::uint64_t{1} << 63);
  }
  EXPECT_EQ(seen.size(), 10u);

  std::uint8_t a[64] = {}, b[64] = {};
  ASSERT_TRUE(bytes(a));
  ASSERT_TRUE(bytes(b));
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

}  // namespace
}  // namespace zarn4::common::csrand
