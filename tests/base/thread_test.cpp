/*
 * Checks how tasks are started, joined and counted on threads that are parked for reuse once their
 * task ends. The parked threads outlive a single test, so one test can find threads left by
 * another. The later tests cover their expiry, a start that is made to fail, and tasks that end at
 * once.
 */
#include "base/thread.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(ThreadTest, JoinWaitsForTheTaskAndItsCapturesAndTheThreadIsReused) {
  struct Witness {
    std::atomic<bool>* gone;
    ~Witness() { *gone = true; }
  };
  std::atomic<bool> ran{false}, gone{false};
  pthread_t first{};
  {
    auto w = std::make_shared<Witness>(Witness{&gone});
    Thread t = spawn([&, w] {
      std::this_thread::sleep_for(20ms);
      // A plain variable is enough, because join orders this write before the read below.
      first = pthread_self();
      ran = true;
    }).value();
    w.reset();
    t.join();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(gone) << "join returned before the task's captures were destroyed";
  }
  EXPECT_GE(idleThreads(), 1u);
  Thread again = spawn([] {}).value();
  EXPECT_TRUE(pthread_equal(again.handle(), first)) << "a parked thread was not reused";
  again.join();
}

TEST(ThreadTest, ManyTasksAtOnceEachRunOnce) {
  std::atomic<int> runs{0};
  for (int round = 0; round < 3; ++round) {
    std::vector<Thread> ts;
    // The vector ends with each round and its threads are joined then, which the exact count of
    // 300 relies on.
    for (int i = 0; i < 100; ++i) ts.push_back(spawn([&] { ++runs; }).value());
  }
  EXPECT_EQ(runs, 300);
  // Up to 100 tasks ran at once, but no more than 64 threads may stay parked.
  EXPECT_LE(idleThreads(), 64u);
}

TEST(ThreadTest, ParkedThreadsExitAfterTheirIdleTime) {
  { Thread t = spawn([] {}).value(); }
  ASSERT_GE(idleThreads(), 1u);
  auto until = std::chrono::steady_clock::now() + 10s;
  while (idleThreads() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(idleThreads(), 0u);
}

TEST(ThreadTest, AFailedStartIsReportedEvenWithParkedThreads) {
  { Thread t = spawn([] {}).value(); }
  ASSERT_GE(idleThreads(), 1u);
  failThreadStartsForTest(1);
  bool ran = false;
  auto t = spawn([&] { ran = true; });
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text().rfind("pthread_create", 0), 0u) << t.error().text();
  EXPECT_FALSE(ran);
  // The forced failure was used up by the one start above.
  EXPECT_TRUE(spawn([] {}).has_value());
}

TEST(ThreadTest, ATaskThatEndsAtOnceNeverLeavesItsStarterTouchingFreedState) {
  // A thread that finishes before its starter returns and has no room among the idle frees
  // its bookkeeping at once; under AddressSanitizer any later touch by the starter shows.
  std::atomic<int> runs{0};
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(spawnDetached([&] { ++runs; }, 1 << 20));
    Thread t = spawn([&] { ++runs; }).value();
  }
  // Detached tasks cannot be joined, so the count is polled: 500 rounds of two tasks make 1000.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       runs < 1000 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(runs, 1000);
}

}  // namespace
}  // namespace base
