#include "base/thread.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace base {

// One task's function and whether it has returned; join() waits for that, not for the thread,
// which may go on to run other tasks.
struct Thread::Task {
  std::function<void()> fn;
  std::atomic<bool> done{false};
};

namespace {

std::atomic<int> failingStarts{0};

// Threads whose task has ended wait here a while for the next one: a bridge starts two tasks
// per connection, and reusing a thread spares the clone, the stack mapping and the exit.
constexpr std::size_t kMaxIdle = 64;
constexpr auto kIdleLife = std::chrono::seconds(2);

// Owned by its thread and, while it hands a task over, by the spawn that took it from the
// idle list: the worker may run that task, end and let go of its share before the spawn has
// returned.
struct Worker {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<Thread::Task> next;
  pthread_t tid{};
};
using WorkerPtr = std::shared_ptr<Worker>;

struct Idle {
  std::mutex mu;
  std::vector<WorkerPtr> workers;  // the most recently parked last: its stack is warmest
};
// Leaked on purpose: parked threads may outlive every static destructor.
Idle& idle() {
  static Idle* i = new Idle;
  return *i;
}

// Puts w among the idle threads; false when there are enough already and it should exit.
bool enlist(const WorkerPtr& w) {
  Idle& pool = idle();
  std::lock_guard lk(pool.mu);
  if (pool.workers.size() >= kMaxIdle) return false;
  pool.workers.push_back(w);
  return true;
}

// Waits for the next task of an enlisted worker; null when none came in time and it should exit.
std::shared_ptr<Thread::Task> nextTask(Worker* w) {
  Idle& pool = idle();
  std::unique_lock lk(w->mu);
  auto handed = [&] { return w->next != nullptr; };
  if (!w->cv.wait_for(lk, kIdleLife, handed)) {
    lk.unlock();
    {
      std::lock_guard plk(pool.mu);
      auto it = std::find_if(pool.workers.begin(), pool.workers.end(),
                             [w](const WorkerPtr& p) { return p.get() == w; });
      if (it != pool.workers.end()) {
        pool.workers.erase(it);
        return nullptr;
      }
    }
    // Taken by a spawn just as the wait ran out: its task is on the way.
    lk.lock();
    w->cv.wait(lk, handed);
  }
  return std::move(w->next);
}

struct Start {
  WorkerPtr worker;
  std::shared_ptr<Thread::Task> task;
  bool reusable;
};

void* trampoline(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  WorkerPtr w = std::move(start->worker);
  w->tid = pthread_self();  // read by spawns only after this worker has enlisted
  std::shared_ptr<Thread::Task> task = std::move(start->task);
  const bool reusable = start->reusable;
  start.reset();
  while (task) {
    task->fn();
    task->fn = nullptr;  // what it captured goes before join() returns, as with a real exit
    // Idle before the task counts as done, so that whoever joined it finds the thread
    // either parked or on its way out.
    const bool stay = reusable && enlist(w);
    task->done.store(true, std::memory_order_release);
    task->done.notify_all();
    task.reset();
    if (!stay) break;
    task = nextTask(w.get());
  }
  return nullptr;
}

struct Started {
  pthread_t tid;
  std::shared_ptr<Thread::Task> task;
};

Result<Started> start(std::function<void()> fn, std::size_t stackSize) {
  for (int n = failingStarts.load(); n > 0;) {
    if (failingStarts.compare_exchange_weak(n, n - 1)) return fail(Error::os(EAGAIN, "pthread_create"));
  }
  auto task = std::make_shared<Thread::Task>();
  task->fn = std::move(fn);
  const bool reusable = stackSize == kDefaultStack;
  if (reusable) {
    WorkerPtr w;
    {
      Idle& pool = idle();
      std::lock_guard lk(pool.mu);
      if (!pool.workers.empty()) {
        w = std::move(pool.workers.back());
        pool.workers.pop_back();
      }
    }
    if (w) {
      pthread_t tid;
      {
        std::lock_guard lk(w->mu);
        w->next = task;
        tid = w->tid;
      }
      // Outside the lock, so that the worker does not wake into a lock still held and sleep
      // again on it; our share keeps w alive whatever the worker has done meanwhile.
      w->cv.notify_one();
      return Started{tid, std::move(task)};
    }
  }

  auto s = std::make_unique<Start>(Start{std::make_shared<Worker>(), task, reusable});
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, trampoline, s.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(Error::os(rc, "pthread_create"));
  // The new thread owns it now, and may already have finished and freed it.
  (void)s.release();
  return Started{tid, std::move(task)};
}

}  // namespace

Thread& Thread::operator=(Thread&& o) noexcept {
  if (this != &o) {
    if (joinable()) join();
    tid_ = o.tid_;
    task_ = std::move(o.task_);
  }
  return *this;
}

Thread::~Thread() {
  if (joinable()) join();
}

void Thread::join() {
  if (!task_) return;
  task_->done.wait(false, std::memory_order_acquire);
  task_.reset();
}

Result<Thread> spawn(std::function<void()> fn, std::size_t stackSize) {
  Started s = TRY(start(std::move(fn), stackSize));
  return Thread(s.tid, std::move(s.task));
}

Status spawnDetached(std::function<void()> fn, std::size_t stackSize) {
  TRY(start(std::move(fn), stackSize));
  return {};
}

std::size_t idleThreads() {
  Idle& pool = idle();
  std::lock_guard lk(pool.mu);
  return pool.workers.size();
}

void failThreadStartsForTest(int count) { failingStarts.store(count); }

}  // namespace base
