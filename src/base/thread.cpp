#include "base/thread.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace base {

namespace {

void* trampoline(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

pthread_t start(std::function<void()> fn, std::size_t stackSize, bool detached) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stackSize);
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* heap = new std::function<void()>(std::move(fn));
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, trampoline, heap);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // Out of threads: nothing sensible can continue.
    std::fprintf(stderr, "pthread_create failed: %d\n", rc);
    std::abort();
  }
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

Thread spawn(std::function<void()> fn, std::size_t stackSize) {
  Thread t;
  t.tid_ = start(std::move(fn), stackSize, false);
  t.joinable_ = true;
  return t;
}

void spawnDetached(std::function<void()> fn, std::size_t stackSize) {
  start(std::move(fn), stackSize, true);
}

}  // namespace base
