#include <gtest/gtest.h>

#include <atomic>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/sync.hpp"
#include "base/thread.hpp"

using namespace base;

TEST(Bytes, WriterNestsPrefixesAndReaderRefusesShortInput) {
  ByteWriter w;
  w.u8(1).u16be(0x0203).u32le(0x07060504);
  ASSERT_TRUE(w.prefixed16([](ByteWriter& in) { in.text("abc"); }));
  Bytes b = w.take();
  EXPECT_EQ(b, (Bytes{1, 2, 3, 4, 5, 6, 7, 0, 3, 'a', 'b', 'c'}));

  ByteReader r(b);
  std::uint8_t a;
  std::uint16_t x;
  std::uint32_t y;
  ByteReader body;
  ASSERT_TRUE(r.u8(a) && r.u16be(x) && r.u32le(y) && r.prefixed16(body));
  EXPECT_EQ(asText(body.rest()), "abc");
  EXPECT_TRUE(r.empty());
  EXPECT_FALSE(r.u8(a));

  // A prefix longer than the rest consumes nothing.
  Bytes bad{0, 5, 'a'};
  ByteReader rb(bad);
  EXPECT_FALSE(rb.prefixed16(body));
  EXPECT_EQ(rb.remaining(), 3u);
}

TEST(Bytes, PrefixOverflowIsRefused) {
  ByteWriter w;
  EXPECT_FALSE(w.prefixed8([](ByteWriter& in) { in.zeros(256); }));
  EXPECT_EQ(w.size(), 0u);
}

TEST(Error, NetOpTextAndClassification) {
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
  });
  EXPECT_EQ(d.recvUntil(out, kNoDeadline, {&cancel}), RecvStatus::canceled);
}

TEST(Sync, WaitGroupAndEventAcrossSmallStackThreads) {
  WaitGroup wg;
  Event go;
  std::atomic<int> n{0};
  std::vector<Thread> ts;
  for (int i = 0; i < 50; ++i) {
    wg.add();
    ts.push_back(spawn([&] {
      go.wait();
      ++n;
      wg.done();
    }, 64 * 1024));
  }
  EXPECT_FALSE(go.waitFor(1ms));
  go.set();
  wg.wait();
  EXPECT_EQ(n.load(), 50);
}
