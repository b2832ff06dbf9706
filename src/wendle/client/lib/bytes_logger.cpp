/*
 * Sums traffic under a mutex and lets a detached thread log and reset the totals periodically. The
 * logger and the thread share one State, and the logger's destructor signals the thread through
 * its stop event.
 */
#include "wendle/client/lib/bytes_logger.hpp"

#include <mutex>

#include "base/sync.hpp"
#include "base/thread.hpp"
#include "wendle/common/log/log.hpp"

namespace wendle::client::lib {

// Held by shared_ptr on both sides, because the detached thread may still be using it after the
// logger is gone.
struct bytesSyncLogger::State {
  std::mutex mu;
  std::int64_t inbound = 0, outbound = 0, inEvents = 0, outEvents = 0;
  base::Event stop;
};

namespace {
constexpr auto kReportPeriod = std::chrono::seconds(5);

void report(const std::shared_ptr<bytesSyncLogger::State>& s) {
  // Each deadline builds on the previous one, not on the current time, so time spent logging does
  // not stretch the period: reports fall at 5, 10, 15 seconds.
  for (auto next = base::Clock::now() + kReportPeriod;; next += kReportPeriod) {
    if (s->stop.waitUntil(next)) return;
    std::int64_t in, out, inN, outN;
    {
      // Copying and zeroing under one lock keeps a count added in between from being lost; the
      // logging happens after the lock is released.
      std::lock_guard lk(s->mu);
      in = s->inbound;
      out = s->outbound;
      inN = s->inEvents;
      outN = s->outEvents;
      s->inbound = s->outbound = s->inEvents = s->outEvents = 0;
    }
    if (inN > 0 || outN > 0) {
      log::printf("Traffic Bytes (in|out): {} | {} -- ({} OnMessages, {} Sends)", in, out, inN,
                  outN);
    }
  }
}
}  // namespace

// Only signals and does not join, so destruction does not wait for the reporter; counts since the
// last report go unlogged.
bytesSyncLogger::~bytesSyncLogger() { s_->stop.set(); }

void bytesSyncLogger::addInbound(std::int64_t count) {
  std::lock_guard lk(s_->mu);
  s_->inbound += count;
  ++s_->inEvents;
}

void bytesSyncLogger::addOutbound(std::int64_t count) {
  std::lock_guard lk(s_->mu);
  s_->outbound += count;
  ++s_->outEvents;
}

std::shared_ptr<bytesSyncLogger> newBytesSyncLogger() {
  auto s = std::make_shared<bytesSyncLogger::State>();
  // Without a thread of its own the counts are still kept, only never reported; the
  // connection they belong to goes on.
  (void)base::spawnDetached([s] { report(s); });
  return std::make_shared<bytesSyncLogger>(s);
}

}  // namespace wendle::client::lib
