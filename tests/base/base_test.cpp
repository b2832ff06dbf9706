#include <gtest/gtest.h>

#include <atomic>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/sync.hpp"
#include "base/thread.hpp"
#include "base/watermark.hpp"

using namespace base;

TEST(Bytes, WriterNestsPrefixesAndReaderRefusesShortInput) {
  ByteWriter w;
  // The values make the output count up: 0x0203 big-endian gives 2, 3, and 0x07060504
  // little-endian gives 4, 5, 6, 7.
  w.u8(1).u16be(0x0203).u32le(0x07060504);
  ASSERT_TRUE(w.prefixed16([](ByteWriter& in) { in.text("abc"); }));
  Bytes b = w.take();
  EXPECT_EQ(b, (Bytes{1, 2, 3, 4, 5, 6, 7, 0, 3, 'a', 'b', 'c'}));

  ByteReader r(b);
  std::uint8_t a;
  std::uint16_t x;
  std::uint32_t y;
  ByteReader body;
  // The && chain fixes the order of the reads, so each field starts where the one before it ended.
  ASSERT_TRUE(r.u8(a) && r.u16be(x) && r.u32le(y) && r.prefixed16(body));
  EXPECT_EQ(asText(body.rest()), "abc");
  EXPECT_TRUE(r.empty());
  EXPECT_FALSE(r.u8(a));

  // A prefix longer than the rest consumes nothing.
  Bytes bad{0, 5, 'a'};
  ByteReader rb(bad);
  EXPECT_FALSE(rb.prefixed16(body));
  // The two prefix bytes are given back as well, since the length 5 does not fit the one byte
  // after them.
  EXPECT_EQ(rb.remaining(), 3u);
}

TEST(Bytes, PrefixOverflowIsRefused) {
  ByteWriter w;
  // An 8-bit length can state at most 255, so 256 is the smallest body that has to be refused.
  EXPECT_FALSE(w.prefixed8([](ByteWriter& in) { in.zeros(256); }));
  EXPECT_EQ(w.size(), 0u);
}

TEST(Bytes, U24RoundTripsAndOutOfRangeIsSticky) {
  ByteWriter w;
  w.u24be(0x010203);
  EXPECT_TRUE(w.ok());
  ByteReader r(w.data());
  std::uint32_t v = 0;
  ASSERT_TRUE(r.u24be(v));
  EXPECT_EQ(v, 0x010203u);
  EXPECT_TRUE(r.empty());
  w.u24be(0x01000000);
  EXPECT_FALSE(w.ok());
  // This block would fit; it is refused because the earlier range failure stays with the writer.
  EXPECT_FALSE(w.prefixed8([](ByteWriter& in) { in.u8(1); }));
}

// A block parser must consume its block whole; on any failure the outer reader is untouched.
TEST(Bytes, BlockParsersRefuseTrailingBytesAndRestoreTheCursor) {
  struct Case {
    const char* name;
    Bytes input;
    int consume;  // bytes the parser reads from its block
    bool ok;
  };
  const Case cases[] = {
      {"exact", {0, 2, 7, 8, 9}, 2, true},
      {"trailing inside block", {0, 2, 7, 8, 9}, 1, false},
      {"parser over-reads", {0, 1, 7}, 2, false},
      {"prefix longer than input", {0, 4, 7, 8}, 2, false},
      {"empty block", {0, 0}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteReader r(c.input);
    // A true result from the callback is not enough: in "trailing inside block" skip(1) succeeds,
    // but one byte of the two-byte block is left over, so the call must fail.
    bool ok = r.prefixed16([&](ByteReader& in) { return in.skip(c.consume); });
    EXPECT_EQ(ok, c.ok);
    // For "exact", 5 - 2 - 2 leaves one byte, the 9 behind the block.
    EXPECT_EQ(r.remaining(), ok ? c.input.size() - 2 - c.consume : c.input.size());

    ByteReader rs(c.input);
    Status st = rs.prefixed16([&](ByteReader& in) -> Status {
      if (!in.skip(c.consume)) return fail(Error::protocol("short"));
      return {};
    });
    EXPECT_EQ(st.has_value(), c.ok);
    if (!st) {
      // In the trailing case the callback reports success, so the error comes from the reader
      // itself and must have the same kind as the callback's.
      EXPECT_EQ(st.error().kind(), ErrorKind::protocol);
    }
  }

  // 24-bit prefixes and opaque views, as certificate lists use them.
  Bytes cert{0, 0, 5, 0, 0, 2, 'h', 'i'};
  ByteReader r(cert);
  std::vector<std::string> seen;
  ASSERT_TRUE(r.prefixed24([&](ByteReader& list) {
    while (!list.empty()) {
      ByteSpan one;
      // A refused entry has to end the loop, since a cursor that does not move would never make
      // the list empty.
      if (!list.prefixedBytes24(one)) return false;
      seen.emplace_back(asText(one));
    }
    return true;
  }));
  EXPECT_EQ(seen, std::vector<std::string>{"hi"});
  EXPECT_TRUE(r.empty());
}

TEST(Bytes, NestedOverflowReachesTheOutermostCaller) {
  Bytes out{9};
  // This writer appends to the caller's buffer; the 9 shows that the rollback stops where the
  // block began.
  ByteWriter w(out);
  // The inner block overflows; the outer callback ignores that and reports success, yet the
  // outer block still fails and nothing of it stays in the buffer.
  bool ok = w.prefixed16([](ByteWriter& a) {
    a.u8(1);
    (void)a.prefixed8([](ByteWriter& b) { b.zeros(300); });
    return true;
  });
  EXPECT_FALSE(ok);
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(out, Bytes{9});
  EXPECT_FALSE(w.status());

  // A Status callback's own error is passed on unchanged.
  ByteWriter s;
  Status st = s.prefixed16([](ByteWriter& in) -> Status {
    in.u8(1);
    return fail(Error::protocol("no key for group"));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "no key for group");
  EXPECT_EQ(s.size(), 0u);
  EXPECT_TRUE(s.ok());  // a refusal of the callback is not an overflow

  ByteWriter g;
  ASSERT_TRUE(g.prefixed16([](ByteWriter& a) -> Status {
    if (!a.prefixedBytes8(asBytes("h2"))) return fail(Error::protocol("overflow"));
    return a.prefixed24([](ByteWriter& b) { b.u16be(0x0304); }) ? Status{} : a.status();
  }));
  // The outer length 8 is 1 + 2 for "h2", 3 for the 24-bit length and 2 for its body.
  EXPECT_EQ(g.data(), (Bytes{0, 8, 2, 'h', '2', 0, 0, 2, 3, 4}));
}

TEST(Error, NetOpTextAndClassification) {
  // With no local address the text names the remote one alone; with both, as in the read case
  // below, they are joined by "->".
  Error e = Error::netOp("dial", "tcp", "", "192.0.2.1:80", Error::os(ECONNREFUSED, "connect"));
  EXPECT_EQ(e.text(), "dial tcp 192.0.2.1:80: connect: connection refused");
  EXPECT_EQ(e.errnum(), ECONNREFUSED);
  EXPECT_EQ(e.cause()->text(), "connect: connection refused");
  Error t = Error::netOp("read", "tcp", "127.0.0.1:1", "127.0.0.1:2", Error::timeout());
  EXPECT_EQ(t.text(), "read tcp 127.0.0.1:1->127.0.0.1:2: i/o timeout");
  EXPECT_TRUE(t.isTimeout());
  EXPECT_EQ(Error::lookup("example.invalid", "", "no such host").text(),
            "lookup example.invalid: no such host");
}

TEST(Sync, ChanDeliversQueuedItemsAfterCloseAndHonoursCancel) {
  Chan<int> c(2);
  EXPECT_TRUE(c.trySend(1));
  EXPECT_TRUE(c.trySend(2));
  EXPECT_FALSE(c.trySend(3));  // full: dropped
  c.close();
  EXPECT_EQ(c.recv(), 1);
  EXPECT_EQ(c.recv(), 2);
  EXPECT_EQ(c.recv(), std::nullopt);
  EXPECT_FALSE(c.send(4));

  Chan<int> d(1);
  std::optional<int> out;
  EXPECT_EQ(d.recvFor(out, 20ms, {}), RecvStatus::timeout);
  Event cancel;
  Thread t = spawn([&] {
    std::this_thread::sleep_for(10ms);
    cancel.set();
  }).value();
  // There is no deadline, so the other thread's cancel is what ends this wait.
  EXPECT_EQ(d.recvUntil(out, kNoDeadline, {&cancel}), RecvStatus::canceled);
}

TEST(Sync, WaitGroupAndEventAcrossSmallStackThreads) {
  WaitGroup wg;
  Event go;
  std::atomic<int> n{0};
  std::vector<Thread> ts;
  for (int i = 0; i < 50; ++i) {
    // Counted before the thread starts, so wait() cannot see zero while a task has yet to run.
    wg.add();
    ts.push_back(spawn([&] {
      go.wait();
      ++n;
      wg.done();
    }, 64 * 1024).value());
  }
  EXPECT_FALSE(go.waitFor(1ms));
  go.set();
  wg.wait();
  EXPECT_EQ(n.load(), 50);
}

TEST(Watermark, PausesAtTheCeilingAndResumesOnlyAtTheLowMark) {
  Watermark w(100, 40);
  EXPECT_TRUE(w.fits(100));
  w.add(60);
  EXPECT_FALSE(w.full());
  EXPECT_FALSE(w.fits(41));
  EXPECT_EQ(w.room(), 40u);
  w.add(40);
  EXPECT_TRUE(w.full());
  EXPECT_FALSE(w.remove(30));  // 70: drained, but above the low mark
  EXPECT_TRUE(w.full());
  EXPECT_TRUE(w.remove(30));  // 40: resume exactly once
  EXPECT_FALSE(w.full());
  EXPECT_FALSE(w.remove(10));
  EXPECT_EQ(w.used(), 30u);
}
