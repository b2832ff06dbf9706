/*
 * Wraps libc and Linux process calls, turning errno into base::Status where a failure is reported.
 * Signals are blocked first and then collected synchronously: blockSignals and waitSignal build
 * their sets the same way, and a signal missing from the block would take its normal action
 * instead of staying pending for waitSignal.
 */
#include "platform/os/os.hpp"

#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace platform::os {
namespace {

sigset_t makeSet(std::initializer_list<int> sigs) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : sigs) sigaddset(&set, s);
  return set;
}

}  // namespace

std::optional<std::string> getenv(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  // Copied because a later change to the environment may invalidate v.
  return std::string(v);
}

int parentPid() { return static_cast<int>(::getppid()); }

base::Status setParentDeathSignal(int sig) {
  if (::prctl(PR_SET_PDEATHSIG, static_cast<unsigned long>(sig), 0, 0, 0) != 0) {
    return base::fail(base::Error::os(errno, "prctl"));
  }
  return {};
}

void ignoreSigpipe() { ::signal(SIGPIPE, SIG_IGN); }

void blockSignals(std::initializer_list<int> sigs) {
  sigset_t set = makeSet(sigs);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::optional<int> waitSignal(std::initializer_list<int> sigs, base::Deadline deadline) {
  sigset_t set = makeSet(sigs);
  for (;;) {
    int sig;
    if (!base::hasDeadline(deadline)) {
      sig = ::sigwaitinfo(&set, nullptr);
    } else {
      auto left = deadline - base::Clock::now();
      // A deadline already past becomes a zero timeout, which still takes a signal that is
      // pending.
      if (left < base::Duration::zero()) left = base::Duration::zero();
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      // 1.5 s left is 1500000000 ns, split into 1 second and 500000000 ns.
      timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      sig = ::sigtimedwait(&set, nullptr, &ts);
    }
    if (sig > 0) return sig;
    if (errno == EAGAIN) return std::nullopt;
    // EINTR: another signal's handler ran; wait again.
  }
}

base::Status drainUntilEof(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::Error::os(errno, "read"));
    }
  }
}

}  // namespace platform::os
