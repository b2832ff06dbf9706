#pragma once
// A few worker threads for short CPU-bound jobs that one task splits into independent
// items, such as sealing the frames of a large write. The caller always works on its own
// batch too, so a batch finishes even when every worker is busy with someone else's.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "base/thread.hpp"

namespace base {

class Pool {
 public:
  // workers may be 0: every batch then runs on its caller alone.
  explicit Pool(std::size_t workers);
  ~Pool();  // waits for the workers to finish what they hold
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Calls fn(i) once for every i in [0, n), concurrently and in no set order, and returns
  // when all calls have returned. fn must not throw. Neighbouring items go to one thread in
  // runs, so items that share cache lines are rarely split between cores. A worker is woken
  // only for every grain items beyond the caller's first grain: waking one costs about as
  // much as a few microseconds of work, so small batches stay on the caller's thread.
  template <class F>
  void forEach(std::size_t n, F&& fn, std::size_t grain = 1) {
    using Fn = std::remove_reference_t<F>;
    run(n, grain, [](void* f, std::size_t i) { (*static_cast<Fn*>(f))(i); },
        const_cast<void*>(static_cast<const void*>(&fn)));
  }

  std::size_t workers() const { return workers_.size(); }

  // The process-wide pool, started on first use and never stopped.
  static Pool& shared();

  struct Batch;

 private:
  using Item = void (*)(void*, std::size_t);
  // One worker's mailbox, on a cache line of its own: an idle worker watches only this.
  // A parked worker sleeps on its own word, so an offer wakes that worker and no other.
  struct alignas(64) Worker {
    std::atomic<Batch*> slot{nullptr};
    std::atomic<std::uint32_t> parked{0};  // 1 while the worker is (about to be) asleep
    Thread thread;
  };

  void run(std::size_t n, std::size_t grain, Item item, void* fn);
  void work(Worker& w);
  static void wake(Worker& w);

  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<std::size_t> nextWorker_{0};  // where offers start, to spread them
};

}  // namespace base
