#include <gtest/gtest.h>

#include <numeric>

#include "base/sync.hpp"
#include "base/thread.hpp"
#include "platform/net/buffer.hpp"

using namespace platform::net;
using namespace base;

namespace {
// Values wrap from 255 to 0, starting at the low byte of `from`.
Bytes counting(std::size_t n, std::size_t from = 0) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), static_cast<std::uint8_t>(from));
  return b;
}
}  // namespace

// Writes and reads of sizes that do not divide the capacity walk the ring across its end
// and through its growth; every byte comes out once, in order.
TEST(BlockingBuffer, RingKeepsOrderAcrossWrapAndGrowth) {
  struct Case {
    std::size_t cap, write, read;
  } cases[] = {{7, 3, 2}, {7, 7, 7}, {10000, 4097, 3000}, {64, 1, 63}, {5000, 4999, 1}};
  for (const auto& c : cases) {
    BlockingBuffer buf(c.cap);
    // Over three times the capacity, so the positions must wrap: capacity 7 gives 32 bytes.
    Bytes all = counting(3 * c.cap + 11);
    Bytes got;
    std::size_t sent = 0;
    std::uint8_t tmp[8192];
    // The step limit turns a stuck buffer into a failure instead of an endless loop. The slowest
    // case reads one byte a step and needs about 15011 steps.
    for (int step = 0; step < 100000 && got.size() < all.size(); ++step) {
      if (sent < all.size()) {
        std::size_t n = std::min(c.write, all.size() - sent);
        // tryWrite may take only part, so `sent` grows by what was accepted.
        sent += buf.tryWrite(ByteSpan(all).subspan(sent, n)).value();
      }
      // A read on an empty buffer would block the only thread there is.
      if (buf.size() > 0) {
        std::size_t n = buf.read(std::span(tmp).first(c.read)).value();
        got.insert(got.end(), tmp, tmp + n);
      }
      ASSERT_LE(buf.size(), c.cap);
    }
    EXPECT_EQ(got, all) << c.cap << "/" << c.write << "/" << c.read;
  }
}

// A writer that never stops holds the buffer at its ceiling; once full it gets room again
// only when the reader has drained it to half.
TEST(BlockingBuffer, AFloodStopsAtTheCeilingAndResumesAtHalf) {
  BlockingBuffer buf(1000);
  Bytes flood = counting(1500);
  EXPECT_EQ(buf.tryWrite(flood).value(), 1000u);
  std::uint8_t tmp[1000];
  EXPECT_EQ(buf.read(std::span(tmp).first(100)).value(), 100u);
  EXPECT_EQ(buf.tryWrite(flood).value(), 0u) << "room again above the low mark";
  EXPECT_EQ(buf.read(std::span(tmp).first(400)).value(), 400u);
  EXPECT_EQ(buf.tryWrite(flood).value(), 500u);

  BlockingBuffer piped(4096);
  constexpr std::size_t kChunk = 3000, kChunks = 1400;
  Thread w = spawn([&] {
    Bytes chunk = counting(kChunk);
    for (std::size_t i = 0; i < kChunks; ++i) ASSERT_TRUE(piped.write(chunk));
    piped.closeWrite();
  }).value();
  std::size_t got = 0;
  for (;;) {
    auto n = piped.read(std::span(tmp).first(700));
    if (!n) break;
    ASSERT_LE(piped.size(), piped.capacity());
    got += *n;
  }
  w.join();
  EXPECT_EQ(got, kChunk * kChunks);
}

TEST(BlockingBuffer, EndsAndDeadlines) {
  BlockingBuffer buf(4);
  ASSERT_TRUE(buf.write(asBytes("ab")));
  EXPECT_EQ(buf.tryWrite(asBytes("cdef")).value(), 2u);  // only what fits
  EXPECT_EQ(buf.tryWrite(asBytes("g")).value(), 0u);
  // The given error is for the reader, after the buffered bytes; writers get a closed error.
  buf.closeWrite(Error("stream reset"));
  EXPECT_TRUE(buf.write(asBytes("x")).error().is(ErrorKind::closed));
  std::uint8_t b[8];
  // An empty destination gives 0, not an error.
  EXPECT_EQ(buf.read(std::span(b).first(0)).value(), 0u);
  EXPECT_EQ(buf.read(b).value(), 4u);  // buffered bytes come before the end
  EXPECT_EQ(buf.read(b).error().text(), "stream reset");

  BlockingBuffer d(2);
  d.setReadDeadline(deadlineIn(10ms));
  EXPECT_TRUE(d.read(b).error().isTimeout());
  ASSERT_TRUE(d.write(asBytes("ok")));
  d.setReadDeadline(Clock::now() - 1ms);
  EXPECT_TRUE(d.read(b).error().isTimeout());  // even with bytes waiting
  d.setReadDeadline(kNoDeadline);
  d.setWriteDeadline(deadlineIn(10ms));
  EXPECT_TRUE(d.write(asBytes("z")).error().isTimeout());  // full
  EXPECT_EQ(d.read(b).value(), 2u);

  d.close(Error("gone", ErrorKind::closed));
  EXPECT_EQ(d.read(b).error().text(), "gone");
  EXPECT_EQ(d.write(asBytes("z")).error().text(), "gone");
  EXPECT_FALSE(d.close());
}

// Blocked readers and writers wake on close, on the writer's end and on a deadline moved into
// the past, whichever thread does it.
TEST(BlockingBuffer, BlockedCallsWake) {
  enum How { kClose, kCloseWrite, kReadDeadline, kWriteDeadline, kData };
  for (How how : {kClose, kCloseWrite, kReadDeadline, kWriteDeadline, kData}) {
    BlockingBuffer buf(1);
    // These two cases block a writer, so the one-byte buffer is filled first; the others block a
    // reader on an empty buffer.
    bool writer = how == kWriteDeadline || how == kClose;
    if (writer) {
      ASSERT_TRUE(buf.write(asBytes("f")));
    }
    Event entered;
    std::optional<Error> err;
    std::size_t got = 0;
    Thread t = spawn([&] {
      entered.set();
      std::uint8_t b[1];
      if (writer) {
        auto st = buf.write(asBytes("x"));
        if (!st) err = st.error();
      } else {
        auto r = buf.read(b);
        if (r) {
          got = *r;
        } else {
          err = r.error();
        }
      }
    }).value();
    // This shows only that the thread has started, not that it is blocked. The expected result is
    // the same either way.
    ASSERT_TRUE(entered.waitFor(30s));
    switch (how) {
      case kClose: buf.close(); break;
      case kCloseWrite: buf.closeWrite(); break;
      case kReadDeadline: buf.setReadDeadline(Clock::now()); break;
      case kWriteDeadline: buf.setWriteDeadline(Clock::now()); break;
      case kData: ASSERT_TRUE(buf.write(asBytes("d"))); break;
    }
    t.join();
    if (how == kData) {
      EXPECT_EQ(got, 1u);
      continue;
    }
    ASSERT_TRUE(err) << how;
    bool expected = how == kClose        ? err->is(ErrorKind::closed)
                    : how == kCloseWrite ? err->isEof()
                                         : err->isTimeout();
    EXPECT_TRUE(expected) << how << ": " << err->text();
  }
}
