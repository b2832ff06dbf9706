#pragma once
// Datagrams carried over a byte stream as length-prefixed records. A record's prefix is one
// to three bytes: the first holds the data/padding bit, a continuation bit and the top six
// bits of the length; each further byte a continuation bit and seven more bits. Padding
// records are skipped by the reader. The bridge reads the same format, bit for bit.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace wendle::common::encapsulation {

// 6 + 7 + 7 bits of length.
inline constexpr std::size_t kMaxRecordLength = (std::size_t{1} << 20) - 1;

// "length prefix is too long": a body over kMaxRecordLength, or a prefix announcing a third
// further length byte.
base::Error ErrTooLong();

template <class W>
concept Writer = requires(W& w, base::ByteSpan b) {
  { w.write(b) } -> std::same_as<base::Status>;
};
template <class R>
concept Reader = requires(R& r, base::MutByteSpan b) {
  { r.read(b) } -> std::same_as<base::Result<std::size_t>>;
};

// The shortest prefix of a record of n bytes into out; returns its size, or 0 when n is too
// long to frame.
std::size_t encodePrefix(std::size_t n, bool data, std::uint8_t (&out)[3]);

// Writes the shortest prefix with one write and the body with a second; returns the bytes of
// both. A datagram too long to frame writes nothing.
template <Writer W>
base::Result<std::size_t> WriteData(W& w, base::ByteSpan datagram) {
  std::uint8_t prefix[3];
  std::size_t n = encodePrefix(datagram.size(), true, prefix);
  if (n == 0) return base::fail(ErrTooLong());
  TRY(w.write(base::ByteSpan(prefix, n)));
  TRY(w.write(datagram));
  return n + datagram.size();
}

namespace detail {
// Fills buf; end of stream after the record began is an unexpected end of data.
template <Reader R>
base::Status readInRecord(R& r, base::MutByteSpan buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = r.read(buf.subspan(got));
    if (!n) {
      if (n.error().isEof()) return base::fail(base::Error::unexpectedEof());
      return base::fail(n.error());
    }
    got += *n;
  }
  return {};
}
}  // namespace detail

// Reads records until a data record is complete and returns its body. End of stream between
// records is returned as the reader gave it (the clean end).
template <Reader R>
base::Result<base::Bytes> ReadData(R& r) {
  for (;;) {
    std::uint8_t b = 0;
    for (;;) {
      auto n = r.read(base::MutByteSpan(&b, 1));
      if (!n) return base::fail(n.error());
      if (*n == 1) break;
    }
    const bool data = (b & 0x80) != 0;
    std::size_t length = b & 0x3f;
    bool more = (b & 0x40) != 0;
    for (int extra = 0; more; ++extra) {
      if (extra == 2) return base::fail(ErrTooLong());
      TRY(detail::readInRecord(r, base::MutByteSpan(&b, 1)));
      length = length * 128 + (b & 0x7f);
      more = (b & 0x80) != 0;
    }
    if (data) {
      base::Bytes body(length);
      TRY(detail::readInRecord(r, body));
      return body;
    }
    std::uint8_t discard[4096];
    while (length > 0) {
      std::size_t chunk = std::min(length, sizeof discard);
      TRY(detail::readInRecord(r, base::MutByteSpan(discard, chunk)));
      length -= chunk;
    }
  }
}

// Reads from an inner reader in blocks, so that the prefix bytes ReadData asks for one at a
// time do not each cost a read of the connection.
template <Reader R>
class BufferedReader {
 public:
  explicit BufferedReader(R& inner, std::size_t size = 64 * 1024) : inner_(inner), buf_(size) {}

  base::Result<std::size_t> read(base::MutByteSpan out) {
    if (out.empty()) return 0;
    if (pos_ == end_) {
      // A large read bypasses the buffer rather than being copied twice.
      if (out.size() >= buf_.size()) return inner_.read(out);
      auto n = inner_.read(buf_);
      if (!n) return base::fail(n.error());
      pos_ = 0;
      end_ = *n;
    }
    std::size_t k = std::min(out.size(), end_ - pos_);
    std::memcpy(out.data(), buf_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  R& inner_;
  base::Bytes buf_;
  std::size_t pos_ = 0, end_ = 0;
};

// The records of a stream that arrives in pieces: each data record's body goes to the
// callback once complete, cut to keep bytes (the rest is skipped, so a long record costs no
// memory); padding is skipped. A piece may end anywhere.
class RecordSplitter {
 public:
  explicit RecordSplitter(std::size_t keep) : keep_(keep) { body_.reserve(keep); }

  // Fails with ErrTooLong on a prefix announcing a third further length byte; the stream is
  // unusable after that.
  template <class F>
  base::Status feed(base::ByteSpan in, F&& onData) {
    for (std::size_t i = 0; i < in.size();) {
      if (!inBody_) {
        const std::uint8_t b = in[i++];
        if (prefixBytes_ == 0) {
          data_ = (b & 0x80) != 0;
          length_ = b & 0x3f;
          more_ = (b & 0x40) != 0;
        } else {
          length_ = length_ * 128 + (b & 0x7f);
          more_ = (b & 0x80) != 0;
        }
        if (more_ && ++prefixBytes_ == 3) return base::fail(ErrTooLong());
        if (!more_) {
          prefixBytes_ = 0;
          inBody_ = true;
          body_.clear();
        }
      } else {
        std::size_t take = std::min(in.size() - i, length_);
        if (data_ && body_.size() < keep_) {
          std::size_t k = std::min(take, keep_ - body_.size());
          body_.insert(body_.end(), in.begin() + i, in.begin() + i + k);
        }
        i += take;
        length_ -= take;
      }
      if (inBody_ && length_ == 0) {
        inBody_ = false;
        if (data_) onData(base::ByteSpan(body_));
      }
    }
    return {};
  }

 private:
  std::size_t keep_;
  base::Bytes body_;
  std::size_t length_ = 0;
  int prefixBytes_ = 0;
  bool data_ = false, more_ = false, inBody_ = false;
};

}  // namespace wendle::common::encapsulation
