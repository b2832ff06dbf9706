#include "platform/sched/sched.hpp"

#include <atomic>
#include <unordered_map>

#include "base/timer.hpp"

namespace platform::sched {

namespace {

// The process's timer service, with a cancel that never waits: sessions cancel while holding
// the lock their own callbacks take, so waiting for a running callback could deadlock. A
// cancelled timer stays in the service until it is due, but its callback, and what that holds,
// goes at once: a session's 600-second keep-alive time-out would otherwise keep every closed
// session's remains for ten minutes.
class ServiceScheduler final : public Scheduler {
 public:
  base::Deadline now() const override { return svc_.now(); }
  TimerId at(base::Deadline when, std::function<void()> fn) override {
    auto entry = std::make_shared<Entry>();
    entry->fn = std::move(fn);
    TimerId id;
    {
      std::lock_guard lk(mu_);
      id = next_++;
      live_.emplace(id, entry);
    }
    svc_.at(when, [this, id, entry] {
      // Whoever turns live off first owns fn: this run, or a cancel.
      if (!entry->live.exchange(false)) return;
      {
        std::lock_guard lk(mu_);
        live_.erase(id);
      }
      auto fn = std::move(entry->fn);
      fn();
    });
    return id;
  }
  bool cancel(TimerId id) override {
    std::shared_ptr<Entry> entry;
    {
      std::lock_guard lk(mu_);
      auto it = live_.find(id);
      if (it == live_.end()) return false;
      entry = std::move(it->second);
      live_.erase(it);
    }
    if (!entry->live.exchange(false)) return false;
    entry->fn = nullptr;
    return true;
  }

 private:
  struct Entry {
    std::atomic<bool> live{true};
    std::function<void()> fn;
  };
  base::TimerService& svc_ = base::TimerService::shared();
  std::mutex mu_;
  TimerId next_ = 1;
  std::unordered_map<TimerId, std::shared_ptr<Entry>> live_;
};

}  // namespace

Scheduler& systemScheduler() {
  // Never destroyed, like the service under it.
  static auto* s = new ServiceScheduler();
  return *s;
}

base::Deadline ManualScheduler::now() const {
  std::lock_guard lk(mu_);
  return now_;
}

TimerId ManualScheduler::at(base::Deadline when, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  TimerId id = next_++;
  queue_.emplace(when, id);
  fns_.emplace(id, std::make_pair(when, std::move(fn)));
  return id;
}

bool ManualScheduler::cancel(TimerId id) {
  std::lock_guard lk(mu_);
  auto it = fns_.find(id);
  if (it == fns_.end()) return false;
  queue_.erase({it->second.first, id});
  fns_.erase(it);
  return true;
}

void ManualScheduler::advance(base::Duration d) {
  std::unique_lock lk(mu_);
  base::Deadline target = now_ + d;
  while (!queue_.empty() && queue_.begin()->first <= target) {
    auto [when, id] = *queue_.begin();
    queue_.erase(queue_.begin());
    auto node = fns_.extract(id);
    if (when > now_) now_ = when;
    lk.unlock();
    node.mapped().second();
    node = {};
    lk.lock();
  }
  now_ = target;
}

base::Deadline ManualScheduler::nextDeadline() const {
  std::lock_guard lk(mu_);
  return queue_.empty() ? base::kNoDeadline : queue_.begin()->first;
}

std::size_t ManualScheduler::pending() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

}  // namespace platform::sched
