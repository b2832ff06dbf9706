/*
 * Stamps messages and writes them as whole lines to a replaceable output. print builds the line
 * before it takes the lock that guards the output, so only the writing itself is serialised.
 */
#include "wendle/common/log/log.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>

namespace wendle::log {
namespace {

std::mutex mu;
Output output;  // empty: standard error
// Atomic because print tests it once before taking the lock.
std::atomic<bool> discarding{false};

void toStderr(std::string_view line) {
  while (!line.empty()) {
    // A write may take only part of the line, so the rest is tried again; an error drops it.
    ssize_t n = ::write(2, line.data(), line.size());
    if (n <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void setOutput(Output out) {
  std::lock_guard lk(mu);
  output = std::move(out);
  discarding = false;
}

void resetOutput() { setOutput({}); }

void discard() {
  std::lock_guard lk(mu);
  output = {};
  discarding = true;
}

std::string stamp(std::int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void print(std::string_view msg) {
  if (discarding) return;
  auto now = std::chrono::system_clock::now();
  std::string line =
      stamp(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  line += msg;
  if (line.back() != '\n') line += '\n';
  std::lock_guard lk(mu);
  // discard() may have run since the first test; its emptied output would otherwise send this line
  // to standard error.
  if (discarding) return;
  if (output) {
    output(line);
  } else {
    toStderr(line);
  }
}

}  // namespace wendle::log
