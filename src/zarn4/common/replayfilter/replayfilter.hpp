#pragma once
// Remembers what the server has already accepted (client handshake MACs), so that a recorded
// handshake cannot be played back. Entries expire after a time-to-live measured on the
// monotonic clock: setting the wall clock back neither ages nor empties the filter.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "platform/crypto/siphash.hpp"

namespace zarn4::common::replayfilter {

// A full filter drops its oldest entries, whatever their age.
inline constexpr std::size_t kMaxFilterSize = 100 * 1024;

// Shared by all connections of a server factory; thread-safe.
class ReplayFilter {
 public:
  // Keyed with 16 bytes from the system source; fails only if that source does.
  static base::Result<std::unique_ptr<ReplayFilter>> New(base::Duration ttl);
  ReplayFilter(std::uint64_t k0, std::uint64_t k1, base::Duration ttl) : sip_(k0, k1), ttl_(ttl) {}

  // Whether buf was seen before; records it if not. now is a monotonic reading.
  bool testAndSet(base::Clock::time_point now, base::ByteSpan buf);
  std::size_t size() const;

 private:
  struct Entry {
    std::uint64_t digest;
    base::Clock::time_point firstSeen;
  };
  void compactLocked(base::Clock::time_point now);

  const platform::crypto::SipHash24 sip_;  // keyed, never updated: copied per digest
  const base::Duration ttl_;
  mutable std::mutex mu_;
  std::deque<Entry> fifo_;  // oldest first; only ever trimmed from the front
  std::unordered_set<std::uint64_t> seen_;
};

}  // namespace zarn4::common::replayfilter
