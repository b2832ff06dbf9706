#pragma once
// Threads with small stacks, so that a thread per task scales to tens of thousands.

#include <cstddef>
#include <functional>
#include <memory>
#include <pthread.h>

#include "base/error.hpp"

namespace base {

inline constexpr std::size_t kDefaultStack = 256 * 1024;

// A joinable task on a thread of its own; joins on destruction if still joinable. The thread
// may be one that ran an earlier task and was kept for reuse.
class Thread {
 public:
  struct Task;

  Thread() = default;
  Thread(Thread&& o) noexcept = default;
  Thread& operator=(Thread&& o) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  bool joinable() const { return task_ != nullptr; }
  // Returns once the task's function has returned and what it captured is destroyed.
  void join();
  // The thread that runs the task.
  pthread_t handle() const { return tid_; }

  Thread(pthread_t tid, std::shared_ptr<Task> task) : tid_(tid), task_(std::move(task)) {}

 private:
  pthread_t tid_{};
  std::shared_ptr<Task> task_;
};

// Starts fn on a new thread. The new thread has the net layer's wake signal blocked
// (see platform/net), like every thread of the programs.
// Threads run out under task limits (a pids cgroup, TasksMax, ulimit -u): the error is
// "pthread_create: <errno text>" and fn has been destroyed without running, so whatever the
// task was for (usually one connection) must be closed by the caller.
[[nodiscard]] Result<Thread> spawn(std::function<void()> fn, std::size_t stackSize = kDefaultStack);
// Starts fn on a detached thread; whatever fn uses it must co-own. Fails like spawn.
[[nodiscard]] Status spawnDetached(std::function<void()> fn, std::size_t stackSize = kDefaultStack);

// Threads parked after their task, waiting to be reused; each exits after two idle seconds.
std::size_t idleThreads();

// Test hook: while set, the next `count` thread starts fail with EAGAIN, as they do at a
// task limit. 0 turns it off.
void failThreadStartsForTest(int count);

}  // namespace base
