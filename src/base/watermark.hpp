#pragma once
// The one way to bound what a peer can make us hold: a byte count with a ceiling and a low
// mark. A queue fed by a peer charges what it keeps, stops taking more (stops reading, shrinks
// the window it advertises, or refuses) once `full()`, and starts again only when draining
// brings it down to the low mark, so that a reader near the ceiling does not flap on every byte.
// Not locked: it lives under the lock of the queue it bounds.

#include <cassert>
#include <cstddef>

namespace base {

class Watermark {
 public:
  // `low` <= `high`; `high` is the most the queue may hold.
  constexpr Watermark(std::size_t high, std::size_t low) : high_(high), low_(low) {
    assert(low <= high);
  }

  // Whether `n` more bytes still fit under the ceiling.
  constexpr bool fits(std::size_t n) const { return n <= high_ - used_; }
  // Room left under the ceiling (what a window may advertise).
  constexpr std::size_t room() const { return high_ - used_; }

  // Charges `n` bytes; the caller checked fits() or holds them anyway and is now over.
  constexpr void add(std::size_t n) {
    used_ += n;
    if (used_ >= high_) paused_ = true;
  }
  // Releases `n` bytes; returns true when this crossed down to the low mark and the
  // producer should be resumed.
  constexpr bool remove(std::size_t n) {
    assert(n <= used_);
    used_ -= n;
    if (paused_ && used_ <= low_) {
      paused_ = false;
      return true;
    }
    return false;
  }

  // At the ceiling, or drained from it but not yet down to the low mark.
  constexpr bool full() const { return paused_; }
  constexpr std::size_t used() const { return used_; }
  constexpr std::size_t high() const { return high_; }
  constexpr std::size_t low() const { return low_; }

 private:
  std::size_t high_, low_;
  std::size_t used_ = 0;
  bool paused_ = false;
};

}  // namespace base
