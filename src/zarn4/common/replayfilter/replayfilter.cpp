/*
 * Reports whether a byte string was recorded before, remembering a keyed SipHash digest instead of
 * the bytes. Every digest sits in both fifo_, which gives the age order, and seen_, which answers
 * the lookup, so the two must change together under mu_. Old entries are dropped before the
 * lookup, so an expired digest counts as new.
 */
#include "zarn4/common/replayfilter/replayfilter.hpp"

#include "zarn4/common/csrand/csrand.hpp"

namespace zarn4::common::replayfilter {

base::Result<std::unique_ptr<ReplayFilter>> ReplayFilter::New(base::Duration ttl) {
  std::uint8_t key[16];
  TRY(csrand::bytes(key));
  return std::make_unique<ReplayFilter>(base::getU64be(key), base::getU64be(key + 8), ttl);
}

bool ReplayFilter::testAndSet(base::Clock::time_point now, base::ByteSpan buf) {
  const std::uint64_t digest = platform::crypto::SipHash24(sip_).update(buf).final();
  std::lock_guard lock(mu_);
  compactLocked(now);
  if (seen_.contains(digest)) return true;
  fifo_.push_back(Entry{digest, now});
  seen_.insert(digest);
  return false;
}

void ReplayFilter::compactLocked(base::Clock::time_point now) {
  while (!fifo_.empty()) {
    const Entry& e = fifo_.front();
    // A full filter skips the age test and loses its front entry even if it is recent. A ttl_ of
    // zero or less skips it too, which empties the filter on each call.
    if (fifo_.size() < kMaxFilterSize && ttl_ > base::Duration::zero()) {
      const auto age = now - e.firstSeen;
      if (age < base::Duration::zero()) {
        // Time ran backwards: nothing in the filter can be aged sensibly any more.
        fifo_.clear();
        seen_.clear();
        return;
      }
      // Entries are in arrival order, so the first one still young enough ends the scan.
      if (age < ttl_) return;
    }
    seen_.erase(e.digest);
    fifo_.pop_front();
  }
}

std::size_t ReplayFilter::size() const {
  std::lock_guard lock(mu_);
  return fifo_.size();
}

}  // namespace zarn4::common::replayfilter
