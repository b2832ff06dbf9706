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
// The wake state of one blocked waiter. Sources notify it while holding their own lock and
// remove it under that same lock, so a waiter that has unsubscribed can never be touched by
// a notify still in progress. Its mutex is a leaf: nothing else is locked while holding it.
class Notifier {
 public:
  void notify() {
    std::lock_guard lk(mu_);
    fired_ = true;
    cv_.notify_all();
  }
  // False when the deadline (zero: none) passed without a notify. Consumes the notify.
  bool waitUntil(Deadline d) {
    std::unique_lock lk(mu_);
    if (!hasDeadline(d)) {
      cv_.wait(lk, [&] { return fired_; });
    } else if (!cv_.wait_until(lk, d, [&] { return fired_; })) {
      return false;
    }
    fired_ = false;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

// Subscribers of one source; the owner's lock guards it.
class NotifierList {
 public:
  void add(Notifier* n) { ns_.push_back(n); }
  void remove(Notifier* n) { std::erase(ns_, n); }
  void notifyAll() {
    for (Notifier* n : ns_) n->notify();
  }

 private:
  std::vector<Notifier*> ns_;
};
}  // namespace detail

// Something waitAny can wait on: ready() is a level (true while an item waits, after a close,
// once an event fired); a source notifies its subscribers whenever it may have become ready.
class Waitable {
 public:
  virtual bool ready() const = 0;
  virtual void subscribe(detail::Notifier* n) = 0;
  virtual void unsubscribe(detail::Notifier* n) = 0;

 protected:
  ~Waitable() = default;
};

// Blocks until one of the sources is ready or the deadline (zero: none) passes; returns the
// index of the first ready source, or nullopt on timeout. Readiness is only a hint when other
// threads consume the same source: follow up with a non-blocking call (tryRecv) and wait again
// if it finds nothing. Sources must outlive the call.
inline std::optional<std::size_t> waitAny(std::initializer_list<Waitable*> sources,
                                          Deadline d = kNoDeadline) {
  auto firstReady = [&]() -> std::optional<std::size_t> {
    std::size_t i = 0;
    for (Waitable* s : sources) {
      if (s->ready()) return i;
      ++i;
    }
    return std::nullopt;
  };
  if (auto i = firstReady()) return i;
  detail::Notifier n;
  for (Waitable* s : sources) s->subscribe(&n);
  std::optional<std::size_t> got;
  // A notify between a ready() check and the wait stays latched in the notifier.
  while (!(got = firstReady()) && n.waitUntil(d)) {
  }
  if (!got) got = firstReady();  // ready exactly at the deadline still counts
  for (Waitable* s : sources) s->unsubscribe(&n);
  return got;
}

// Fires once; every waiter, present and future, sees it.
class Event final : public Waitable {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Returns true for the call that fired it.
  bool set() {
    std::lock_guard lk(mu_);
    if (set_) return false;
    set_ = true;
    cv_.notify_all();
    // Under our lock: an unsubscribing waiter waits for this loop to finish.
    subs_.notifyAll();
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

  bool ready() const override { return isSet(); }
  void subscribe(detail::Notifier* n) override {
    std::lock_guard lk(mu_);
    subs_.add(n);
  }
  void unsubscribe(detail::Notifier* n) override {
    std::lock_guard lk(mu_);
    subs_.remove(n);
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
  detail::NotifierList subs_;
};

enum class RecvStatus { ok, closed, timeout, canceled };

// A bounded queue of fixed room. Closing wakes every sender and receiver; items already
// queued are still delivered after close. As a Waitable it is ready while an item waits or
// once it is closed.
template <class T>
class Chan final : public Waitable {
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
    subs_.notifyAll();
    return true;
  }
  // Never blocks; drops the item (false) when full or closed.
  bool trySend(T v) {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    notEmpty_.notify_one();
    subs_.notifyAll();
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
  // Queued items win over a close, a close over a cancel.
  RecvStatus recvUntil(std::optional<T>& out, Deadline d, std::initializer_list<Event*> cancel) {
    if (cancel.size() == 0) return recvPlain(out, d);
    auto decide = [&]() -> std::optional<RecvStatus> {
      {
        std::lock_guard lk(mu_);
        if ((out = popLocked())) return RecvStatus::ok;
        if (closed_) return RecvStatus::closed;
      }
      for (Event* e : cancel) {
        if (e->isSet()) return RecvStatus::canceled;
      }
      return std::nullopt;
    };
    if (auto st = decide()) return *st;
    detail::Notifier n;
    subscribe(&n);
    for (Event* e : cancel) e->subscribe(&n);
    std::optional<RecvStatus> st;
    while (!(st = decide()) && n.waitUntil(d)) {
    }
    if (!st) st = decide();
    for (Event* e : cancel) e->unsubscribe(&n);
    unsubscribe(&n);
    return st.value_or(RecvStatus::timeout);
  }
  RecvStatus recvFor(std::optional<T>& out, Duration d, std::initializer_list<Event*> cancel) {
    return recvUntil(out, Clock::now() + d, cancel);
  }

  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
    subs_.notifyAll();
  }
  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }

  bool ready() const override {
    std::lock_guard lk(mu_);
    return closed_ || !q_.empty();
  }
  void subscribe(detail::Notifier* n) override {
    std::lock_guard lk(mu_);
    subs_.add(n);
  }
  void unsubscribe(detail::Notifier* n) override {
    std::lock_guard lk(mu_);
    subs_.remove(n);
  }

 private:
  RecvStatus recvPlain(std::optional<T>& out, Deadline d) {
    std::unique_lock lk(mu_);
    for (;;) {
      if ((out = popLocked())) return RecvStatus::ok;
      if (closed_) return RecvStatus::closed;
      if (!hasDeadline(d)) {
        notEmpty_.wait(lk);
      } else if (notEmpty_.wait_until(lk, d) == std::cv_status::timeout && q_.empty() &&
                 !closed_) {
        return RecvStatus::timeout;
      }
    }
  }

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
  detail::NotifierList subs_;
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
