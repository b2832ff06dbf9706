#pragma once
// The face protocol timers (KCP updates, keep-alives) see: the process's timer service in
// production, a clock the test steps by hand (callbacks run inside advance(), on the test's
// thread) in tests.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "base/time.hpp"

namespace platform::sched {

using TimerId = std::uint64_t;

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  virtual base::Deadline now() const = 0;
  // Runs fn once, at or after `when`, on the scheduler's thread. fn must not block: it holds
  // up every other timer. Ids are never 0.
  virtual TimerId at(base::Deadline when, std::function<void()> fn) = 0;
  TimerId after(base::Duration d, std::function<void()> fn) { return at(now() + d, std::move(fn)); }
  // False when the timer already ran, is running or was cancelled; does not wait for a
  // running callback, so callbacks must hold what they use (weak or shared pointers).
  virtual bool cancel(TimerId id) = 0;
};

// The process's timer service (base::TimerService::shared()).
Scheduler& systemScheduler();

// Time moves only when the test says so; due callbacks run inside advance(), in deadline
// order, with now() showing each one's deadline.
class ManualScheduler final : public Scheduler {
 public:
  explicit ManualScheduler(base::Deadline start = base::Deadline{} + std::chrono::hours(1))
      : now_(start) {}
  base::Deadline now() const override;
  TimerId at(base::Deadline when, std::function<void()> fn) override;
  bool cancel(TimerId id) override;
  void advance(base::Duration d);
  // Runs the timers that are due now (a callback may have scheduled one for "now").
  void runDue() { advance(base::Duration::zero()); }
  // The earliest pending deadline, or kNoDeadline.
  base::Deadline nextDeadline() const;
  std::size_t pending() const;

 private:
  mutable std::mutex mu_;
  base::Deadline now_;
  TimerId next_ = 1;
  std::set<std::pair<base::Deadline, TimerId>> queue_;
  std::map<TimerId, std::pair<base::Deadline, std::function<void()>>> fns_;
};

}  // namespace platform::sched
