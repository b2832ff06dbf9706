#pragma once
// Helpers shared by the fuzz targets: an invariant check that stops the run with a stack
// trace, a cursor over the input, and a scripted connection.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "platform/net/conn.hpp"

// A broken invariant is a finding: abort so the engine saves the input.
#define FUZZ_CHECK(cond)                                                             \
  do {                                                                               \
    if (!(cond)) {                                                                   \
      std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                  \
    }                                                                                \
  } while (0)

namespace fuzz {

// Starts the fixed random streams again (common/replay.cpp does so before every input): for a
// target whose one-time setup draws from them, so that its input's own draws start afresh.
void restartRandom();

// Takes pieces off the front of the input; past the end everything is zero or empty.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(byte() << 8 | byte()); }
  bool flag() { return byte() & 1; }
  base::ByteSpan bytes(std::size_t n) {
    n = std::min(n, size_ - pos_);
    base::ByteSpan out(data_ + pos_, n);
    pos_ += n;
    return out;
  }
  // A piece whose length is the next byte.
  std::string shortString() {
    auto b = bytes(byte());
    return std::string(b.begin(), b.end());
  }
  base::ByteSpan rest() { return bytes(size_ - pos_); }
  std::string restString() {
    auto b = rest();
    return std::string(b.begin(), b.end());
  }
  bool empty() const { return pos_ >= size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// A connection whose peer sends a fixed script in reads of at most `chunk` bytes and then
// ends the stream; everything written to it is kept. Reads never block, so a handshake
// driven over it runs to its end at once.
class ScriptConn final : public platform::net::Conn {
 public:
  ScriptConn(base::ByteSpan script, std::size_t chunk)
      : script_(script.begin(), script.end()), chunk_(std::max<std::size_t>(chunk, 1)) {}

  base::Result<std::size_t> read(base::MutByteSpan buf) override {
    if (closed_) return base::fail(base::Error::closed());
    if (pos_ >= script_.size()) return base::fail(base::Error::eof());
    if (buf.empty()) return std::size_t{0};
    std::size_t n = std::min({buf.size(), chunk_, script_.size() - pos_});
    std::memcpy(buf.data(), script_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  base::Status write(base::ByteSpan buf) override {
    if (closed_) return base::fail(base::Error::closed());
    written.insert(written.end(), buf.begin(), buf.end());
    return {};
  }
  base::Status close() override {
    closed_ = true;
    return {};
  }
  platform::net::Addr localAddr() const override { return {"pipe", "local"}; }
  platform::net::Addr remoteAddr() const override { return {"pipe", "remote"}; }
  base::Status setReadDeadline(base::Deadline) override { return {}; }
  base::Status setWriteDeadline(base::Deadline) override { return {}; }

  std::size_t consumed() const { return pos_; }
  bool closed() const { return closed_; }
  base::Bytes written;

 private:
  base::Bytes script_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace fuzz
