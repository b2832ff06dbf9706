#include "base/thread.hpp"

#include <atomic>
#include <cerrno>
#include <memory>

namespace base {

namespace {

std::atomic<int> failingStarts{0};

void* trampoline(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

Result<pthread_t> start(std::function<void()> fn, std::size_t stackSize, bool detached) {
  for (int n = failingStarts.load(); n > 0;) {
    if (failingStarts.compare_exchange_weak(n, n - 1)) return fail(Error::os(EAGAIN, "pthread_create"));
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stackSize);
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto heap = std::make_unique<std::function<void()>>(std::move(fn));
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, trampoline, heap.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(Error::os(rc, "pthread_create"));
  (void)heap.release();  // the new thread owns it
  return tid;
}

}  // namespace

Thread& Thread::operator=(Thread&& o) noexcept {
  if (this != &o) {
    if (joinable_) join();
    tid_ = o.tid_;
    joinable_ = o.joinable_;
    o.joinable_ = false;
  }
  return *this;
}

Thread::~Thread() {
  if (joinable_) join();
}

void Thread::join() {
  if (!joinable_) return;
  pthread_join(tid_, nullptr);
  joinable_ = false;
}

Result<Thread> spawn(std::function<void()> fn, std::size_t stackSize) {
  Thread t;
  t.tid_ = TRY(start(std::move(fn), stackSize, false));
  t.joinable_ = true;
  return t;
}

Status spawnDetached(std::function<void()> fn, std::size_t stackSize) {
  TRY(start(std::move(fn), stackSize, true));
  return {};
}

void failThreadStartsForTest(int count) { failingStarts.store(count); }

}  // namespace base
