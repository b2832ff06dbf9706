#pragma once
// Helpers for tests that drive connections of the executor's loops from a test thread.

#include <dirent.h>

#include <future>
#include <optional>

#include "base/sync.hpp"
#include "platform/exec/conn.hpp"
#include "platform/net/tcp.hpp"

namespace loop_wire {

using namespace std::chrono_literals;

// Bounds every wait of a test; only a hang reaches it.
inline constexpr base::Duration kLimit = 30s;

// Starts a coroutine on its loop; the result lands in `out` and `done` fires.
template <class T>
struct Spawned {
  base::Event done;
  std::optional<T> out;
  Spawned(platform::exec::Loop& loop, platform::exec::Task<T> task) {
    asio::co_spawn(loop.context(), std::move(task), [this](std::exception_ptr, T r) {
      out.emplace(std::move(r));
      done.set();
    });
  }
  // The result, or a failure once the limit has passed.
  T get() {
    if (!done.waitFor(kLimit)) return base::fail("still running after the test's limit");
    return std::move(*out);
  }
};

// Both ends of a loopback TCP connection, each on the loops (async) or blocking as asked.
struct Ends {
  platform::net::ConnPtr client, bridge;             // the blocking ones
  platform::exec::AsyncConnPtr asyncClient, asyncBridge;  // the ones on the loops
};
inline Ends tcpEnds(bool clientOnLoop, bool bridgeOnLoop) {
  namespace exec = platform::exec;
  using AsyncResult = base::Result<exec::AsyncConnPtr>;
  Ends e;
  exec::AsyncListenerPtr aln;
  platform::net::ListenerPtr ln;
  std::string addr;
  if (bridgeOnLoop) {
    aln = exec::listen("tcp", "127.0.0.1:0", exec::Executor::get().next()).value();
    addr = aln->addr().text;
  } else {
    ln = platform::net::listen("tcp", "127.0.0.1:0").value();
    addr = ln->addr().text;
  }
  std::optional<Spawned<AsyncResult>> dialled;
  if (clientOnLoop) {
    dialled.emplace(exec::Executor::get().next(), exec::dialTcp(platform::net::parseTcpAddr(addr).value()));
  } else {
    e.client = platform::net::dial("tcp", addr).value();
  }
  if (bridgeOnLoop) {
    Spawned<AsyncResult> acc(aln->loop(), aln->accept());
    e.asyncBridge = acc.get().value();
    (void)aln->close();
  } else {
    e.bridge = ln->accept().value();
    (void)ln->close();
  }
  if (dialled) e.asyncClient = dialled->get().value();
  return e;
}

// A blocking TCP client and the bridge's end of it, accepted on a loop.
struct Wire {
  platform::net::ConnPtr client;
  platform::exec::AsyncConnPtr bridge;
};
inline Wire tcpWire() {
  Ends e = tcpEnds(false, true);
  return {e.client, e.asyncBridge};
}

// One end's handshake, run on a thread of its own for a blocking connection or as a coroutine
// on an async connection's loop; get() waits for it and gives the blocking face.
class Pending {
 public:
  template <class F>
  static Pending onThread(F f) {
    Pending p;
    p.fut_ = std::async(std::launch::async, [f = std::move(f)]() -> base::Result<platform::net::ConnPtr> {
      auto r = f();
      if (!r) return base::fail(r.error());
      return platform::net::ConnPtr(std::move(*r));
    }).share();
    return p;
  }
  template <class C>
  static Pending onLoop(platform::exec::Loop& loop, platform::exec::Task<base::Result<C>> task) {
    using Out = base::Result<platform::net::ConnPtr>;
    // Shared with the coroutine's completion, which may come after a failed test has gone.
    struct State {
      base::Event done;
      std::optional<Out> out;
    };
    auto st = std::make_shared<State>();
    asio::co_spawn(
        loop.context(),
        [](platform::exec::Task<base::Result<C>> t) -> platform::exec::Task<Out> {
          auto r = co_await std::move(t);
          if (!r) co_return base::fail(r.error());
          co_return platform::exec::blocking(platform::exec::AsyncConnPtr(std::move(*r)));
        }(std::move(task)),
        [st](std::exception_ptr, Out r) {
          st->out.emplace(std::move(r));
          st->done.set();
        });
    Pending p;
    p.fut_ = std::async(std::launch::deferred, [st]() -> Out {
      if (!st->done.waitFor(kLimit)) return base::fail("still running after the test's limit");
      return std::move(*st->out);
    }).share();
    return p;
  }
  base::Result<platform::net::ConnPtr> get() const { return fut_.get(); }

 private:
  std::shared_future<base::Result<platform::net::ConnPtr>> fut_;
};

inline int threadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

}  // namespace loop_wire
