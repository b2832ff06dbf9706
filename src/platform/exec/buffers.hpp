#pragma once
// Buffers that a connection takes for one read or write and hands back, kept per loop
// thread: a loop needs only as many as it has connections moving bytes at that moment, and
// an idle connection holds none.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform::exec {

class Buffer {
 public:
  // At least n bytes, not zero-filled; none for 0.
  explicit Buffer(std::size_t n);
  ~Buffer();
  Buffer(Buffer&& o) noexcept : data_(std::move(o.data_)), size_(o.size_) { o.size_ = 0; }
  Buffer& operator=(Buffer&& o) noexcept;
  std::uint8_t* data() { return data_.get(); }
  std::size_t size() const { return size_; }
  explicit operator bool() const { return data_ != nullptr; }
  // Hands the memory back now.
  void release();

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

// Hands back the buffers the calling thread keeps for reuse, for a loop that has gone idle.
void releaseCachedBuffers();

}  // namespace platform::exec
