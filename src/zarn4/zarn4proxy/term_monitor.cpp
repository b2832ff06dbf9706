#include "zarn4/zarn4proxy/term_monitor.hpp"

#include <csignal>
#include <thread>

#include "base/thread.hpp"
#include "platform/os/os.hpp"
#include "zarn4/common/log/log.hpp"

namespace zarn4::zarn4proxy {

namespace log = common::log;

void TermMonitor::push(Item it) {
  std::lock_guard lk(mu_);
  if (!it.isSignal && items_.empty()) {
    // Nothing queued before it: counted now, in order, so that a bridge's two deltas per
    // connection neither grow the queue nor wake a waiter that only wants signals.
    numHandlers_ += it.value;
    if (numHandlers_ == 0) reachedZero_ = true;
    if (!reachedZero_ || !idleWaiter_) return;
  } else {
    items_.push_back(it);
  }
  cv_.notify_all();
}

int TermMonitor::wait(bool termOnNoHandlers) {
  std::unique_lock lk(mu_);
  for (;;) {
    // A zero reached by deltas counted at once comes before everything still queued.
    if (termOnNoHandlers && reachedZero_) return SIGTERM;
    if (items_.empty()) {
      idleWaiter_ = termOnNoHandlers;
      cv_.wait(lk);
      idleWaiter_ = false;
      continue;
    }
    Item it = items_.front();
    items_.pop_front();
    if (it.isSignal) {
      reachedZero_ = false;  // consumed by this wait along with the signal after it
      return it.value;
    }
    numHandlers_ += it.value;
    if (termOnNoHandlers && numHandlers_ == 0) return SIGTERM;
  }
}

void TermMonitor::termOnStdinClose(int fd) {
  auto st = platform::os::drainUntilEof(fd);
  log::Noticef("Stdin is closed or unreadable: {}", st ? std::string("<nil>") : st.error().text());
  deliver(SIGTERM);
}

void TermMonitor::termOnPPIDChange(int recordedPpid, const std::function<int()>& currentPpid,
                                   base::Duration interval) {
  for (;;) {
    int now = currentPpid();
    if (now != recordedPpid) {
      log::Noticef("Parent pid changed: {} (was {})", now, recordedPpid);
      deliver(SIGTERM);
      return;
    }
    std::this_thread::sleep_for(interval);
  }
}

bool ptShouldExitOnStdinClose() {
  auto v = platform::os::getenv("KELVO_PT_EXIT_ON_STDIN_CLOSE");
  return v && *v == "1";
}

std::shared_ptr<TermMonitor> newTermMonitor() {
  const int ppid = platform::os::parentPid();
  platform::os::blockSignals({SIGINT, SIGTERM});
  auto m = std::make_shared<TermMonitor>();
  // Without these watchers the process could not be stopped: not starting one is fatal.
  auto watch = [](base::Status st) {
    if (!st) log::Fatal("failed to start the termination monitor: " + st.error().text());
  };
  watch(base::spawnDetached([m] {
    for (;;) {
      if (auto sig = platform::os::waitSignal({SIGINT, SIGTERM})) m->deliver(*sig);
    }
  }));
  if (ptShouldExitOnStdinClose()) {
    watch(base::spawnDetached([m] { m->termOnStdinClose(0); }));
    return m;
  }
  if (platform::os::setParentDeathSignal(SIGTERM)) {
    // The parent may have died before the request took effect; nothing would signal then.
    if (platform::os::parentPid() != ppid) m->deliver(SIGTERM);
    return m;
  }
  watch(base::spawnDetached(
      [m, ppid] { m->termOnPPIDChange(ppid, platform::os::parentPid, std::chrono::seconds(1)); }));
  return m;
}

}  // namespace zarn4::zarn4proxy
