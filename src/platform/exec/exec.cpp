#include "platform/exec/exec.hpp"

#include <sched.h>

#include <asio/experimental/as_tuple.hpp>

#include "platform/net/socket.hpp"

namespace platform::exec {

struct Loop::Timer {
  explicit Timer(asio::io_context& ctx) : timer(ctx) {}
  TimerId id = 0;
  asio::steady_timer timer;
  base::Duration period{};
  std::function<void()> fn;
  std::atomic<bool> canceled{false};
  bool running = false;  // on the loop: fn is on the stack, a cancel from it must not free it
};

namespace {
thread_local Loop* currentLoop = nullptr;
}  // namespace

Loop* Loop::current() { return currentLoop; }

Loop::Loop() : work_(ctx_.get_executor()) {
  // The reactor (its epoll and timer descriptors) is made now rather than on first use, so
  // that a process's descriptors do not grow after it has started.
  { asio::steady_timer warm(ctx_); }
  thread_ = std::thread([this] {
    currentLoop = this;
    // A loop thread never waits in the blocking connections' ppoll, but it may call into code
    // that does; their wake signal must stay blocked here as on every thread.
    net::detail::blockWakeSignal();
    ctx_.run();
  });
}

Loop::~Loop() { stop(); }

void Loop::stop() {
  if (!thread_.joinable()) return;
  work_.reset();
  ctx_.stop();
  if (inLoop()) {
    thread_.detach();
    return;
  }
  thread_.join();
  std::unordered_map<TimerId, std::shared_ptr<Timer>> left;
  {
    std::lock_guard lk(mu_);
    left.swap(timers_);
  }
}

TimerId Loop::add(base::Deadline when, base::Duration period, std::function<void()> fn) {
  static std::atomic<TimerId> lastId{0};
  auto t = std::make_shared<Timer>(ctx_);
  t->id = lastId.fetch_add(1, std::memory_order_relaxed) + 1;
  t->period = period;
  t->fn = std::move(fn);
  t->timer.expires_at(when);
  {
    std::lock_guard lk(mu_);
    timers_.emplace(t->id, t);
  }
  // asio timers are not safe to start from another thread than their loop's.
  if (inLoop()) {
    arm(t);
  } else {
    post([this, t] { arm(t); });
  }
  return t->id;
}

void Loop::arm(const std::shared_ptr<Timer>& t) {
  if (t->canceled.load(std::memory_order_acquire)) return;
  t->timer.async_wait([this, t](const std::error_code& ec) {
    if (ec || t->canceled.load(std::memory_order_acquire)) return;
    if (t->period == base::Duration::zero()) {
      std::shared_ptr<Timer> own;
      {
        std::lock_guard lk(mu_);
        if (auto it = timers_.find(t->id); it != timers_.end()) {
          own = std::move(it->second);
          timers_.erase(it);
        }
      }
      auto fn = std::move(t->fn);
      fn();
      return;  // fn and what it holds go here, on the loop, outside mu_
    }
    const auto now = base::Clock::now();
    auto next = t->timer.expiry() + t->period;
    if (next <= now) next = now + t->period;  // skip the ticks missed
    t->running = true;
    t->fn();
    t->running = false;
    if (t->canceled.load(std::memory_order_acquire)) {
      auto fn = std::move(t->fn);
      return;
    }
    t->timer.expires_at(next);
    arm(t);
  });
}

void Loop::cancel(TimerId id) {
  std::shared_ptr<Timer> t;
  {
    std::lock_guard lk(mu_);
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    t = std::move(it->second);
    timers_.erase(it);
  }
  t->canceled.store(true, std::memory_order_release);
  auto drop = [t = std::move(t)]() mutable {
    t->timer.cancel();
    if (!t->running) auto fn = std::move(t->fn);
  };
  if (inLoop()) {
    drop();
  } else {
    post(std::move(drop));
  }
}

std::size_t Loop::timers() const {
  std::lock_guard lk(mu_);
  return timers_.size();
}

namespace {
std::size_t usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}
}  // namespace

Executor::Executor(std::size_t loops, std::size_t workers)
    : workers_(std::max<std::size_t>(1, workers)),
      besideSlots_(std::min(std::max<std::size_t>(1, workers), usableCores() / 6)) {
  if (loops == 0) loops = usableCores();
  loops_.reserve(loops);
  for (std::size_t i = 0; i < loops; ++i) loops_.push_back(std::make_unique<Loop>());
}

Executor::~Executor() {
  for (auto& l : loops_) l->stop();
  workers_.join();
}

namespace {
std::atomic<std::size_t> processLoops{0}, processWorkers{2};
}  // namespace

void Executor::setProcessSize(std::size_t loops, std::size_t workers) {
  processLoops = loops;
  processWorkers = workers;
}

Executor& Executor::get() {
  // Never destroyed: coroutines of detached connections may still run while statics go.
  static Executor* e = new Executor(processLoops.load(), processWorkers.load());
  return *e;
}

bool Executor::reserveWorker() {
  if (busy_.fetch_add(1, std::memory_order_acq_rel) < besideSlots_) return true;
  releaseWorker();
  return false;
}

Beside::Beside(Loop& loop) : loop_(loop) {}

bool Beside::reserve() {
  if (running_ || reserved_) return false;
  reserved_ = Executor::get().reserveWorker();
  return reserved_;
}

void Beside::cancel() {
  if (!reserved_) return;
  reserved_ = false;
  Executor::get().releaseWorker();
}

void Beside::start(std::function<void()> fn) {
  reserved_ = false;
  running_ = true;
  state_ = std::make_shared<State>(loop_.context());
  asio::post(Executor::get().workers(), [s = state_, fn = std::move(fn), &loop = loop_]() mutable {
    fn();
    Executor::get().releaseWorker();
    loop.post([s = std::move(s), fn = std::move(fn)]() mutable {
      s->done = true;
      s->wake.cancel();
      fn = nullptr;
    });
  });
}

Task<void> Beside::join() {
  if (!running_) co_return;
  auto s = state_;
  while (!s->done) (void)co_await s->wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  running_ = false;
  state_.reset();
}

Task<void> sleepUntil(base::Deadline d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  (void)co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace platform::exec
