#include "base/pool.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>

namespace base {
namespace {

// How long a caller spins for the last items its helpers are running before it sleeps.
// Idle workers never spin: a pool that spun between the batches of one stream kept four
// cores busy to save a wake per batch.
constexpr auto kFinishSpin = std::chrono::microseconds(50);

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// The waits of the standard atomics are avoided: an 8-byte one shares a futex among all the
// workers (every offer woke them all), and each spins with sched_yield before sleeping.
void futexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
  (void)syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected,
                nullptr, nullptr, 0);
}
void futexWake(std::atomic<std::uint32_t>& word, int count) {
  (void)syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count,
                nullptr, nullptr, 0);
}
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

// Spins until ready() or the time is up; true if ready.
template <class F>
bool spinFor(std::chrono::microseconds limit, F ready) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (unsigned i = 1;; ++i) {
    if (ready()) return true;
    cpuRelax();
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) return ready();
  }
}

}  // namespace

// Owned jointly by the caller and every mailbox it was put in: a worker may pick it up
// after the caller has returned, find nothing left to claim and drop it.
struct Pool::Batch {
  Item item = nullptr;
  void* fn = nullptr;
  std::size_t n = 0;
  std::size_t claim = 1;  // items taken at a time: neighbours stay on one thread
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint32_t> unfinished{0};
  std::atomic<std::uint32_t> callerAsleep{0};
  std::atomic<int> refs{1};

  // Claims and runs items until none are left.
  void drain() {
    std::uint32_t ran = 0;
    for (std::size_t i; (i = next.fetch_add(claim, std::memory_order_relaxed)) < n;) {
      const std::size_t end = std::min(n, i + claim);
      for (; i < end; ++i, ++ran) item(fn, i);
    }
    if (ran > 0 && unfinished.fetch_sub(ran, std::memory_order_seq_cst) == ran &&
        callerAsleep.load(std::memory_order_seq_cst) != 0) {
      futexWake(unfinished, INT_MAX);
    }
  }
  void waitFinished() {
    callerAsleep.store(1, std::memory_order_seq_cst);
    for (std::uint32_t u; (u = unfinished.load(std::memory_order_seq_cst)) != 0;) {
      futexWait(unfinished, u);
    }
  }
  void release() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
};

namespace {
// Put in a mailbox to stop its worker.
Pool::Batch stopBatch;
}  // namespace

Pool::Pool(std::size_t workers) {
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) workers_.push_back(std::make_unique<Worker>());
  // Under a task limit the pool makes do with the workers it got; callers always help.
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    auto t = spawn([this, raw = workers_[i].get()] { work(*raw); });
    if (!t) {
      workers_.resize(i);
      break;
    }
    workers_[i]->thread = std::move(*t);
  }
}

Pool::~Pool() {
  for (auto& w : workers_) {
    // A mailbox holds one batch at a time: wait for the worker to empty it.
    for (Batch* none = nullptr; !w->slot.compare_exchange_weak(none, &stopBatch); none = nullptr) {
      std::this_thread::yield();
    }
    wake(*w);
  }
  for (auto& w : workers_) w->thread.join();
}

// The worker announces that it parks before it looks at its slot a last time, and the offerer
// fills the slot before it looks at the announcement: one of them sees the other.
void Pool::wake(Worker& w) {
  if (w.parked.exchange(0, std::memory_order_seq_cst) != 0) futexWake(w.parked, 1);
}

void Pool::work(Worker& w) {
  for (;;) {
    Batch* b = w.slot.load(std::memory_order_acquire);
    if (b == nullptr) {
      w.parked.store(1, std::memory_order_seq_cst);
      if (w.slot.load(std::memory_order_seq_cst) == nullptr) futexWait(w.parked, 1);
      w.parked.store(0, std::memory_order_relaxed);
      continue;
    }
    if (b == &stopBatch) return;
    b->drain();
    w.slot.store(nullptr, std::memory_order_release);
    b->release();
  }
}

void Pool::run(std::size_t n, std::size_t grain, Item item, void* fn) {
  if (n == 0) return;
  grain = std::max<std::size_t>(grain, 1);
  const std::size_t helpers = std::min(workers_.size(), (n - 1) / grain);
  if (helpers == 0) {
    for (std::size_t i = 0; i < n; ++i) item(fn, i);
    return;
  }
  auto* b = new Batch;
  b->item = item;
  b->fn = fn;
  b->n = n;
  // A few claims per thread still even out helpers that start late.
  b->claim = std::max<std::size_t>(1, n / (4 * (helpers + 1)));
  b->unfinished.store(static_cast<std::uint32_t>(n), std::memory_order_relaxed);
  // Offer it to idle workers; busy ones are skipped, and the caller does the rest.
  const std::size_t start = nextWorker_.fetch_add(1, std::memory_order_relaxed);
  for (std::size_t k = 0, offered = 0; k < workers_.size() && offered < helpers; ++k) {
    Worker& w = *workers_[(start + k) % workers_.size()];
    if (w.slot.load(std::memory_order_relaxed) != nullptr) continue;
    b->refs.fetch_add(1, std::memory_order_relaxed);
    Batch* none = nullptr;
    if (w.slot.compare_exchange_strong(none, b, std::memory_order_seq_cst)) {
      wake(w);
      ++offered;
    } else {
      b->refs.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  b->drain();
  // What is left is at most one claim per helper, already running: spin rather than sleep.
  auto finished = [&] { return b->unfinished.load(std::memory_order_acquire) == 0; };
  if (!spinFor(kFinishSpin, finished)) b->waitFinished();
  b->release();
}

Pool& Pool::shared() {
  // Leaked on purpose: workers must outlive every static that might still hand them work.
  static Pool* pool = [] {
    unsigned hw = std::max(std::thread::hardware_concurrency(), 1u);
    return new Pool(std::min<std::size_t>(hw - 1, 4));
  }();
  return *pool;
}

}  // namespace base
