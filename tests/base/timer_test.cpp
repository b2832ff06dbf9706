#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/sync.hpp"
#include "base/timer.hpp"
#include "tests/base/manual_clock.hpp"

using namespace base;
using testing_support::ManualClock;

namespace {

class TimerTest : public ::testing::Test {
 protected:
  std::function<void()> note(std::string name) {
    return [this, name] { ASSERT_TRUE(log_.trySend(name)); };
  }
  // The next n callbacks, in the order they ran.
  std::vector<std::string> ran(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      std::optional<std::string> s;
      if (log_.recvFor(s, 30s, {}) != RecvStatus::ok) break;
      out.push_back(*s);
    }
    return out;
  }
  // Moves the clock and returns what ran up to the marker at the new time; the marker is
  // scheduled last, so everything due by then ran before it.
  std::vector<std::string> advance(Duration d) {
    svc_.at(clock_->now() + d, note("|"));
    clock_->advance(d);
    std::vector<std::string> out;
    for (int i = 0; i < 100; ++i) {
      auto one = ran(1);
      if (one.empty() || one[0] == "|") break;
      out.push_back(one[0]);
    }
    return out;
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  Chan<std::string> log_{1000};
  TimerService svc_{clock_};
};

using Names = std::vector<std::string>;

}  // namespace

TEST_F(TimerTest, RunsInDeadlineThenSchedulingOrderAndRepeats) {
  Deadline t0 = clock_->now();
  svc_.at(t0 + 10ms, note("A"));
  svc_.at(t0 + 5ms, note("B"));
  svc_.at(t0 + 5ms, note("C"));
  auto p = svc_.every(3ms, note("P"));
  EXPECT_EQ(advance(4ms), (Names{"P"}));
  EXPECT_EQ(advance(2ms), (Names{"B", "C", "P"}));
  EXPECT_EQ(advance(4ms), (Names{"P", "A"}));
  // Falling far behind skips the missed ticks.
  EXPECT_EQ(advance(30ms), (Names{"P"}));
  EXPECT_TRUE(svc_.cancel(p));
  EXPECT_FALSE(svc_.cancel(p));
  EXPECT_EQ(advance(30ms), Names{});
  EXPECT_EQ(svc_.size(), 0u);
}

TEST_F(TimerTest, RescheduleAndCancel) {
  Deadline t0 = clock_->now();
  auto r = svc_.at(t0 + 5ms, note("R"));
  auto gone = svc_.at(t0 + 5ms, note("X"));
  ASSERT_TRUE(svc_.reschedule(r, t0 + 20ms));
  ASSERT_TRUE(svc_.cancel(gone));
  EXPECT_EQ(advance(10ms), Names{});
  // Earlier than planned, and into the past: runs at once.
  ASSERT_TRUE(svc_.reschedule(r, t0));
  EXPECT_EQ(advance(0ms), (Names{"R"}));
  EXPECT_FALSE(svc_.reschedule(r, t0 + 30ms));
  EXPECT_FALSE(svc_.cancel(r));
}

TEST_F(TimerTest, CallbackRearmsItselfAndCancelsItselfWithoutDeadlock) {
  int runs = 0;
  TimerService::Id self = 0;
  std::mutex mu;  // self is written before the first run can read it
  {
    std::lock_guard lk(mu);
    self = svc_.after(1ms, [&] {
      std::lock_guard lk2(mu);
      if (++runs < 3) {
        EXPECT_TRUE(svc_.reschedule(self, clock_->now() + 1ms));
      }
      log_.trySend("S");
    });
  }
  EXPECT_EQ(advance(1ms), (Names{"S"}));
  EXPECT_EQ(advance(1ms), (Names{"S"}));
  EXPECT_EQ(advance(1ms), (Names{"S"}));
  EXPECT_EQ(advance(5ms), Names{});
  EXPECT_EQ(svc_.size(), 0u);

  TimerService::Id tick = 0;
  {
    std::lock_guard lk(mu);
    tick = svc_.every(1ms, [&] {
      std::lock_guard lk2(mu);
      EXPECT_TRUE(svc_.cancel(tick));
      log_.trySend("T");
    });
  }
  EXPECT_EQ(advance(1ms), (Names{"T"}));
  EXPECT_EQ(advance(5ms), Names{});
}

// Each way a callback goes (canceled while pending, dropped after its one run, canceled by
// itself) with a capture whose destructor cancels another timer: that must neither
// deadlock the service nor let the other timer run.
TEST(Timer, CaptureWhoseDestructorCancelsATimer) {
  enum class Way { canceled, ran, canceledItself };
  for (Way way : {Way::canceled, Way::ran, Way::canceledItself}) {
    SCOPED_TRACE(static_cast<int>(way));
    auto clock = std::make_shared<ManualClock>();
    // Left behind if it deadlocks, so that the test fails instead of hanging in its join.
    auto* svc = new TimerService(clock);
    auto otherRan = std::make_shared<std::atomic<bool>>(false);
    auto other = svc->after(10ms, [otherRan] { *otherRan = true; });
    struct Guard {
      TimerService* svc;
      TimerService::Id other;
      std::shared_ptr<Event> gone = std::make_shared<Event>();
      ~Guard() {
        svc->cancel(other);
        gone->set();
      }
    };
    auto guard = std::make_shared<Guard>(svc, other);
    auto gone = guard->gone;
    auto self = std::make_shared<std::atomic<TimerService::Id>>(0);
    Event ran;
    TimerService::Id id = 0;
    if (way == Way::canceledItself) {
      id = svc->every(1ms, [svc, self, &ran, g = std::move(guard)] {
        while (*self == 0) std::this_thread::yield();
        svc->cancel(*self);
        ran.set();
      });
      *self = id;
    } else {
      id = svc->after(way == Way::ran ? 1ms : 1h, [&ran, g = std::move(guard)] { ran.set(); });
    }
    Thread canceller;
    if (way == Way::canceled) {
      canceller = spawn([svc, id] { EXPECT_TRUE(svc->cancel(id)); }).value();
    } else {
      clock->advance(1ms);
      EXPECT_TRUE(ran.waitFor(30s));
    }
    bool ok = gone->waitFor(10s);
    EXPECT_TRUE(ok) << "the capture's destructor did not return";
    if (!ok) {
      new Thread(std::move(canceller));  // stuck for good; never joined
      continue;
    }
    if (canceller.joinable()) canceller.join();
    clock->advance(20ms);
    Event marker;
    svc->after(0ms, [&] { marker.set(); });
    ASSERT_TRUE(marker.waitFor(30s));
    EXPECT_FALSE(*otherRan);
    delete svc;
  }
}

TEST_F(TimerTest, IdleServiceSleepsWithoutDeadline) {
  svc_.after(2ms, note("A"));
  int before = clock_->sleeps();
  EXPECT_EQ(advance(2ms), (Names{"A"}));
  ASSERT_TRUE(clock_->waitForSleepAfter(before));
  // Once nothing is pending the service sleeps until it is given work, not on a poll interval.
  for (int i = 0; i < 100 && hasDeadline(clock_->lastSleep()); ++i) {
    ASSERT_TRUE(clock_->waitForSleepAfter(clock_->sleeps()));
  }
  EXPECT_FALSE(hasDeadline(clock_->lastSleep()));
}

// On the real clock: cancel from another thread returns only after a running callback ended.
// The plain bool is written by the callback and read after cancel; ThreadSanitizer reports a
// race if cancel does not wait.
TEST(Timer, CancelWaitsForARunningCallback) {
  TimerService svc;
  Event entered, release;
  bool finished = false;
  auto id = svc.after(0ms, [&] {
    entered.set();
    release.waitFor(30s);
    finished = true;
  });
  ASSERT_TRUE(entered.waitFor(30s));
  bool seen = false;
  Thread canceller = spawn([&] {
    EXPECT_FALSE(svc.cancel(id));
    seen = finished;
  }).value();
  release.set();
  canceller.join();
  EXPECT_TRUE(seen);

  // Real deadlines fire.
  Event fired;
  svc.after(1ms, [&] { fired.set(); });
  EXPECT_TRUE(fired.waitFor(30s));
}
