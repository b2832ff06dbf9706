#pragma once
// Threads with small stacks, so that a thread per task scales to tens of thousands.

#include <cstddef>
#include <functional>
#include <pthread.h>

#include "base/error.hpp"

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
  friend Result<Thread> spawn(std::function<void()>, std::size_t);
  pthread_t tid_{};
  bool joinable_ = false;
};

// Starts fn on a new thread. The new thread has the net layer's wake signal blocked
// (see platform/net), like every thread of the programs.
// Threads run out under task limits (a pids cgroup, TasksMax, ulimit -u): the error is
// "pthread_create: <errno text>" and fn has been destroyed without running, so whatever the
// task was for (usually one connection) must be closed by the caller.
[[nodiscard]] Result<Thread> spawn(std::function<void()> fn, std::size_t stackSize = kDefaultStack);
// Starts fn on a detached thread; whatever fn uses it must co-own. Fails like spawn.
[[nodiscard]] Status spawnDetached(std::function<void()> fn, std::size_t stackSize = kDefaultStack);

// Test hook: while set, the next `count` thread starts fail with EAGAIN, as they do at a
// task limit. 0 turns it off.
void failThreadStartsForTest(int count);

}  // namespace base
