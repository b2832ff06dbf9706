#include "zarn4/common/replayfilter/replayfilter.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zarn4::common::replayfilter {
namespace {

using namespace std::chrono_literals;

base::ByteSpan text(const std::string& s) { return base::asBytes(s); }

TEST(ReplayFilterTest, SeenWithinTheLifetimeAndForgottenAfter) {
  auto f = ReplayFilter::New(3h);
  ASSERT_TRUE(f);
  const auto t0 = base::Clock::now();
  EXPECT_FALSE((*f)->testAndSet(t0, text("mac-a")));
  EXPECT_TRUE((*f)->testAndSet(t0 + 1s, text("mac-a")));
  EXPECT_FALSE((*f)->testAndSet(t0 + 1s, text("mac-b")));
  EXPECT_TRUE((*f)->testAndSet(t0 + 3h - 1s, text("mac-a")));
  // A hit does not refresh the entry: it expires three hours after it was first seen.
  EXPECT_FALSE((*f)->testAndSet(t0 + 3h, text("mac-a")));
  EXPECT_EQ((*f)->size(), 2u);  // mac-b (still young) and the new mac-a
}

TEST(ReplayFilterTest, TimeRunningBackwardsEmptiesInsteadOfKeepingStaleAges) {
  ReplayFilter f(1, 2, 3h);
  const auto t0 = base::Clock::now();
  EXPECT_FALSE(f.testAndSet(t0, text("x")));
  EXPECT_FALSE(f.testAndSet(t0 - 1s, text("x")));
  EXPECT_EQ(f.size(), 1u);
}

TEST(ReplayFilterTest, FullFilterDropsItsOldestEntries) {
  ReplayFilter f(3, 4, 3h);
  const auto t0 = base::Clock::now();
  for (std::size_t i = 0; i < kMaxFilterSize; ++i) {
    ASSERT_FALSE(f.testAndSet(t0, text(std::to_string(i))));
  }
  EXPECT_EQ(f.size(), kMaxFilterSize);
  // Each call on a full filter drops the oldest entry first, whatever its age.
  EXPECT_FALSE(f.testAndSet(t0, text("new")));  // drops "0"
  EXPECT_EQ(f.size(), kMaxFilterSize);
  EXPECT_TRUE(f.testAndSet(t0, text("2")));  // drops "1"
  EXPECT_EQ(f.size(), kMaxFilterSize - 1);
  EXPECT_FALSE(f.testAndSet(t0, text("0")));
  EXPECT_FALSE(f.testAndSet(t0, text("1")));
  EXPECT_TRUE(f.testAndSet(t0, text("new")));
}

}  // namespace
}  // namespace zarn4::common::replayfilter
