#include "platform/exec/relay.hpp"

#include "platform/exec/buffers.hpp"

#include <optional>
#include <vector>

#include <asio/experimental/as_tuple.hpp>

namespace platform::exec {
namespace {

using base::Status;

constexpr std::size_t kSmall = 16 * 1024;
constexpr std::size_t kLarge = 256 * 1024;

struct RelayState {
  explicit RelayState(asio::io_context& ctx) : wake(ctx), linger(ctx) {
    wake.expires_at(asio::steady_timer::time_point::max());
  }
  std::optional<Status> first;
  bool ended[2] = {false, false};
  base::Deadline lastActivity = base::Clock::now();
  asio::steady_timer wake;    // wakes the first direction when the second has ended
  asio::steady_timer linger;  // the watch once one direction has ended cleanly
  void offer(Status st) {
    if (!first) first = std::move(st);
  }
};

// From a source that keeps its payload in a buffer of its own: written from there.
Task<Status> copyPieces(AsyncConn& dst, AsyncConn& src, RelayState& state) {
  for (;;) {
    // The source may wait next, so what dst holds back goes out first (a socket holds
    // nothing back).
    CO_TRY(co_await dst.flush());
    if (auto st = co_await src.readable(); !st) {
      if (st.error().isEof()) co_return Status{};
      co_return st;
    }
    auto pieces = co_await src.readPieces();
    if (!pieces) {
      if (pieces.error().isEof()) co_return co_await dst.flush();
      co_return base::fail(pieces.error());
    }
    std::size_t n = 0;
    for (const auto& p : *pieces) n += p.size();
    state.lastActivity = base::Clock::now();
    auto st = co_await dst.writeGather(*pieces);
    src.consume(n);
    if (!st) co_return st;
    state.lastActivity = base::Clock::now();
  }
}

Task<Status> copyStream(AsyncConn& dst, AsyncConn& src, RelayState& state) {
  if (src.holdsPieces()) co_return co_await copyPieces(dst, src, state);
  bool bulk = false;
  for (;;) {
    // A source that filled the last buffer has more waiting: it is read in larger ones,
    // without asking first.
    Buffer buf(bulk ? kLarge : 0);
    base::Result<std::size_t> n = bulk ? src.tryRead({buf.data(), buf.size()}) : 0;
    if (n && *n == 0) {
      // The source is quiet: what dst holds back goes out before the wait.
      CO_TRY(co_await dst.flush());
      if (!bulk) {
        if (auto st = co_await src.readable(); !st) {
          if (st.error().isEof()) co_return Status{};
          co_return st;
        }
        buf = Buffer(kSmall);
      }
      n = co_await src.read({buf.data(), buf.size()});
    }
    if (!n) {
      if (n.error().isEof()) co_return co_await dst.flush();
      co_return base::fail(n.error());
    }
    state.lastActivity = base::Clock::now();
    auto st = co_await dst.writeBehind({buf.data(), *n});
    bulk = *n == buf.size();
    buf.release();
    if (!st) co_return st;
    state.lastActivity = base::Clock::now();
  }
}

void watchLinger(const std::shared_ptr<RelayState>& s, const AsyncConnPtr& a, const AsyncConnPtr& b,
                 base::Duration linger) {
  s->linger.expires_at(s->lastActivity + linger);
  s->linger.async_wait([s, a, b, linger](const std::error_code& ec) {
    if (ec || (s->ended[0] && s->ended[1])) return;
    if (base::Clock::now() < s->lastActivity + linger) {
      watchLinger(s, a, b, linger);
      return;
    }
    (void)a->close();
    (void)b->close();
  });
}

Task<void> direction(std::shared_ptr<RelayState> s, AsyncConnPtr src, AsyncConnPtr dst, int i,
                     base::Duration linger) {
  Status st = co_await copyStream(*dst, *src, *s);
  if (st) st = dst->closeWrite();
  const bool clean = st.has_value();
  s->offer(std::move(st));
  s->ended[i] = true;
  if (!clean) {
    (void)src->close();
    (void)dst->close();
  }
  if (s->ended[0] && s->ended[1]) {
    s->linger.cancel();
    s->wake.cancel();
  } else if (clean) {
    watchLinger(s, src, dst, linger);
  }
}

}  // namespace

Task<Status> relay(AsyncConnPtr a, AsyncConnPtr b, net::RelayOptions opts) {
  if (&a->loop() != &b->loop() || !a->loop().inLoop()) {
    (void)a->close();
    (void)b->close();
    co_return base::fail("relay: both connections must belong to the caller's loop");
  }
  auto s = std::make_shared<RelayState>(a->loop().context());
  a->loop().spawn(direction(s, b, a, 1, opts.linger));
  co_await direction(s, a, b, 0, opts.linger);
  while (!s->ended[1]) (void)co_await s->wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  (void)a->close();
  (void)b->close();
  co_return *s->first;
}

}  // namespace platform::exec
