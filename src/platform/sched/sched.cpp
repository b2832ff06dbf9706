#include "platform/sched/sched.hpp"

#include <condition_variable>

#include "base/thread.hpp"

namespace platform::sched {

namespace {

class ThreadScheduler final : public Scheduler {
 public:
  ThreadScheduler() {
    base::spawnDetached([this] { run(); });
  }
  base::Deadline now() const override { return base::Clock::now(); }
  TimerId at(base::Deadline when, std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    TimerId id = next_++;
    bool first = queue_.empty() || when < queue_.begin()->first;
    queue_.emplace(when, id);
    fns_.emplace(id, std::make_pair(when, std::move(fn)));
    if (first) cv_.notify_one();
    return id;
  }
  bool cancel(TimerId id) override {
    std::lock_guard lk(mu_);
    auto it = fns_.find(id);
    if (it == fns_.end()) return false;
    queue_.erase({it->second.first, id});
    fns_.erase(it);
    return true;
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto [when, id] = *queue_.begin();
      if (base::Clock::now() < when) {
        cv_.wait_until(lk, when);
        continue;
      }
      queue_.erase(queue_.begin());
      auto node = fns_.extract(id);
      lk.unlock();
      node.mapped().second();
      node = {};  // the callback's captures die outside the lock
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  TimerId next_ = 1;
  std::set<std::pair<base::Deadline, TimerId>> queue_;
  std::map<TimerId, std::pair<base::Deadline, std::function<void()>>> fns_;
};

}  // namespace

Scheduler& systemScheduler() {
  // Never destroyed: timers may be cancelled from static destructors of other modules.
  static auto* s = new ThreadScheduler();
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
