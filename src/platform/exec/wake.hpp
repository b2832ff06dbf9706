#pragma once
// Coroutines of one loop waiting on state that other threads change.

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <memory>

#include "base/time.hpp"
#include "platform/exec/exec.hpp"

namespace platform::exec {

// One timer per direction, since a connection is read and written at once; a wake cancels
// them by posting, so it may come from any thread and under any lock.
class Wakeups {
 public:
  explicit Wakeups(Loop& loop) : timers_{asio::steady_timer(loop.context()), asio::steady_timer(loop.context())} {}

  // The waiters of dir (-1: both) resume, if w still exists once the post runs.
  static void wake(std::weak_ptr<Wakeups> w, Loop& loop, int dir = -1) {
    loop.post([w = std::move(w), dir] {
      auto self = w.lock();
      if (!self) return;
      for (int i = 0; i < 2; ++i) {
        if (dir < 0 || dir == i) self->timers_[i].cancel();
      }
    });
  }

  // Until a wake or the deadline; false once the deadline has passed.
  Task<bool> wait(int dir, base::Deadline d = base::kNoDeadline) {
    if (base::hasDeadline(d) && base::Clock::now() >= d) co_return false;
    auto& t = timers_[dir];
    t.expires_at(base::hasDeadline(d) ? d : asio::steady_timer::time_point::max());
    (void)co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_return !(base::hasDeadline(d) && base::Clock::now() >= d);
  }

 private:
  asio::steady_timer timers_[2];
};

}  // namespace platform::exec
