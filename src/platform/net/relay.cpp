#include "platform/net/relay.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "base/sync.hpp"
#include "base/thread.hpp"
#include "base/timer.hpp"

namespace platform::net {
namespace {

// Idle connections keep a small buffer; one that fills it grows it, up to the size that
// keeps bulk transfers at full speed.
constexpr std::size_t kMinBuffer = 16 * 1024;
constexpr std::size_t kMaxBuffer = 256 * 1024;

struct RelayState {
  std::mutex mu;
  std::optional<base::Status> first;
  // Clock ticks of the last byte moved in either direction, for the linger watch.
  std::atomic<base::Clock::rep> lastActivity{base::Clock::now().time_since_epoch().count()};
  base::Event ended[2];
  // The timer that watches direction 0 once direction 1 has ended first (0: none). Set and
  // taken under mu, canceled outside it: cancel waits for a running callback, which takes mu.
  base::TimerService::Id watch = 0;

  void offer(base::Status st) {
    std::lock_guard lk(mu);
    if (!first) first = std::move(st);
  }
  void touch() {
    lastActivity.store(base::Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  base::Deadline idleSince() const {
    return base::Deadline(base::Duration(lastActivity.load(std::memory_order_relaxed)));
  }
};

base::Status copyStream(Conn& dst, Conn& src, RelayState& state) {
  std::size_t size = kMinBuffer;
  auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(size);
  for (;;) {
    auto n = src.read(base::MutByteSpan(buf.get(), size));
    if (!n) {
      if (n.error().isEof()) return {};
      return base::fail(n.error());
    }
    state.touch();
    TRY(dst.write(base::ByteSpan(buf.get(), *n)));
    state.touch();
    if (*n == size && size < kMaxBuffer) {
      size *= 4;
      buf = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    }
  }
}

void closeBoth(Conn& src, Conn& dst) {
  (void)src.close();
  (void)dst.close();
}

// Once one direction has ended cleanly the other may go on, but not in silence for longer
// than the linger time.
base::Deadline lingerEnd(const RelayState& state, base::Duration linger) { return state.idleSince() + linger; }

// The caller's direction. When it ends cleanly first, the caller's thread stays on
// as the watch over the other direction: it has to wait for that one anyway.
void callerDirection(Conn& src, Conn& dst, RelayState& state, base::Duration linger) {
  base::Status st = copyStream(dst, src, state);
  if (st) st = dst.closeWrite();
  const bool clean = st.has_value();
  state.offer(std::move(st));
  if (!clean) closeBoth(src, dst);
  base::TimerService::Id watch = 0;
  {
    std::lock_guard lk(state.mu);
    state.ended[0].set();
    watch = std::exchange(state.watch, 0);
  }
  if (watch != 0) (void)base::TimerService::shared().cancel(watch);
  if (!clean) return;
  base::Event& other = state.ended[1];
  while (!other.waitUntil(lingerEnd(state, linger))) {
    if (base::Clock::now() >= lingerEnd(state, linger)) {
      closeBoth(src, dst);
      return;
    }
  }
}

// Closing may block (a transport may say goodbye first), which a timer callback must not.
void closeBothAside(const ConnPtr& a, const ConnPtr& b) {
  if (!base::spawnDetached([a, b] { closeBoth(*a, *b); })) closeBoth(*a, *b);
}

// The timer callback over direction 0 after direction 1 ended first.
void watchCallerDirection(const std::shared_ptr<RelayState>& state, const ConnPtr& a, const ConnPtr& b,
                          base::Duration linger) {
  base::TimerService::Id self = 0;
  {
    std::lock_guard lk(state->mu);
    self = state->watch;
  }
  if (self == 0) return;  // direction 0 has ended and took the watch back
  auto due = lingerEnd(*state, linger);
  if (base::Clock::now() < due) {
    (void)base::TimerService::shared().reschedule(self, due);
    return;
  }
  closeBothAside(a, b);
}

// The direction on a thread of its own. When it ends cleanly first it leaves a timer as the
// watch over the other and its thread goes at once, rather than sleeping until the other ends.
void spawnedDirection(const std::shared_ptr<RelayState>& state, const ConnPtr& a, const ConnPtr& b,
                      base::Duration linger) {
  Conn& src = *b;
  Conn& dst = *a;
  base::Status st = copyStream(dst, src, *state);
  if (st) st = dst.closeWrite();
  const bool clean = st.has_value();
  state->offer(std::move(st));
  if (!clean) closeBoth(src, dst);
  std::lock_guard lk(state->mu);
  state->ended[1].set();
  if (!clean || state->ended[0].isSet()) return;
  state->watch = base::TimerService::shared().at(lingerEnd(*state, linger), [state, a, b, linger] {
    watchCallerDirection(state, a, b, linger);
  });
}

}  // namespace

base::Status relay(const ConnPtr& a, const ConnPtr& b, const RelayOptions& opts) {
  // Shared with the other direction's thread, which may still be on its way out (done with
  // both connections) when this returns: nobody waits for that.
  auto state = std::make_shared<RelayState>();
  // The calling thread carries one direction itself: one thread fewer per connection.
  if (auto st = base::spawnDetached([state, a, b, linger = opts.linger] { spawnedDirection(state, a, b, linger); });
      !st) {
    closeBoth(*a, *b);
    return base::fail(st.error());
  }
  callerDirection(*a, *b, *state, opts.linger);
  // Once this direction has ended the other ends soon too: it has ended already, or both
  // connections are closed under it.
  state->ended[1].wait();
  closeBoth(*a, *b);
  return *state->first;
}

}  // namespace platform::net
