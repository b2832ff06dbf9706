#pragma once
// Threads with small stacks, so that a thread per task scales to tens of thousands.

#include <cstddef>
#include <functional>
#include <pthread.h>

namespace base {

inline constexpr std::size_t kDefaultStack = 256 * 1024;

// A joinable thread; joins on destruction if still joinable.
class Thread {
 public:
  Thread() = default;
  Thread(Thread&& o) noexcept : tid_(o.tid_), joinable_(o.joinable_) { o.joinable_ = false; }
  Thread& operator=(Thread&& o) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  bool joinable() const { return joinable_; }
  void join();
  pthread_t handle() const { return tid_; }

 private:
  friend Thread spawn(std::function<void()>, std::size_t);
  pthread_t tid_{};
  bool joinable_ = false;
};

// Starts fn on a new thread. The new thread has the net layer's wake signal blocked
// (see platform/net), like every thread of the programs.
Thread spawn(std::function<void()> fn, std::size_t stackSize = kDefaultStack);
// Starts fn on a detached thread; whatever fn uses it must co-own.
void spawnDetached(std::function<void()> fn, std::size_t stackSize = kDefaultStack);

}  // namespace base
