#include "platform/webrtc/loop.hpp"

#include <condition_variable>
#include <mutex>

#include "platform/webrtc/sctp.hpp"

namespace platform::webrtc::detail {
namespace {
std::mutex gLoopMu;
// Never released: usrsctp and the loop's sources are set up once per process, so that a
// new connection never meets a loop still winding down.
std::shared_ptr<Loop>* gLoop = nullptr;

struct Call {
  const std::function<void()>* fn;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

constexpr unsigned kSctpTickMs = 10;

struct WakeSource {
  GSource base;
  Loop* loop;
};
}  // namespace

GSourceFuncs Loop::wakeFuncs_ = {
    [](GSource* s, gint* timeout) -> gboolean {
      *timeout = -1;
      return reinterpret_cast<WakeSource*>(s)->loop->pending_.load();
    },
    [](GSource* s) -> gboolean { return reinterpret_cast<WakeSource*>(s)->loop->pending_.load(); },
    [](GSource* s, GSourceFunc, gpointer) -> gboolean {
      reinterpret_cast<WakeSource*>(s)->loop->drain();
      return G_SOURCE_CONTINUE;
    },
    nullptr, nullptr, nullptr};

base::Result<std::shared_ptr<Loop>> Loop::acquire() {
  std::lock_guard lk(gLoopMu);
  if (gLoop) return *gLoop;
  std::shared_ptr<Loop> l(new Loop());
  TRY(l->start());
  gLoop = new std::shared_ptr<Loop>(l);
  return l;
}

Loop::Loop() {
  ctx_ = g_main_context_new();
  main_ = g_main_loop_new(ctx_, FALSE);
  // usrsctp runs without threads of its own; its clock is ours.
  sctpClock_ = g_timeout_source_new(kSctpTickMs);
  g_source_set_callback(
      sctpClock_,
      [](gpointer) -> gboolean {
        sctpClockTick(kSctpTickMs);
        return G_SOURCE_CONTINUE;
      },
      nullptr, nullptr);
  g_source_attach(sctpClock_, ctx_);
  wake_ = g_source_new(&wakeFuncs_, sizeof(WakeSource));
  reinterpret_cast<WakeSource*>(wake_)->loop = this;
  g_source_attach(wake_, ctx_);
}

base::Status Loop::start() {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  auto t = base::spawn([this, &mu, &cv, &started] {
    g_main_context_push_thread_default(ctx_);
    {
      // Notified under the lock: start()'s cv dies as soon as it sees started.
      std::lock_guard lk(mu);
      tid_ = pthread_self();
      started = true;
      cv.notify_all();
    }
    g_main_loop_run(main_);
    // Sources posted after the quit still hold closures; run them out.
    while (g_main_context_iteration(ctx_, FALSE)) {
    }
    g_main_context_pop_thread_default(ctx_);
  });
  if (!t) return base::fail(t.error());
  thread_ = std::move(*t);
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return started; });
  return {};
}

// Only a loop whose thread did not start goes; a running one lasts as long as the process.
Loop::~Loop() {
  if (thread_.joinable()) {
    g_main_loop_quit(main_);
    g_main_context_wakeup(ctx_);
    thread_.join();
  }
  g_source_destroy(sctpClock_);
  g_source_unref(sctpClock_);
  g_source_destroy(wake_);
  g_source_unref(wake_);
  g_main_loop_unref(main_);
  g_main_context_unref(ctx_);
}

bool Loop::onLoopThread() const { return pthread_equal(pthread_self(), tid_); }

void Loop::run(const std::function<void()>& fn) {
  if (onLoopThread()) {
    fn();
    return;
  }
  Call c{&fn, {}, {}, false};
  enqueue([&c] {
    (*c.fn)();
    std::lock_guard lk(c.mu);
    c.done = true;
    c.cv.notify_all();
  });
  std::unique_lock lk(c.mu);
  c.cv.wait(lk, [&] { return c.done; });
}

void Loop::post(std::function<void()> fn) { enqueue(std::move(fn)); }

// Work crosses to the loop through our own locked queue and one permanent source that
// waits on it: no GLib object is made off the loop thread, and every hand-over is one a
// race detector can see.
void Loop::enqueue(std::function<void()> fn) {
  {
    std::lock_guard lk(qmu_);
    q_.push_back(std::move(fn));
    if (pending_.exchange(true)) return;
  }
  g_main_context_wakeup(ctx_);
}

void Loop::drain() {
  std::deque<std::function<void()>> work;
  {
    std::lock_guard lk(qmu_);
    work.swap(q_);
    pending_ = false;
  }
  for (auto& fn : work) fn();
}

void Timer::start(Loop& loop, unsigned ms, std::function<bool()> fn) {
  stop();
  fn_ = std::move(fn);
  src_ = g_timeout_source_new(ms);
  g_source_set_callback(src_, fire, this, nullptr);
  g_source_attach(src_, loop.context());
}

void Timer::stop() {
  if (!src_) return;
  g_source_destroy(src_);
  g_source_unref(src_);
  src_ = nullptr;
}

gboolean Timer::fire(gpointer p) {
  auto* t = static_cast<Timer*>(p);
  // fn may stop or restart this timer, or destroy its owner; keep nothing of t after it.
  GSource* src = t->src_;
  auto fn = t->fn_;
  bool again = fn();
  if (!again && g_main_current_source() == src && !g_source_is_destroyed(src)) {
    t->stop();
  }
  return again ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

}  // namespace platform::webrtc::detail
