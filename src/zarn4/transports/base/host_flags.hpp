#pragma once
// Program flags that belong to a transport but are parsed by the host before any factory
// exists; written once during start-up, read afterwards.

#include <atomic>

namespace zarn4::transports {

// -zarn4-distBias: table generation of the zarn4 length and timing distributions.
inline std::atomic<bool>& zarn4DistBias() {
  static std::atomic<bool> value{false};
  return value;
}

}  // namespace zarn4::transports
