#pragma once
// A few worker threads for short CPU-bound jobs that one task splits into independent
// items, such as sealing the frames of a large write. The caller always works on its own
// batch too, so a batch finishes even when every worker is busy with someone else's.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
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
  // when all calls have returned. fn must not throw.
  template <class F>
  void forEach(std::size_t n, F&& fn) {
    using Fn = std::remove_reference_t<F>;
    run(n, [](void* f, std::size_t i) { (*static_cast<Fn*>(f))(i); },
        const_cast<void*>(static_cast<const void*>(&fn)));
  }

  std::size_t workers() const { return threads_.size(); }

  // The process-wide pool, started on first use and never stopped.
  static Pool& shared();

  struct Batch;

 private:
  using Item = void (*)(void*, std::size_t);
  void run(std::size_t n, Item item, void* fn);
  void work();
  std::shared_ptr<Batch> takeLocked();

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Batch>> queue_;  // each wants helpers until it has them
  std::atomic<std::size_t> queued_{0};        // helpers wanted in all of queue_
  std::size_t parked_ = 0;
  bool closed_ = false;
  std::vector<Thread> threads_;
};

}  // namespace base
