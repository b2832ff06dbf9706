#include "platform/sched/sched.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "base/sync.hpp"

namespace platform::sched {
namespace {

using namespace std::chrono_literals;

TEST(ManualScheduler, RunsDueCallbacksInDeadlineOrderAndSkipsCancelled) {
  ManualScheduler s;
  std::vector<int> order;
  auto t0 = s.now();
  s.after(30ms, [&] { order.push_back(3); });
  s.after(10ms, [&] {
    order.push_back(1);
    EXPECT_EQ(s.now(), t0 + 10ms);
    s.after(5ms, [&] { order.push_back(2); });  // lands before the 30 ms one
  });
  auto gone = s.after(20ms, [&] { order.push_back(99); });
  EXPECT_TRUE(s.cancel(gone));
  EXPECT_FALSE(s.cancel(gone));
  // The 10 ms callback adds one due at 10 + 5 = 15 ms. That is still within these 25 ms, so both
  // run in this one call, while the 30 ms one waits.
  s.advance(25ms);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(s.now(), t0 + 25ms);
  s.advance(5ms);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(s.pending(), 0u);
}

TEST(SystemScheduler, FiresAndCancels) {
  auto& s = systemScheduler();
  // Shared: the callback may still be inside set() when the wait returns.
  auto fired = std::make_shared<base::Event>();
  auto cancelledRan = std::make_shared<std::atomic<bool>>(false);
  auto id = s.after(20ms, [cancelledRan] { *cancelledRan = true; });
  s.after(1ms, [fired] { fired->set(); });
  EXPECT_TRUE(s.cancel(id));
  EXPECT_TRUE(fired->waitFor(5s));
  EXPECT_FALSE(cancelledRan->load());
}

// A cancelled timer far in the future lets go of what its callback holds at once, not when it
// would have been due.
TEST(SystemScheduler, CancelReleasesTheCallbackAtOnce) {
  auto& s = systemScheduler();
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  auto id = s.after(1h, [held] { ++*held; });
  held.reset();
  ASSERT_FALSE(watch.expired());
  EXPECT_TRUE(s.cancel(id));
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(s.cancel(id));
}

}  // namespace
}  // namespace platform::sched
