/*
 * Recycles buffers through per-thread free lists, one per size class: the constructor takes from
 * the calling thread's list or allocates, and release refills the releasing thread's list or frees
 * the memory.
 */
#include "platform/exec/buffers.hpp"

#include <array>
#include <utility>
#include <vector>

namespace platform::exec {
namespace {

// Size classes, and how many of each a thread keeps for reuse.
constexpr std::array<std::size_t, 4> kSizes = {16 * 1024, 32 * 1024, 64 * 1024, 320 * 1024};
// At most 1 + 2 + 1 + 1.25 = 5.25 MiB kept per thread.
constexpr std::array<std::size_t, 4> kKeep = {64, 64, 16, 4};

struct Cache {
  std::array<std::vector<std::unique_ptr<std::uint8_t[]>>, kSizes.size()> free;
};
Cache& cache() {
  static thread_local Cache c;
  return c;
}

int classOf(std::size_t n) {
  for (std::size_t i = 0; i < kSizes.size(); ++i) {
    if (n <= kSizes[i]) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

Buffer::Buffer(std::size_t n) {
  if (n == 0) return;  // an empty one, taking no memory
  const int c = classOf(n);
  if (c < 0) {
    data_ = std::make_unique_for_overwrite<std::uint8_t[]>(n);
    size_ = n;
    return;
  }
  // Rounded up to the whole class, so that release finds the same list again: 20000 bytes give
  // 32768.
  size_ = kSizes[c];
  auto& list = cache().free[c];
  if (!list.empty()) {
    data_ = std::move(list.back());
    list.pop_back();
  } else {
    data_ = std::make_unique_for_overwrite<std::uint8_t[]>(size_);
  }
}

void Buffer::release() {
  if (!data_) return;
  const int c = classOf(size_);
  if (c >= 0 && kSizes[c] == size_ && cache().free[c].size() < kKeep[c]) {
    cache().free[c].push_back(std::move(data_));
  }
  data_.reset();
  size_ = 0;
}

Buffer::~Buffer() { release(); }

void releaseCachedBuffers() {
  // Swapping with an empty vector also frees the list's own storage, which clear() would keep.
  for (auto& list : cache().free) std::vector<std::unique_ptr<std::uint8_t[]>>().swap(list);
}

Buffer& Buffer::operator=(Buffer&& o) noexcept {
  if (this != &o) {
    // Must precede the move, which would free the old memory instead of caching it.
    release();
    data_ = std::move(o.data_);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

}  // namespace platform::exec
