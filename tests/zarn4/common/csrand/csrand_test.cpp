#include "zarn4/common/csrand/csrand.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <deque>
#include <set>

#include "base/thread.hpp"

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

// The generator keeps state per thread: no two threads, and no forked child and its parent,
// may ever hand out the same bytes.
TEST(SystemRandTest, BytesDifferBetweenThreadsAndAcrossAFork) {
  std::array<std::uint8_t, 32> here{}, there{};
  ASSERT_TRUE(bytes(here));
  base::Thread t = base::spawn([&] { ASSERT_TRUE(bytes(there)); }).value();
  t.join();
  EXPECT_NE(here, there);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::array<std::uint8_t, 32> mine{};
    bool ok = bytes(mine).has_value() && ::write(fds[1], mine.data(), mine.size()) == 32;
    ::_exit(ok ? 0 : 1);
  }
  std::array<std::uint8_t, 32> parent{}, fromChild{};
  ASSERT_TRUE(bytes(parent));
  ASSERT_EQ(::read(fds[0], fromChild.data(), fromChild.size()), 32);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_NE(parent, fromChild);
}

TEST(SystemRandTest, BytesFillRequestsOfEverySize) {
  // Small ones come from the thread's generator, the largest straight from the kernel.
  for (std::size_t n : {1u, 31u, 64u, 65u, 8192u, (1u << 20) - 1, 1u << 20, 3u << 20}) {
    std::vector<std::uint8_t> buf(n, 0);
    ASSERT_TRUE(bytes(buf));
    // The tail was written too: its last 16 bytes are all zero once in 2^128.
    if (n < 16) continue;
    EXPECT_FALSE(std::all_of(buf.end() - 16, buf.end(), [](std::uint8_t b) { return b == 0; })) << n;
  }
}

}  // namespace
}  // namespace zarn4::common::csrand
