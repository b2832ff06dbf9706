#include "base/timer.hpp"

#include <algorithm>

namespace base {

namespace {
// Min-heap order: earliest first, then scheduling order.
bool later(const auto& a, const auto& b) {
  // Inverted because the standard heap functions keep the largest element in front.
  if (a.when != b.when) return a.when > b.when;
  return a.seq > b.seq;
}
}  // namespace

TimerService::TimerService(std::shared_ptr<TimeSource> clock) : clock_(std::move(clock)) {
  std::lock_guard lk(mu_);
  startLocked();
}

// Under a task limit the thread may not start; every new timer tries again, and the ones
// already pending run as soon as it does.
void TimerService::startLocked() {
  if (thread_.joinable()) return;
  // The caller holds mu_, so loop() cannot get going before thread_ is assigned.
  if (auto t = spawn([this] { loop(); })) thread_ = std::move(*t);
}

void TimerService::start() {
  std::lock_guard lk(mu_);
  startLocked();
}

TimerService::~TimerService() {
  {
    std::lock_guard lk(mu_);
    // A callback already running finishes before the join returns; timers still pending are
    // dropped.
    stop_ = true;
  }
  wake_.notify();
  thread_.join();
}

TimerService& TimerService::shared() {
  // Never destroyed: sessions may still cancel timers while the process exits.
  static TimerService* s = new TimerService();
  return *s;
}

void TimerService::pushLocked(Id id, Timer& t) {
  startLocked();
  bool first = heap_.empty() || t.when < heap_.front().when;
  heap_.push_back({t.when, seq_++, id, t.gen});
  std::push_heap(heap_.begin(), heap_.end(), [](auto& a, auto& b) { return later(a, b); });
  compactLocked();
  if (first) wake_.notify();
}

// Rescheduling leaves stale entries behind; rebuild before they outnumber the live ones.
void TimerService::compactLocked() {
  // With 10 timers the heap may reach 84 entries before a rebuild.
  if (heap_.size() <= 2 * timers_.size() + 64) return;
  std::erase_if(heap_, [&](const HeapEntry& e) {
    auto it = timers_.find(e.id);
    return it == timers_.end() || !it->second.armed || it->second.gen != e.gen;
  });
  std::make_heap(heap_.begin(), heap_.end(), [](auto& a, auto& b) { return later(a, b); });
}

TimerService::Id TimerService::at(Deadline when, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  Id id = nextId_++;
  Timer& t = timers_[id];
  t.fn = std::make_shared<std::function<void()>>(std::move(fn));
  t.when = when;
  pushLocked(id, t);
  return id;
}

TimerService::Id TimerService::every(Duration period, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  Id id = nextId_++;
  Timer& t = timers_[id];
  t.fn = std::make_shared<std::function<void()>>(std::move(fn));
  t.when = clock_->now() + period;
  // At least one tick, since a zero period marks a one-shot timer.
  t.period = std::max(period, Duration(1));
  pushLocked(id, t);
  return id;
}

bool TimerService::reschedule(Id id, Deadline when) {
  std::lock_guard lk(mu_);
  auto it = timers_.find(id);
  if (it == timers_.end()) return false;
  Timer& t = it->second;
  t.when = when;
  // Invalidates the entry already in the heap.
  ++t.gen;
  t.armed = true;
  pushLocked(id, t);
  return true;
}

bool TimerService::cancel(Id id) {
  // Declared first, so destroyed after the lock is let go: what the callback captured may
  // call back into the service from its destructor.
  std::shared_ptr<std::function<void()>> fn;
  std::unique_lock lk(mu_);
  auto it = timers_.find(id);
  if (it == timers_.end()) return false;
  bool pending = it->second.armed;
  fn = std::move(it->second.fn);
  timers_.erase(it);
  if (thread_.joinable() && pthread_equal(pthread_self(), thread_.handle())) return pending;
  idle_.wait(lk, [&] { return running_ != id; });
  return pending;
}

std::size_t TimerService::size() const {
  std::lock_guard lk(mu_);
  return static_cast<std::size_t>(
      std::count_if(timers_.begin(), timers_.end(), [](auto& kv) { return kv.second.armed; }));
}

void TimerService::loop() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    Deadline now = clock_->now();
    if (heap_.empty() || heap_.front().when > now) {
      Deadline next = heap_.empty() ? kNoDeadline : heap_.front().when;
      lk.unlock();
      clock_->sleepUntil(next, wake_);
      lk.lock();
      continue;
    }
    std::pop_heap(heap_.begin(), heap_.end(), [](auto& a, auto& b) { return later(a, b); });
    HeapEntry e = heap_.back();
    heap_.pop_back();
    auto it = timers_.find(e.id);
    if (it == timers_.end() || !it->second.armed || it->second.gen != e.gen) continue;
    Timer& t = it->second;
    if (t.period > Duration::zero()) {
      t.when += t.period;
      if (t.when <= now) t.when = now + t.period;
      ++t.gen;
      pushLocked(e.id, t);
    } else {
      t.armed = false;
    }
    auto fn = t.fn;
    running_ = e.id;
    lk.unlock();
    (*fn)();
    fn.reset();
    lk.lock();
    running_ = 0;
    if (auto again = timers_.find(e.id); again != timers_.end() && !again->second.armed) {
      fn = std::move(again->second.fn);
      timers_.erase(again);
    }
    idle_.notify_all();
    if (fn) {
      // Outside the lock, for the same reason as in cancel().
      lk.unlock();
      fn.reset();
      lk.lock();
    }
  }
}

}  // namespace base
