#include "platform/net/relay.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "base/sync.hpp"
#include "base/thread.hpp"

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

// One direction; `self` indexes its end event. A direction that ends cleanly stays on as
// the watch over the other one until that ends or falls silent for the linger time.
void direction(Conn& src, Conn& dst, int self, RelayState& state, base::Duration linger) {
  base::Status st = copyStream(dst, src, state);
  if (st) st = dst.closeWrite();
  const bool clean = st.has_value();
  state.offer(std::move(st));
  if (!clean) closeBoth(src, dst);
  state.ended[self].set();
  if (!clean) return;
  base::Event& other = state.ended[1 - self];
  while (!other.waitUntil(state.idleSince() + linger)) {
    if (base::Clock::now() >= state.idleSince() + linger) {
      closeBoth(src, dst);
      return;
    }
  }
}

}  // namespace

base::Status relay(const ConnPtr& a, const ConnPtr& b, const RelayOptions& opts) {
  // Shared with the other direction's thread, which may still be on its way out (done with
  // both connections, waking from its watch) when this returns: nobody waits for that.
  auto state = std::make_shared<RelayState>();
  // The calling thread carries one direction itself: one thread fewer per connection.
  if (auto st = base::spawnDetached([state, a, b, linger = opts.linger] { direction(*b, *a, 1, *state, linger); });
      !st) {
    closeBoth(*a, *b);
    return base::fail(st.error());
  }
  direction(*a, *b, 0, *state, opts.linger);
  // Once this direction has ended the other ends soon too: it has ended already, or both
  // connections are closed under it.
  state->ended[1].wait();
  closeBoth(*a, *b);
  return *state->first;
}

}  // namespace platform::net
