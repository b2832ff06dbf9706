#pragma once
// Bounds-checked cursors for wire formats. A reader never reads past its span; every read
// either consumes what it returns or consumes nothing and reports failure.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.hpp"

namespace base {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;
using MutByteSpan = std::span<std::uint8_t>;

inline ByteSpan asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view asText(ByteSpan b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline Bytes toBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(ByteSpan data) : data_(data) {}

  std::size_t remaining() const { return data_.size(); }
  bool empty() const { return data_.empty(); }
  ByteSpan rest() const { return data_; }

  [[nodiscard]] bool u8(std::uint8_t& v) { return readInt(v, 1, true); }
  [[nodiscard]] bool u16be(std::uint16_t& v) { return readInt(v, 2, true); }
  [[nodiscard]] bool u24be(std::uint32_t& v) { return readInt(v, 3, true); }
  [[nodiscard]] bool u32be(std::uint32_t& v) { return readInt(v, 4, true); }
  [[nodiscard]] bool u64be(std::uint64_t& v) { return readInt(v, 8, true); }
  [[nodiscard]] bool u16le(std::uint16_t& v) { return readInt(v, 2, false); }
  [[nodiscard]] bool u32le(std::uint32_t& v) { return readInt(v, 4, false); }
  [[nodiscard]] bool u64le(std::uint64_t& v) { return readInt(v, 8, false); }

  // A view of the next n bytes.
  [[nodiscard]] bool bytes(std::size_t n, ByteSpan& out) {
    if (n > data_.size()) return false;
    out = data_.first(n);
    data_ = data_.subspan(n);
    return true;
  }
  [[nodiscard]] bool copy(MutByteSpan out) {
    if (out.size() > data_.size()) return false;
    if (!out.empty()) std::memcpy(out.data(), data_.data(), out.size());
    data_ = data_.subspan(out.size());
    return true;
  }
  [[nodiscard]] bool skip(std::size_t n) {
    if (n > data_.size()) return false;
    data_ = data_.subspan(n);
    return true;
  }
  // A block preceded by its length in 1, 2 or 3 big-endian bytes, as a nested reader.
  [[nodiscard]] bool prefixed8(ByteReader& out) { return prefixed(1, out); }
  [[nodiscard]] bool prefixed16(ByteReader& out) { return prefixed(2, out); }
  [[nodiscard]] bool prefixed24(ByteReader& out) { return prefixed(3, out); }

  // The contents of a length-prefixed block as a view, for opaque fields.
  [[nodiscard]] bool prefixedBytes8(ByteSpan& out) { return prefixedBytes(1, out); }
  [[nodiscard]] bool prefixedBytes16(ByteSpan& out) { return prefixedBytes(2, out); }
  [[nodiscard]] bool prefixedBytes24(ByteSpan& out) { return prefixedBytes(3, out); }

  // Parses a length-prefixed block with fn, which must consume it whole: trailing bytes
  // inside the block fail the read. fn returns bool, or a Status whose error is passed on;
  // the result has fn's type. On any failure this reader is left where it was.
  template <class Fn>
    requires std::invocable<Fn&, ByteReader&>
  [[nodiscard]] std::invoke_result_t<Fn&, ByteReader&> prefixed8(Fn&& fn) { return within(1, fn); }
  template <class Fn>
    requires std::invocable<Fn&, ByteReader&>
  [[nodiscard]] std::invoke_result_t<Fn&, ByteReader&> prefixed16(Fn&& fn) { return within(2, fn); }
  template <class Fn>
    requires std::invocable<Fn&, ByteReader&>
  [[nodiscard]] std::invoke_result_t<Fn&, ByteReader&> prefixed24(Fn&& fn) { return within(3, fn); }

 private:
  template <class T>
  bool readInt(T& v, std::size_t n, bool bigEndian) {
    if (n > data_.size()) return false;
    std::uint64_t x = 0;
    for (std::size_t i = 0; i < n; ++i) {
      std::uint64_t b = data_[bigEndian ? i : n - 1 - i];
      x = (x << 8) | b;
    }
    v = static_cast<T>(x);
    data_ = data_.subspan(n);
    return true;
  }
  bool prefixed(std::size_t lenBytes, ByteReader& out) {
    std::uint64_t len = 0;
    ByteReader save = *this;
    if (!readInt(len, lenBytes, true) || len > data_.size()) {
      *this = save;
      return false;
    }
    out = ByteReader(data_.first(len));
    data_ = data_.subspan(len);
    return true;
  }
  bool prefixedBytes(std::size_t lenBytes, ByteSpan& out) {
    ByteReader in;
    if (!prefixed(lenBytes, in)) return false;
    out = in.rest();
    return true;
  }
  template <class Fn>
  std::invoke_result_t<Fn&, ByteReader&> within(std::size_t lenBytes, Fn& fn) {
    using R = std::invoke_result_t<Fn&, ByteReader&>;
    ByteReader save = *this;
    ByteReader in;
    if constexpr (std::is_same_v<R, bool>) {
      if (!prefixed(lenBytes, in) || !fn(in) || !in.empty()) {
        *this = save;
        return false;
      }
      return true;
    } else {
      static_assert(std::is_same_v<R, Status>, "a block parser returns bool or Status");
      if (!prefixed(lenBytes, in)) return fail(Error::protocol("truncated length-prefixed block"));
      if (Status st = fn(in); !st) {
        *this = save;
        return st;
      }
      if (!in.empty()) {
        *this = save;
        return fail(Error::protocol("trailing bytes in length-prefixed block"));
      }
      return {};
    }
  }

  ByteSpan data_;
};

// Appends to a byte vector. Length-prefixed blocks are written through a callback so that
// nesting reads like the format; the prefix is patched once the block is complete.
// Overflow is sticky: once a block or a 24-bit value does not fit, the writer stays failed,
// every enclosing prefixed call reports it, and ok() says so to whoever owns the writer.
class ByteWriter;
namespace detail {
template <class Fn>
using WriterBlockResult =
    std::conditional_t<std::is_same_v<std::invoke_result_t<Fn&, ByteWriter&>, Status>, Status,
                       bool>;
}  // namespace detail

class ByteWriter {
 public:
  ByteWriter() : buf_(&own_) {}
  explicit ByteWriter(Bytes& out) : buf_(&out) {}
  ByteWriter(const ByteWriter&) = delete;
  ByteWriter& operator=(const ByteWriter&) = delete;

  ByteWriter& u8(std::uint8_t v) { return putInt(v, 1, true); }
  ByteWriter& u16be(std::uint16_t v) { return putInt(v, 2, true); }
  ByteWriter& u24be(std::uint32_t v) {
    if (v >> 24) failed_ = true;
    return putInt(v, 3, true);
  }
  ByteWriter& u32be(std::uint32_t v) { return putInt(v, 4, true); }
  ByteWriter& u64be(std::uint64_t v) { return putInt(v, 8, true); }
  ByteWriter& u16le(std::uint16_t v) { return putInt(v, 2, false); }
  ByteWriter& u32le(std::uint32_t v) { return putInt(v, 4, false); }
  ByteWriter& u64le(std::uint64_t v) { return putInt(v, 8, false); }
  ByteWriter& bytes(ByteSpan b) {
    buf_->insert(buf_->end(), b.begin(), b.end());
    return *this;
  }
  ByteWriter& text(std::string_view s) { return bytes(asBytes(s)); }
  ByteWriter& zeros(std::size_t n) {
    buf_->resize(buf_->size() + n, 0);
    return *this;
  }
  // Reserves n bytes and returns a writable view of them (valid until the next append).
  MutByteSpan extend(std::size_t n) {
    std::size_t at = buf_->size();
    buf_->resize(at + n);
    return MutByteSpan(buf_->data() + at, n);
  }

  // Writes fn's output preceded by its length. fn returns nothing, bool or a Status; the
  // result is bool for the first two (false on overflow or when fn said false) and a Status
  // for the last (fn's error, or an overflow error). A failed block leaves nothing behind.
  template <class Fn>
  [[nodiscard]] detail::WriterBlockResult<Fn> prefixed8(Fn&& fn) { return prefixed(1, fn); }
  template <class Fn>
  [[nodiscard]] detail::WriterBlockResult<Fn> prefixed16(Fn&& fn) { return prefixed(2, fn); }
  template <class Fn>
  [[nodiscard]] detail::WriterBlockResult<Fn> prefixed24(Fn&& fn) { return prefixed(3, fn); }
  // A block of bytes with its length prefix.
  [[nodiscard]] bool prefixedBytes8(ByteSpan b) { return prefixed8([&](ByteWriter& w) { w.bytes(b); }); }
  [[nodiscard]] bool prefixedBytes16(ByteSpan b) { return prefixed16([&](ByteWriter& w) { w.bytes(b); }); }
  [[nodiscard]] bool prefixedBytes24(ByteSpan b) { return prefixed24([&](ByteWriter& w) { w.bytes(b); }); }

  // False once anything written so far overflowed its field.
  bool ok() const { return !failed_; }
  Status status() const {
    if (failed_) return fail(Error::protocol("length overflow"));
    return {};
  }

  std::size_t size() const { return buf_->size(); }
  const Bytes& data() const { return *buf_; }
  Bytes take() { return std::move(*buf_); }

 private:
  ByteWriter& putInt(std::uint64_t v, std::size_t n, bool bigEndian) {
    std::size_t at = buf_->size();
    buf_->resize(at + n);
    for (std::size_t i = 0; i < n; ++i) {
      std::uint8_t b = static_cast<std::uint8_t>(v >> (8 * i));
      (*buf_)[bigEndian ? at + n - 1 - i : at + i] = b;
    }
    return *this;
  }
  template <class Fn>
  detail::WriterBlockResult<Fn> prefixed(std::size_t lenBytes, Fn& fn) {
    using R = std::invoke_result_t<Fn&, ByteWriter&>;
    std::size_t at = buf_->size();
    buf_->resize(at + lenBytes);
    bool fnOk = true;
    [[maybe_unused]] Status fnStatus;
    if constexpr (std::is_void_v<R>) {
      fn(*this);
    } else if constexpr (std::is_same_v<R, bool>) {
      fnOk = fn(*this);
    } else {
      static_assert(std::is_same_v<R, Status>, "a block writer returns nothing, bool or Status");
      fnStatus = fn(*this);
      fnOk = fnStatus.has_value();
    }
    std::size_t len = buf_->size() - at - lenBytes;
    if (len >= (std::uint64_t{1} << (8 * lenBytes))) failed_ = true;
    bool good = fnOk && !failed_;
    if (!good) {
      buf_->resize(at);
    } else {
      for (std::size_t i = 0; i < lenBytes; ++i) {
        (*buf_)[at + lenBytes - 1 - i] = static_cast<std::uint8_t>(len >> (8 * i));
      }
    }
    if constexpr (std::is_same_v<R, Status>) {
      if (!fnStatus) return fnStatus;
      return status();
    } else {
      return good;
    }
  }

  Bytes own_;
  Bytes* buf_;
  bool failed_ = false;
};

// Big-endian helpers for fixed-offset fields in hot paths.
inline void putU16be(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline std::uint16_t getU16be(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline void putU32be(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
inline std::uint32_t getU32be(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}
inline void putU64be(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}
inline std::uint64_t getU64be(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace base
