#pragma once
// Bytes that arrive on one thread for a blocking reader on another: the building block of
// in-memory pipes and of every stream that is fed from below (KCP and multiplexer streams,
// data channels, polling connections).

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "base/watermark.hpp"

namespace platform::net {

// A ring of up to `capacity` bytes (grown on demand, so idle streams stay small) with read
// and write deadlines. Once full, writers wait until the reader has drained it to half, so
// that a writer held back by a slow reader does not wake for every byte. Buffered bytes
// always reach the reader before the end the writer set with closeWrite; close() ends both
// sides at once.
// Every call may come from any thread, and close() and deadline changes wake blocked calls.
// An operation whose deadline has already passed fails with a timeout even when it could
// proceed, as a Conn must.
class BlockingBuffer {
 public:
  // `closedError` is what reads see after close() and writes after close() or closeWrite().
  explicit BlockingBuffer(std::size_t capacity, base::Error closedError = base::Error::closed());
  BlockingBuffer(const BlockingBuffer&) = delete;
  BlockingBuffer& operator=(const BlockingBuffer&) = delete;

  // Blocks until there are bytes, then returns 1..buf.size() of them. Once drained after
  // closeWrite() it returns the writer's end error (eof by default). An empty buf returns 0
  // without waiting for bytes.
  [[nodiscard]] base::Result<std::size_t> read(base::MutByteSpan buf);
  // Blocks while full until all of buf is buffered. On a timeout the bytes written so far stay.
  [[nodiscard]] base::Status write(base::ByteSpan buf);
  // Never blocks: buffers what fits and returns how much (0 when full, or not yet drained to
  // half since it was).
  [[nodiscard]] base::Result<std::size_t> tryWrite(base::ByteSpan buf);

  // The writer is done; readers drain the buffer and then get `end`.
  void closeWrite(base::Error end = base::Error::eof());
  // Drops what is buffered; blocked and later reads and writes fail with `reason` (default:
  // the closed error). Returns false when it was already closed.
  bool close(std::optional<base::Error> reason = std::nullopt);

  void setReadDeadline(base::Deadline d);
  void setWriteDeadline(base::Deadline d);

  std::size_t size() const;
  std::size_t capacity() const { return cap_; }

 private:
  // False when the deadline passed; waits at most until it.
  static bool waitLocked(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                         const base::Deadline& d);
  std::size_t pushLocked(base::ByteSpan b);
  void growLocked(std::size_t want);

  mutable std::mutex mu_;
  std::condition_variable readable_, writable_;
  const std::size_t cap_;
  std::vector<std::uint8_t> ring_;
  std::size_t head_ = 0;
  base::Watermark level_;  // the bytes in the ring
  base::Error closedError_;
  std::optional<base::Error> end_;     // set by closeWrite
  std::optional<base::Error> closed_;  // set by close
  base::Deadline readDeadline_{}, writeDeadline_{};
};

}  // namespace platform::net
