#pragma once
// One thread runs the timers of many sessions (KCP updates, keep-alives, staleness watches,
// poll intervals) from a heap of deadlines, so none of them needs a sleeping thread of its own.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/sync.hpp"
#include "base/thread.hpp"
#include "base/time.hpp"

namespace base {

// Where a timer service reads the time and how its thread sleeps: the steady clock by default,
// a hand-driven clock in tests.
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual Deadline now() const = 0;
  // Returns once wake is notified or now() reaches d (zero: no limit), whichever is first.
  virtual void sleepUntil(Deadline d, detail::Notifier& wake) = 0;
};

class SteadyTimeSource final : public TimeSource {
 public:
  Deadline now() const override { return Clock::now(); }
  void sleepUntil(Deadline d, detail::Notifier& wake) override { (void)wake.waitUntil(d); }
};

// Callbacks run one at a time on the service's thread and must not block: a callback that
// waits on I/O or a lock held across I/O stalls every timer of the process. A callback may
// schedule, cancel and reschedule timers, its own included. An idle service sleeps without a
// deadline, so it costs no CPU.
class TimerService {
 public:
  using Id = std::uint64_t;  // 0 is never a timer

  explicit TimerService(std::shared_ptr<TimeSource> clock = std::make_shared<SteadyTimeSource>());
  // Stops the thread; timers still pending never run.
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // The process-wide service, started on first use.
  static TimerService& shared();

  // Starts the thread now instead of with the first timer, for a program that would rather
  // have it in place before it serves (a task limit met later cannot then stop it).
  void start();

  // Runs fn once at `when` (a time in the past: as soon as possible). Timers due at the same
  // time run in the order they were scheduled.
  Id at(Deadline when, std::function<void()> fn);
  Id after(Duration delay, std::function<void()> fn) { return at(now() + delay, std::move(fn)); }
  // Runs fn every period, the first time one period from now. A run that falls behind skips
  // the missed ticks rather than running them back to back.
  Id every(Duration period, std::function<void()> fn);

  // Moves the next run of a timer, which may be running right now (a one-shot callback can
  // re-arm itself this way and keep its id). False when the timer is gone (ran, or canceled).
  bool reschedule(Id id, Deadline when);
  // Removes the timer. Once this returns the callback is not running and never will, unless
  // called from that callback itself. True when a run was still pending. A callback is
  // destroyed where the service holds no lock, so what it captures may use the service.
  bool cancel(Id id);

  Deadline now() const { return clock_->now(); }
  // Timers waiting for a run (not counting one that is running and has not re-armed).
  std::size_t size() const;

 private:
  struct Timer {
    std::shared_ptr<std::function<void()>> fn;
    Deadline when;
    Duration period{};
    std::uint64_t gen = 0;
    bool armed = true;
  };
  struct HeapEntry {
    Deadline when;
    std::uint64_t seq;
    Id id;
    std::uint64_t gen;
  };

  void loop();
  void startLocked();
  void pushLocked(Id id, Timer& t);
  void compactLocked();

  std::shared_ptr<TimeSource> clock_;
  mutable std::mutex mu_;
  std::condition_variable idle_;  // a callback finished
  detail::Notifier wake_;
  std::unordered_map<Id, Timer> timers_;
  std::vector<HeapEntry> heap_;
  Id nextId_ = 1;
  std::uint64_t seq_ = 0;
  Id running_ = 0;
  bool stop_ = false;
  Thread thread_;
};

}  // namespace base
