#pragma once
// How tasks meet: a one-shot broadcast (Event), bounded closeable queues (Chan) and a
// counter to wait on (WaitGroup).

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/time.hpp"

namespace base {

namespace detail {
// A waiter that events can wake: the mutex and condition variable of a blocked receiver.
struct Waiter {
  std::mutex* mu;
  std::condition_variable* cv;
};
}  // namespace detail

// Fires once; every waiter, present and future, sees it.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Returns true for the call that fired it.
  bool set() {
    std::vector<detail::Waiter> ws;
    {
      std::lock_guard lk(mu_);
      if (set_) return false;
      set_ = true;
      ws = waiters_;
    }
    cv_.notify_all();
    for (auto& w : ws) {
      // Taking the waiter's lock orders the notification after its predicate check.
      std::lock_guard lk(*w.mu);
      w.cv->notify_all();
    }
    return true;
  }
  bool isSet() const {
    std::lock_guard lk(mu_);
    return set_;
  }
  void wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return set_; });
  }
  // False when the deadline passed first.
  bool waitUntil(Deadline d) {
    std::unique_lock lk(mu_);
    if (!hasDeadline(d)) {
      cv_.wait(lk, [&] { return set_; });
      return true;
    }
    return cv_.wait_until(lk, d, [&] { return set_; });
  }
  bool waitFor(Duration d) { return waitUntil(Clock::now() + d); }

  // Used by Chan to be woken when the event fires.
  void addWaiter(detail::Waiter w) {
    std::lock_guard lk(mu_);
    waiters_.push_back(w);
  }
  void removeWaiter(std::condition_variable* cv) {
    std::lock_guard lk(mu_);
    std::erase_if(waiters_, [&](const detail::Waiter& w) { return w.cv == cv; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
  std::vector<detail::Waiter> waiters_;
};

enum class RecvStatus { ok, closed, timeout, canceled };

// A bounded queue of fixed room. Closing wakes every sender and receiver; items already
// queued are still delivered after close.
template <class T>
class Chan {
 public:
  explicit Chan(std::size_t capacity) : cap_(std::max<std::size_t>(capacity, 1)) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks while full; false when the channel is (or becomes) closed.
  bool send(T v) {
    std::unique_lock lk(mu_);
    notFull_.wait(lk, [&] { return closed_ || q_.size() < cap_; });
    if (closed_) return false;
    q_.push_back(std::move(v));
    notEmpty_.notify_one();
    return true;
  }
  // Never blocks; drops the item (false) when full or closed.
  bool trySend(T v) {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    notEmpty_.notify_one();
    return true;
  }
  std::optional<T> recv() {
    std::optional<T> out;
    recvUntil(out, kNoDeadline, {});
    return out;
  }
  std::optional<T> tryRecv() {
    std::lock_guard lk(mu_);
    return popLocked();
  }
  // Waits for an item until the deadline (zero: none) or until one of the events fires.
  RecvStatus recvUntil(std::optional<T>& out, Deadline d, std::initializer_list<Event*> cancel) {
    std::unique_lock lk(mu_);
    for (Event* e : cancel) e->addWaiter({&mu_, &notEmpty_});
    auto cleanup = [&] {
      for (Event* e : cancel) e->removeWaiter(&notEmpty_);
    };
    auto canceled = [&] {
      return std::any_of(cancel.begin(), cancel.end(), [](Event* e) { return e->isSet(); });
    };
    RecvStatus st;
    for (;;) {
      if ((out = popLocked())) {
        st = RecvStatus::ok;
        break;
      }
      if (closed_) {
        st = RecvStatus::closed;
        break;
      }
      if (canceled()) {
        st = RecvStatus::canceled;
        break;
      }
      if (!hasDeadline(d)) {
        notEmpty_.wait(lk);
      } else if (notEmpty_.wait_until(lk, d) == std::cv_status::timeout && q_.empty() &&
                 !closed_ && !canceled()) {
        st = RecvStatus::timeout;
        break;
      }
    }
    lk.unlock();
    cleanup();
    return st;
  }
  RecvStatus recvFor(std::optional<T>& out, Duration d, std::initializer_list<Event*> cancel) {
    return recvUntil(out, Clock::now() + d, cancel);
  }

  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }
  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }

 private:
  std::optional<T> popLocked() {
    if (q_.empty()) return std::nullopt;
    std::optional<T> v(std::move(q_.front()));
    q_.pop_front();
    notFull_.notify_one();
    return v;
  }

  const std::size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<T> q_;
  bool closed_ = false;
};

class WaitGroup {
 public:
  void add(int n = 1) {
    std::lock_guard lk(mu_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
  }
  void done() { add(-1); }
  void wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return count_ <= 0; });
  }
  bool waitUntil(Deadline d) {
    std::unique_lock lk(mu_);
    return cv_.wait_until(lk, d, [&] { return count_ <= 0; });
  }
  int count() const {
    std::lock_guard lk(mu_);
    return count_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace base
