#pragma once
// Traffic counters of the peers a session uses, reported every 5 seconds on a loop's timer.

#include <cstdint>
#include <memory>

namespace wendle::client::lib {

class bytesLogger {
 public:
  virtual ~bytesLogger() = default;
  virtual void addInbound(std::int64_t count) = 0;
  virtual void addOutbound(std::int64_t count) = 0;
};

class bytesNullLogger : public bytesLogger {
 public:
  void addInbound(std::int64_t) override {}
  void addOutbound(std::int64_t) override {}
};

// Counts under a lock instead of queueing each count, so a peer's message handler never waits
// for the reporter. The report stops when the logger is destroyed.
class bytesSyncLogger : public bytesLogger {
 public:
  struct State;
  explicit bytesSyncLogger(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ~bytesSyncLogger() override;
  void addInbound(std::int64_t count) override;
  void addOutbound(std::int64_t count) override;

 private:
  std::shared_ptr<State> s_;
};

// Starts the reports.
std::shared_ptr<bytesSyncLogger> newBytesSyncLogger();

}  // namespace wendle::client::lib
