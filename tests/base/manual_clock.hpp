#pragma once
// A clock that moves only when a test advances it, for driving a TimerService step by step.

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/timer.hpp"

namespace testing_support {

class ManualClock final : public base::TimeSource {
 public:
  base::Deadline now() const override {
    std::lock_guard lk(mu_);
    return now_;
  }
  void sleepUntil(base::Deadline d, base::detail::Notifier& wake) override {
    {
      std::lock_guard lk(mu_);
      lastSleep_ = d;
      ++sleeps_;
      slept_.notify_all();
      if (base::hasDeadline(d) && now_ >= d) return;
      sleepers_.push_back(&wake);
    }
    (void)wake.waitUntil(base::kNoDeadline);
    std::lock_guard lk(mu_);
    std::erase(sleepers_, &wake);
  }
  void advance(base::Duration d) {
    std::lock_guard lk(mu_);
    now_ += d;
    for (auto* w : sleepers_) w->notify();
  }
  // The deadline of the most recent sleep and how many sleeps there were.
  base::Deadline lastSleep() const {
    std::lock_guard lk(mu_);
    return lastSleep_;
  }
  int sleeps() const {
    std::lock_guard lk(mu_);
    return sleeps_;
  }
  // Waits (bounded by real time) until the service has gone to sleep after `after` sleeps.
  bool waitForSleepAfter(int after, base::Duration limit = std::chrono::seconds(30)) {
    std::unique_lock lk(mu_);
    return slept_.wait_for(lk, limit, [&] { return sleeps_ > after; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable slept_;
  base::Deadline now_ = base::Deadline{} + std::chrono::hours(1);
  base::Deadline lastSleep_{};
  int sleeps_ = 0;
  std::vector<base::detail::Notifier*> sleepers_;
};

}  // namespace testing_support
