#pragma once
// Deadlines are absolute points on the monotonic clock; the zero time point means "none".

#include <chrono>

namespace base {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
using Duration = Clock::duration;
using namespace std::chrono_literals;

inline constexpr Deadline kNoDeadline{};

inline bool hasDeadline(Deadline d) { return d != kNoDeadline; }
inline Deadline deadlineIn(Duration d) { return Clock::now() + d; }
// The earlier of two deadlines, treating the zero point as "none".
inline Deadline earliest(Deadline a, Deadline b) {
  if (!hasDeadline(a)) return b;
  if (!hasDeadline(b)) return a;
  return a < b ? a : b;
}

}  // namespace base
