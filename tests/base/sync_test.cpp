#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "base/sync.hpp"
#include "base/thread.hpp"

using namespace base;

// A receiver that times out while set() is waking it must not leave set() touching its
// destroyed channel. Before waiters were unsubscribed under the event's lock, ThreadSanitizer
// reported a heap-use-after-free in set() on this test.
TEST(Sync, TimedReceiveRacingCancelThenDestroyedChannel) {
  std::atomic<Event*> pending{nullptr};
  std::atomic<bool> stop{false};
  // One setter for all rounds: starting a thread per round would cost more than the race.
  Thread setter = spawn([&] {
    while (!stop.load(std::memory_order_acquire)) {
      if (Event* e = pending.load(std::memory_order_acquire)) {
        e->set();
        pending.store(nullptr, std::memory_order_release);
      } else {
        std::this_thread::yield();
      }
    }
  }, 64 * 1024).value();
  for (int round = 0; round < 3000; ++round) {
    Event cancel;  // outlives set(): the round waits for the setter below
    auto ch = std::make_unique<Chan<int>>(1);
    std::optional<int> out;
    pending.store(&cancel, std::memory_order_release);
    auto st = ch->recvFor(out, std::chrono::microseconds(round % 40), {&cancel});
    EXPECT_TRUE(st == RecvStatus::timeout || st == RecvStatus::canceled);
    ch.reset();
    Deadline limit = deadlineIn(30s);
    while (pending.load(std::memory_order_acquire) && Clock::now() < limit) {
      std::this_thread::yield();
    }
    ASSERT_EQ(pending.load(), nullptr) << "setter stuck";
  }
  stop.store(true, std::memory_order_release);
  setter.join();
}

TEST(Sync, WaitAnyReportsTheFirstReadySource) {
  Chan<int> a(1), b(1);
  Event stop;
  EXPECT_EQ(waitAny({&a, &b, &stop}, deadlineIn(5ms)), std::nullopt);
  EXPECT_TRUE(b.trySend(7));
  EXPECT_EQ(waitAny({&a, &b, &stop}), 1u);
  EXPECT_EQ(b.tryRecv(), 7);
  // A past deadline still reports what is ready now.
  stop.set();
  EXPECT_EQ(waitAny({&a, &b, &stop}, Clock::now() - 1s), 2u);
  // Closing counts as ready: the receiver learns of it through recv.
  Chan<int> c(1);
  c.close();
  EXPECT_EQ(waitAny({&a, &c}), 1u);
}

TEST(Sync, WaitAnyWakesOnEachKindOfSource) {
  enum Kind { kSend, kClose, kEvent };
  for (Kind k : {kSend, kClose, kEvent}) {
    Chan<int> ch(1);
    Event ev;
    Event entered;
    std::optional<std::size_t> got;
    Thread waiter = spawn([&] {
      entered.set();
      got = waitAny({&ch, &ev}, deadlineIn(30s));
    }).value();
    ASSERT_TRUE(entered.waitFor(30s));
    if (k == kSend) {
      ASSERT_TRUE(ch.send(1));
    }
    if (k == kClose) ch.close();
    if (k == kEvent) ev.set();
    waiter.join();
    ASSERT_TRUE(got) << k;
    EXPECT_EQ(*got, k == kEvent ? 1u : 0u) << k;
  }
}

TEST(Sync, RecvWithCancelPrefersQueuedItemsAndSeesLateCancel) {
  Chan<int> ch(2);
  Event cancel;
  cancel.set();
  ASSERT_TRUE(ch.trySend(1));
  std::optional<int> out;
  EXPECT_EQ(ch.recvUntil(out, kNoDeadline, {&cancel}), RecvStatus::ok);
  EXPECT_EQ(out, 1);
  EXPECT_EQ(ch.recvUntil(out, kNoDeadline, {&cancel}), RecvStatus::canceled);

  Chan<int> d(1);
  Event late, other;
  Thread t = spawn([&] { late.set(); }).value();
  EXPECT_EQ(d.recvUntil(out, deadlineIn(30s), {&other, &late}), RecvStatus::canceled);
  t.join();
  d.close();
  EXPECT_EQ(d.recvUntil(out, kNoDeadline, {&other}), RecvStatus::closed);
}
