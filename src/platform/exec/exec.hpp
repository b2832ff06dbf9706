#pragma once
// One executor per process: an event loop per core (epoll, edge-triggered), the loops' timers,
// work posted across loops, and a few workers for CPU-heavy jobs. Connection code runs as
// coroutines on one loop, so what a connection owns is touched by one thread only.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "base/time.hpp"

namespace platform::exec {

template <class T = void>
using Task = asio::awaitable<T>;

using TimerId = std::uint64_t;  // 0 is never a timer

class Loop {
 public:
  Loop();
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  asio::io_context& context() { return ctx_; }
  bool inLoop() const { return current() == this; }
  // The loop whose thread this is, or null.
  static Loop* current();

  void post(std::function<void()> fn) { asio::post(ctx_, std::move(fn)); }
  // Starts a coroutine on this loop; it runs until it returns (or the loop stops).
  void spawn(Task<void> task) { asio::co_spawn(ctx_, std::move(task), asio::detached); }

  // Timers run their callback on this loop, from any thread's call. A callback must not
  // block: it holds up every connection of the loop. cancel never waits: called on the loop
  // (a callback canceling itself included) the callback will not run; called elsewhere, a
  // run already due may still happen once. Callbacks are destroyed on the loop, never under
  // a lock.
  TimerId at(base::Deadline when, std::function<void()> fn) { return add(when, {}, std::move(fn)); }
  TimerId after(base::Duration d, std::function<void()> fn) {
    return add(base::Clock::now() + d, {}, std::move(fn));
  }
  // The first run one period from now; a run that falls behind skips the missed ticks.
  TimerId every(base::Duration period, std::function<void()> fn) {
    return add(base::Clock::now() + period, period, std::move(fn));
  }
  void cancel(TimerId id);
  // Timers not yet run or canceled (for tests and leak checks).
  std::size_t timers() const;

  // Stops the thread; the loop's coroutines and timers are destroyed with it.
  void stop();

 private:
  struct Timer;
  TimerId add(base::Deadline when, base::Duration period, std::function<void()> fn);
  void arm(const std::shared_ptr<Timer>& t);

  asio::io_context ctx_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  mutable std::mutex mu_;  // guards timers_: ids are handed out and canceled from any thread
  std::unordered_map<TimerId, std::shared_ptr<Timer>> timers_;
  std::thread thread_;
};

class Executor {
 public:
  // loops: 0 for one per usable core.
  explicit Executor(std::size_t loops = 0, std::size_t workers = 2);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // The process's executor, started on first use and never stopped.
  static Executor& get();
  // The size get() starts with (loops 0: one per usable core); only before its first use.
  static void setProcessSize(std::size_t loops, std::size_t workers);

  std::size_t size() const { return loops_.size(); }
  Loop& loop(std::size_t i) { return *loops_[i % loops_.size()]; }
  // The loops in turn, for spreading new connections.
  Loop& next() { return loop(next_.fetch_add(1, std::memory_order_relaxed)); }

  asio::thread_pool& workers() { return workers_; }
  // A worker for a job that runs beside its loop, or false when every one that may has one: a
  // stream then does its work on its own loop rather than queueing behind others'. One for
  // every six usable cores: on fewer, the hand-offs cost the loops more than they gain.
  bool reserveWorker();
  void releaseWorker() { busy_.fetch_sub(1, std::memory_order_acq_rel); }

 private:
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<std::size_t> next_{0};
  asio::thread_pool workers_;
  const std::size_t besideSlots_;
  std::atomic<std::size_t> busy_{0};
};

// One job at a time that a connection runs on a worker while its loop goes on, such as
// opening the next batch of frames while the last batch is written out.
class Beside {
 public:
  explicit Beside(Loop& loop);
  // Takes a worker if one is free; start then must follow (or cancel, to give it back).
  bool reserve();
  void cancel();
  // Runs fn on the reserved worker; fn is destroyed on the loop.
  void start(std::function<void()> fn);
  bool running() const { return running_; }
  // On the loop: resumes once the job has ended (at once when none runs).
  Task<void> join();

 private:
  struct State {
    explicit State(asio::io_context& ctx) : wake(ctx) { wake.expires_at(asio::steady_timer::time_point::max()); }
    bool done = false;
    asio::steady_timer wake;
  };
  Loop& loop_;
  std::shared_ptr<State> state_;
  bool reserved_ = false, running_ = false;
};

// Runs fn on the process's workers and resumes the caller on its own loop with the result.
template <class F>
auto offload(F fn) -> Task<decltype(fn())> {
  auto home = co_await asio::this_coro::executor;
  auto pool = Executor::get().workers().get_executor();
  co_await asio::post(pool, asio::bind_executor(pool, asio::use_awaitable));
  if constexpr (std::is_void_v<decltype(fn())>) {
    fn();
    co_await asio::post(home, asio::bind_executor(home, asio::use_awaitable));
  } else {
    auto r = fn();
    co_await asio::post(home, asio::bind_executor(home, asio::use_awaitable));
    co_return r;
  }
}

// Suspends the caller until d (a past time: resumes through the loop at once).
Task<void> sleepUntil(base::Deadline d);

}  // namespace platform::exec
