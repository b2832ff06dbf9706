#include "base/pool.hpp"
#include "base/sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace base {
namespace {

TEST(PoolTest, RunsEveryItemExactlyOnce) {
  struct Case {
    std::size_t workers, items;
  };
  // Items are claimed in runs; counts that do not divide evenly leave a short last run.
  for (Case c : {Case{0, 5}, Case{1, 0}, Case{1, 1}, Case{1, 2}, Case{4, 3}, Case{4, 1000},
                 Case{4, 1003}, Case{2, 37}, Case{8, 64}}) {
    Pool pool(c.workers);
    std::vector<std::atomic<int>> hits(c.items);
    pool.forEach(c.items, [&](std::size_t i) { hits[i].fetch_add(1); });
    for (std::size_t i = 0; i < c.items; ++i) {
      ASSERT_EQ(hits[i].load(), 1) << "workers " << c.workers << " items " << c.items << " i " << i;
    }
  }
}

// Callers on several threads share the workers; helpers that arrive after a batch is done
// must neither run its items again nor touch what the caller has freed.
TEST(PoolTest, ConcurrentCallersEachGetTheirOwnItems) {
  Pool pool(3);
  constexpr int kCallers = 6, kRounds = 200, kItems = 37;
  std::vector<Thread> callers;
  std::atomic<int> wrong{0};
  for (int c = 0; c < kCallers; ++c) {
    callers.push_back(spawn([&] {
      for (int r = 0; r < kRounds; ++r) {
        std::vector<int> hits(kItems, 0);  // each item has one writer
        pool.forEach(kItems, [&](std::size_t i) { ++hits[i]; });
        for (int h : hits) {
          if (h != 1) wrong.fetch_add(1);
        }
      }
    }).value());
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// With its only worker stuck in another batch, a caller finishes its batch alone.
TEST(PoolTest, CallerFinishesWhenWorkersAreBusy) {
  Pool pool(1);
  Event release;
  std::atomic<int> started{0};
  Event workerStuck;
  Thread blocker = spawn([&] {
    pool.forEach(2, [&](std::size_t) {
      if (started.fetch_add(1) == 1) workerStuck.set();
      release.wait();
    });
  }).value();
  ASSERT_TRUE(workerStuck.waitFor(std::chrono::seconds(10)));

  std::atomic<int> sum{0};
  pool.forEach(100, [&](std::size_t i) { sum.fetch_add(static_cast<int>(i)); });
  EXPECT_EQ(sum.load(), 4950);
  release.set();
  blocker.join();
}

TEST(PoolTest, SharedPoolIsUsable) {
  std::atomic<int> n{0};
  Pool::shared().forEach(50, [&](std::size_t) { n.fetch_add(1); });
  EXPECT_EQ(n.load(), 50);
  EXPECT_EQ(&Pool::shared(), &Pool::shared());
}

}  // namespace
}  // namespace base
