#include "wendle/common/encapsulation/encapsulation.hpp"

#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace wendle::common::encapsulation {
namespace {

using base::Bytes;

// Records every write call; fails the call numbered failAt (0 = none).
struct RecordingWriter {
  std::vector<Bytes> writes;
  // Counts from 1. A refused call is not added to writes, so a retry would be refused too.
  int failAt = 0;
  base::Status write(base::ByteSpan b) {
    if (static_cast<int>(writes.size()) + 1 == failAt) return base::fail("sink broke");
    writes.emplace_back(b.begin(), b.end());
    return {};
  }
};

// Hands out its bytes at most `step` at a time, then end of stream.
struct ChunkReader {
  Bytes data;
  std::size_t step = SIZE_MAX, pos = 0;
  base::Result<std::size_t> read(base::MutByteSpan out) {
    // Comes before the size of out is looked at, so a zero-length read at the end gives eof, not
    // 0. A lone 0x80 record ends just there and still has to decode as an empty datagram.
    if (pos == data.size()) return base::fail(base::Error::eof());
    std::size_t n = std::min({out.size(), step, data.size() - pos});
    std::copy_n(data.begin() + pos, n, out.begin());
    pos += n;
    return n;
  }
};

// The sizes include the largest for each prefix length: 63 fits 6 bits, 8191 fits 6 + 7, 1048575
// fits 6 + 7 + 7. For 8192 the bytes C0 C0 00 build up 0, then 64, then 64 * 128 + 0 = 8192.
TEST(WriteData, ShortestPrefixAtEveryBoundary) {
  struct Case {
    std::size_t n;
    Bytes prefix;
  } cases[] = {
      {0, {0x80}},
      {1, {0x81}},
      {63, {0xBF}},
      {64, {0xC0, 0x40}},
      {127, {0xC0, 0x7F}},
      {128, {0xC1, 0x00}},
      {8191, {0xFF, 0x7F}},
      {8192, {0xC0, 0xC0, 0x00}},
      {16384, {0xC1, 0x80, 0x00}},
      {1048575, {0xFF, 0xFF, 0x7F}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    Bytes body(c.n, 0x5a);
    RecordingWriter w;
    auto n = WriteData(w, body);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(*n, c.prefix.size() + c.n);
    ASSERT_EQ(w.writes.size(), 2u);  // prefix and body in separate writes
    EXPECT_EQ(w.writes[0], c.prefix);
    EXPECT_EQ(w.writes[1], body);
    // And it reads back.
    ChunkReader r{c.prefix, 7};
    r.data.insert(r.data.end(), body.begin(), body.end());
    EXPECT_EQ(ReadData(r).value(), body);
  }
}

TEST(WriteData, TooLongOrFailingWriter) {
  RecordingWriter w;
  Bytes big(kMaxRecordLength + 1);
  auto n = WriteData(w, big);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "length prefix is too long");
  // The length is checked before the first write, so a refused body leaves the sink untouched.
  EXPECT_TRUE(w.writes.empty());

  RecordingWriter first{{}, 1};
  n = WriteData(first, Bytes(10));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "sink broke");
  EXPECT_TRUE(first.writes.empty());  // the body is not written after a failed prefix

  RecordingWriter second{{}, 2};
  n = WriteData(second, Bytes(10));
  ASSERT_FALSE(n);
  // The prefix is already out when the body fails, so a reader of this sink would take whatever
  // came next as the body.
  EXPECT_EQ(second.writes.size(), 1u);
}

struct Case {
    const char* name;
    Bytes in;
    Bytes want;             // the datagram, when error is empty
    std::string_view error;
    base::ErrorKind kind = base::ErrorKind::generic;
} const cases[] = {
      {"empty padding then data", {0x00, 0x81, 0x61}, {0x61}, ""},
      {"padding with body", {0x03, 1, 2, 3, 0x82, 9, 8}, {9, 8}, ""},
      {"long padding", {0x40, 0x05, 0, 0, 0, 0, 0, 0x80}, {}, ""},
      {"empty data record", {0x80}, {}, ""},
      {"overlong prefix", {0xC0, 0x05, 1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}, ""},
      {"overlong three bytes", {0xC0, 0x80, 0x02, 7, 7}, {7, 7}, ""},
      {"third further byte", {0x40, 0x80, 0x80, 0x01}, {}, "length prefix is too long",
       base::ErrorKind::protocol},
      {"third further byte on data", {0xC0, 0xFF, 0xFF, 0x7F}, {}, "length prefix is too long",
       base::ErrorKind::protocol},
      {"clean end", {}, {}, "EOF", base::ErrorKind::eof},
      {"clean end after padding", {0x01, 0xAA}, {}, "EOF", base::ErrorKind::eof},
      {"end inside prefix", {0xC0}, {}, "unexpected EOF", base::ErrorKind::unexpected_eof},
      {"end inside second prefix byte", {0xC0, 0x80}, {}, "unexpected EOF",
       base::ErrorKind::unexpected_eof},
      {"end inside data body", {0x83, 1, 2}, {}, "unexpected EOF",
       base::ErrorKind::unexpected_eof},
      {"end inside padding body", {0x05, 1, 2}, {}, "unexpected EOF",
       base::ErrorKind::unexpected_eof},
};

TEST(ReadData, Cases) {
  for (const auto& c : cases) {
    for (std::size_t step : {std::size_t{1}, std::size_t{3}, SIZE_MAX}) {
      SCOPED_TRACE(testing::Message() << c.name << " step " << step);
      ChunkReader r{c.in, step};
      auto got = ReadData(r);
      if (c.error.empty()) {
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(*got, c.want);
      } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text(), c.error);
        EXPECT_EQ(got.error().kind(), c.kind);
      }
    }
  }
}

TEST(ReadData, OtherReadErrorsPassUnchanged) {
  struct Broken {
    int calls = 0;
    base::Result<std::size_t> read(base::MutByteSpan out) {
      if (calls++ == 0) {
        // 0x85 announces five data bytes, so the timeout falls inside a record. Unlike an end of
        // input there, it must not become unexpected_eof.
        out[0] = 0x85;
        return 1;
      }
      return base::fail(base::Error::timeout());
    }
  } r;
  auto got = ReadData(r);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().isTimeout());
}

// Many records of every prefix size, with padding between them, through the buffered reader
// over a source that returns odd-sized pieces.
TEST(ReadData, StreamOfRecordsThroughBufferedReader) {
  std::mt19937 rng(11);
  std::vector<Bytes> sent;
  RecordingWriter w;
  for (int i = 0; i < 300; ++i) {
    // The added 0 to 2 moves sizes across the 63/64 boundary. Sizes from 9000 up need three prefix
    // bytes and exceed the 4096 given to the BufferedReader.
    std::size_t n = std::array<std::size_t, 6>{0, 1, 63, 64, 1400, 9000}[rng() % 6] + rng() % 3;
    Bytes d(n);
    for (auto& x : d) x = static_cast<std::uint8_t>(rng());
    if (rng() % 3 == 0) {
      std::uint8_t prefix[3];
      std::size_t padLen = rng() % 200;
      // Padding of 0 to 199 bytes takes a prefix of one or two bytes. It goes through the same
      // writer, so it lands in the stream just before the next data record.
      std::size_t k = encodePrefix(padLen, false, prefix);
      ASSERT_EQ(prefix[0] & 0x80, 0);
      ASSERT_TRUE(w.write(base::ByteSpan(prefix, k)));
      ASSERT_TRUE(w.write(Bytes(padLen, 0xEE)));
    }
    ASSERT_TRUE(WriteData(w, d));
    sent.push_back(std::move(d));
  }
  ChunkReader src;
  for (auto& b : w.writes) src.data.insert(src.data.end(), b.begin(), b.end());
  src.step = 1001;
  BufferedReader<ChunkReader> br(src, 4096);
  for (const auto& want : sent) {
    auto got = ReadData(br);
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_EQ(*got, want);
  }
  // Padding was written ahead of data records, so nothing follows the last one and the end is
  // clean.
  auto end = ReadData(br);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().isEof());
}

// The same records arriving in pieces: what a complete record holds comes out whatever the
// cut, nothing comes of a record still incomplete, and a bad prefix is refused.
TEST(RecordSplitter, SameCasesInPieces) {
  for (const auto& c : cases) {
    for (std::size_t step : {std::size_t{1}, std::size_t{3}, SIZE_MAX}) {
      SCOPED_TRACE(testing::Message() << c.name << " step " << step);
      RecordSplitter rs(64);
      std::vector<Bytes> got;
      base::Status st;
      for (std::size_t i = 0; i < c.in.size() && st; i += std::min(step, c.in.size() - i)) {
        auto piece = base::ByteSpan(c.in).subspan(i, std::min(step, c.in.size() - i));
        st = rs.feed(piece, [&](base::ByteSpan b) { got.emplace_back(b.begin(), b.end()); });
      }
      if (c.error.empty()) {
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], c.want);
      } else if (c.kind == base::ErrorKind::protocol) {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text(), c.error);
      } else {
        EXPECT_TRUE(st);
        EXPECT_TRUE(got.empty());
      }
    }
  }
}

// A long stream in odd pieces: every data record, in order, cut to what the splitter keeps.
TEST(RecordSplitter, StreamInPiecesCutToKeep) {
  std::mt19937 rng(5);
  std::vector<Bytes> sent;
  RecordingWriter w;
  for (int i = 0; i < 300; ++i) {
    Bytes d(std::array<std::size_t, 5>{0, 63, 1400, 1500, 9000}[rng() % 5] + rng() % 3);
    for (auto& x : d) x = static_cast<std::uint8_t>(rng());
    if (rng() % 3 == 0) {
      std::uint8_t prefix[3];
      std::size_t padLen = rng() % 3000;
      ASSERT_TRUE(w.write(base::ByteSpan(prefix, encodePrefix(padLen, false, prefix))));
      ASSERT_TRUE(w.write(Bytes(padLen, 0xEE)));
    }
    ASSERT_TRUE(WriteData(w, d));
    sent.push_back(std::move(d));
  }
  Bytes stream;
  for (auto& b : w.writes) stream.insert(stream.end(), b.begin(), b.end());
  for (std::size_t step : {std::size_t{1}, std::size_t{1001}}) {
    RecordSplitter rs(1500);
    std::vector<Bytes> got;
    for (std::size_t i = 0; i < stream.size(); i += step) {
      auto piece = base::ByteSpan(stream).subspan(i, std::min(step, stream.size() - i));
      ASSERT_TRUE(rs.feed(piece, [&](base::ByteSpan b) { got.emplace_back(b.begin(), b.end()); }));
    }
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      Bytes want(sent[i].begin(), sent[i].begin() + std::min<std::size_t>(sent[i].size(), 1500));
      ASSERT_EQ(got[i], want) << "record " << i << " step " << step;
    }
  }
}

}  // namespace
}  // namespace wendle::common::encapsulation
