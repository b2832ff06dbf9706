/*
 * Passes bytes from writers to readers through a ring of bounded size, where each side blocks
 * until the other makes progress, a deadline passes or the buffer is closed. head_ is the read
 * position and level_ counts the bytes held; the write position follows from the two. closeWrite()
 * lets the reader drain what is left before it gets the end error, while close() drops it. All
 * state is guarded by mu_.
 */
#include "platform/net/buffer.hpp"

#include <algorithm>
#include <cstring>

namespace platform::net {

using base::Error;
using base::fail;

BlockingBuffer::BlockingBuffer(std::size_t capacity, Error closedError)
    : cap_(std::max<std::size_t>(capacity, 1)),
      ring_(std::min<std::size_t>(cap_, 4096)),
      level_(cap_, cap_ / 2),
      closedError_(std::move(closedError)) {}

// Doubles up to cap_: from 4096, a want of 10000 gives 16384, or 10000 if that is the cap. The
// bytes are laid out from the start of the new ring, hence head_ 0.
void BlockingBuffer::growLocked(std::size_t want) {
  std::size_t n = ring_.size();
  while (n < want && n < cap_) n = std::min(cap_, n * 2);
  if (n == ring_.size()) return;
  std::vector<std::uint8_t> bigger(n);
  const std::size_t size = level_.used();
  std::size_t first = std::min(size, ring_.size() - head_);
  std::memcpy(bigger.data(), ring_.data() + head_, first);
  std::memcpy(bigger.data() + first, ring_.data(), size - first);
  ring_.swap(bigger);
  head_ = 0;
}

// True does not mean that there is data or time left; callers loop and check both again.
bool BlockingBuffer::waitLocked(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                                const base::Deadline& d) {
  if (!base::hasDeadline(d)) {
    cv.wait(lk);
    return true;
  }
  if (base::Clock::now() >= d) return false;
  cv.wait_until(lk, d);
  return true;  // the caller re-reads the (possibly moved) deadline
}

base::Result<std::size_t> BlockingBuffer::read(base::MutByteSpan buf) {
  std::unique_lock lk(mu_);
  for (;;) {
    // The order matters: close and a passed deadline win even over waiting bytes, while end_ is
    // reported only when the ring is empty.
    if (closed_) return fail(*closed_);
    if (base::hasDeadline(readDeadline_) && base::Clock::now() >= readDeadline_) {
      return fail(Error::timeout());
    }
    if (buf.empty()) return 0;
    if (level_.used() > 0) break;
    if (end_) return fail(*end_);
    if (!waitLocked(readable_, lk, readDeadline_)) return fail(Error::timeout());
  }
  std::size_t n = std::min(buf.size(), level_.used());
  std::size_t first = std::min(n, ring_.size() - head_);
  std::memcpy(buf.data(), ring_.data() + head_, first);
  std::memcpy(buf.data() + first, ring_.data(), n - first);
  head_ = (head_ + n) % ring_.size();
  bool resume = level_.remove(n);
  if (level_.used() == 0) head_ = 0;  // keeps later writes contiguous
  if (resume) writable_.notify_all();
  return n;
}

// Takes what fits and returns the count, which may be 0.
std::size_t BlockingBuffer::pushLocked(base::ByteSpan b) {
  if (level_.full()) return 0;
  const std::size_t size = level_.used();
  if (size + b.size() > ring_.size()) growLocked(size + b.size());
  std::size_t n = std::min({b.size(), ring_.size() - size, level_.room()});
  if (n == 0) return 0;
  std::size_t tail = (head_ + size) % ring_.size();
  // The copy may wrap: in a ring of 4096 with tail at 4050, 100 bytes go as 46 at the end and 54
  // at the start.
  std::size_t first = std::min(n, ring_.size() - tail);
  std::memcpy(ring_.data() + tail, b.data(), first);
  std::memcpy(ring_.data(), b.data() + first, n - first);
  level_.add(n);
  readable_.notify_all();
  return n;
}

// buf shrinks as parts are accepted, so a write that times out may have left its first part in the
// ring.
base::Status BlockingBuffer::write(base::ByteSpan buf) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) return fail(*closed_);
    if (end_) return fail(closedError_);
    if (base::hasDeadline(writeDeadline_) && base::Clock::now() >= writeDeadline_) {
      return fail(Error::timeout());
    }
    buf = buf.subspan(pushLocked(buf));
    if (buf.empty()) return {};
    if (!waitLocked(writable_, lk, writeDeadline_)) return fail(Error::timeout());
  }
}

base::Result<std::size_t> BlockingBuffer::tryWrite(base::ByteSpan buf) {
  std::lock_guard lk(mu_);
  if (closed_) return fail(*closed_);
  if (end_) return fail(closedError_);
  return pushLocked(buf);
}

void BlockingBuffer::closeWrite(Error end) {
  std::lock_guard lk(mu_);
  if (end_ || closed_) return;
  end_ = std::move(end);
  readable_.notify_all();
  writable_.notify_all();
}

// True only for the call that closes. The fresh level_ discards the bytes still held.
bool BlockingBuffer::close(std::optional<Error> reason) {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  closed_ = reason ? std::move(*reason) : closedError_;
  level_ = base::Watermark(cap_, cap_ / 2);
  head_ = 0;
  readable_.notify_all();
  writable_.notify_all();
  return true;
}

void BlockingBuffer::setReadDeadline(base::Deadline d) {
  std::lock_guard lk(mu_);
  readDeadline_ = d;
  readable_.notify_all();
}

void BlockingBuffer::setWriteDeadline(base::Deadline d) {
  std::lock_guard lk(mu_);
  writeDeadline_ = d;
  writable_.notify_all();
}

std::size_t BlockingBuffer::size() const {
  std::lock_guard lk(mu_);
  return level_.used();
}

}  // namespace platform::net
