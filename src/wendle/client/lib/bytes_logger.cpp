#include "wendle/client/lib/bytes_logger.hpp"

#include <mutex>

#include "platform/exec/exec.hpp"
#include "wendle/common/log/log.hpp"

namespace wendle::client::lib {

struct bytesSyncLogger::State {
  std::mutex mu;
  std::int64_t inbound = 0, outbound = 0, inEvents = 0, outEvents = 0;
  platform::exec::Loop* loop = nullptr;
  platform::exec::TimerId report = 0;
};

namespace {
constexpr auto kReportPeriod = std::chrono::seconds(5);

void report(bytesSyncLogger::State& s) {
  std::int64_t in, out, inN, outN;
  {
    std::lock_guard lk(s.mu);
    in = s.inbound;
    out = s.outbound;
    inN = s.inEvents;
    outN = s.outEvents;
    s.inbound = s.outbound = s.inEvents = s.outEvents = 0;
  }
  if (inN > 0 || outN > 0) {
    log::printf("Traffic Bytes (in|out): {} | {} -- ({} OnMessages, {} Sends)", in, out, inN, outN);
  }
}
}  // namespace

bytesSyncLogger::~bytesSyncLogger() { s_->loop->cancel(s_->report); }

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
  s->loop = &platform::exec::Executor::get().next();
  s->report = s->loop->every(kReportPeriod, [weak = std::weak_ptr(s)] {
    if (auto s = weak.lock()) report(*s);
  });
  return std::make_shared<bytesSyncLogger>(s);
}

}  // namespace wendle::client::lib
