#include "base/pool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace base {
namespace {

// Batches of a bulk transfer come tens of microseconds apart. A worker that waits this
// long for the next one before parking saves the caller a futex wake per helper, which
// costs about as much as the items it would hand over.
constexpr auto kIdleSpin = std::chrono::microseconds(50);

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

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

// Shared with the helpers it was offered to: one may pick it up after the caller has
// returned, find nothing left to claim and drop it.
struct Pool::Batch {
  Item item;
  void* fn;
  std::size_t n;
  std::size_t helpersWanted;  // guarded by the pool's mutex
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint32_t> unfinished;

  // Claims and runs items until none are left.
  void drain() {
    std::uint32_t ran = 0;
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n; ++ran) item(fn, i);
    if (ran > 0 && unfinished.fetch_sub(ran, std::memory_order_acq_rel) == ran) {
      unfinished.notify_all();
    }
  }
};

Pool::Pool(std::size_t workers) {
  threads_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) threads_.push_back(spawn([this] { work(); }));
}

Pool::~Pool() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

std::shared_ptr<Pool::Batch> Pool::takeLocked() {
  if (queue_.empty()) return nullptr;
  auto b = queue_.front();
  queued_.fetch_sub(1, std::memory_order_relaxed);
  if (--b->helpersWanted == 0) queue_.pop_front();
  return b;
}

void Pool::work() {
  for (;;) {
    std::shared_ptr<Batch> b;
    if (spinFor(kIdleSpin, [&] { return queued_.load(std::memory_order_relaxed) > 0; })) {
      std::lock_guard lk(mu_);
      b = takeLocked();
    }
    if (!b) {
      std::unique_lock lk(mu_);
      ++parked_;
      wake_.wait(lk, [&] { return closed_ || !queue_.empty(); });
      --parked_;
      if (queue_.empty()) return;  // closed
      b = takeLocked();
    }
    b->drain();
  }
}

void Pool::run(std::size_t n, Item item, void* fn) {
  if (n == 0) return;
  const std::size_t helpers = std::min(threads_.size(), n - 1);
  if (helpers == 0) {
    for (std::size_t i = 0; i < n; ++i) item(fn, i);
    return;
  }
  auto b = std::make_shared<Batch>();
  b->item = item;
  b->fn = fn;
  b->n = n;
  b->helpersWanted = helpers;
  b->unfinished.store(static_cast<std::uint32_t>(n), std::memory_order_relaxed);
  std::size_t wake = 0;
  {
    std::lock_guard lk(mu_);
    queue_.push_back(b);
    queued_.fetch_add(helpers, std::memory_order_relaxed);
    wake = std::min(helpers, parked_);
  }
  for (std::size_t i = 0; i < wake; ++i) wake_.notify_one();
  b->drain();
  // What is left is at most one item per helper, already running: spin rather than sleep.
  auto finished = [&] { return b->unfinished.load(std::memory_order_acquire) == 0; };
  if (!spinFor(kIdleSpin, finished)) {
    for (std::uint32_t u; (u = b->unfinished.load(std::memory_order_acquire)) != 0;) {
      b->unfinished.wait(u);
    }
  }
  // Helpers that never came must not run it later: withdraw what is still queued.
  std::lock_guard lk(mu_);
  if (b->helpersWanted > 0) {
    queued_.fetch_sub(b->helpersWanted, std::memory_order_relaxed);
    b->helpersWanted = 0;
    std::erase(queue_, b);
  }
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
