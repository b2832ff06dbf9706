#pragma once
// Decides when the process ends: SIGINT and SIGTERM, the closing of standard input, the death
// of the parent, and (after an interrupt) the last connection handler finishing.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <condition_variable>

#include "base/time.hpp"

namespace zarn4::zarn4proxy {

class TermMonitor {
 public:
  TermMonitor() = default;
  TermMonitor(const TermMonitor&) = delete;
  TermMonitor& operator=(const TermMonitor&) = delete;

  void onHandlerStart() { push({false, +1}); }
  void onHandlerFinish() { push({false, -1}); }
  // Queues a signal; nothing queued is ever dropped.
  void deliver(int sig) { push({true, sig}); }

  // The next signal; with termOnNoHandlers, also SIGTERM once a handler delta leaves no
  // handler running.
  int wait(bool termOnNoHandlers);

  // Watchers, each run as a task of its own. Both end by delivering SIGTERM.
  void termOnStdinClose(int fd);
  void termOnPPIDChange(int recordedPpid, const std::function<int()>& currentPpid,
                        base::Duration interval);

 private:
  struct Item {
    bool isSignal;
    int value;  // the signal, or the handler delta
  };
  void push(Item it);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> items_;
  // Handlers running after every delta counted so far; deltas are counted as they come
  // while no signal waits in the queue, and queued behind one otherwise.
  int numHandlers_ = 0;
  bool reachedZero_ = false;  // a delta counted at once left no handler running
  bool idleWaiter_ = false;   // wait(true) is asleep
};

// Blocks SIGINT and SIGTERM for every thread (call before any thread starts), takes them on
// a thread of its own, and arms the stdin watcher, the parent-death signal or parent polling.
std::shared_ptr<TermMonitor> newTermMonitor();

// KELVO_PT_EXIT_ON_STDIN_CLOSE is exactly "1".
bool ptShouldExitOnStdinClose();

}  // namespace zarn4::zarn4proxy
