#include "wendle/common/turbotunnel/redialconn.hpp"

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/thread.hpp"
#include "platform/net/udp.hpp"

namespace wendle::common::turbotunnel {
namespace {

namespace net = platform::net;
using namespace std::chrono_literals;

base::Bytes bytes(std::string_view s) { return base::toBytes(s); }
std::string text(base::ByteSpan b) { return std::string(base::asText(b)); }

// Reads one packet with a time limit, so that a fault fails the test instead of hanging it.
base::Result<std::string> readWithin(RedialPacketConn& c, std::size_t size = 2048) {
  auto out = std::make_shared<std::optional<base::Result<std::string>>>();
  auto done = std::make_shared<base::Event>();
  base::Thread t = base::spawn([&c, out, done, size] {
    base::Bytes buf(size);
    net::Addr from;
    auto n = c.readFrom(buf, &from);
    if (n) {
      EXPECT_EQ(from.text, c.remoteAddr().text);
      *out = std::string(reinterpret_cast<char*>(buf.data()), *n);
    } else {
      *out = base::Result<std::string>(base::fail(n.error()));
    }
    done->set();
  }).value();
  if (!done->waitFor(10s)) {
    (void)c.close();  // wakes the reader so the thread can be joined
    t.join();
    return base::fail("read timed out");
  }
  t.join();
  return **out;
}

// Real UDP: the remote end echoes every datagram; the test breaks the first underlying socket
// and the connection carries on over the second.
TEST(RedialPacketConn, CarriesPacketsAcrossRedials) {
  auto echo = net::listenPacket("udp4", "127.0.0.1:0").value();
  std::vector<std::string> sources;
  std::mutex mu;
  base::Thread echoer = base::spawn([echo, &sources, &mu] {
    base::Bytes buf(2048);
    for (int i = 0; i < 100; ++i) {
      net::Addr from;
      auto n = echo->readFrom(buf, &from);
      if (!n) return;
      {
        std::lock_guard lk(mu);
        sources.push_back(from.text);
      }
      (void)echo->writeTo(base::ByteSpan(buf.data(), *n), from);
    }
  }).value();

  std::vector<net::PacketConnPtr> dialled;
  base::Chan<int> dials(8);
  auto conn = NewRedialPacketConn(
      {"udp", "127.0.0.1:1"}, echo->localAddr(),
      [&](std::shared_ptr<base::Event>) -> base::Result<net::PacketConnPtr> {
        if (dialled.size() == 2) return base::fail("no more peers");
        auto c = TRY(net::listenPacket("udp4", "127.0.0.1:0"));
        dialled.push_back(c);
        (void)dials.trySend(static_cast<int>(dialled.size()));
        return c;
      });
  std::optional<int> n;
  ASSERT_EQ(dials.recvFor(n, 10s, {}), base::RecvStatus::ok);

  ASSERT_EQ(conn->writeTo(bytes("first"), {"udp", "ignored"}).value(), 5u);
  EXPECT_EQ(readWithin(*conn).value(), "first");
  ASSERT_EQ(conn->writeTo(bytes("0123456789"), {}).value(), 10u);
  EXPECT_EQ(readWithin(*conn, 4).value(), "0123");  // cut to the caller's buffer

  (void)dialled[0]->close();  // the first underlying connection fails
  ASSERT_EQ(dials.recvFor(n, 10s, {}), base::RecvStatus::ok);
  EXPECT_EQ(*n, 2);
  ASSERT_TRUE(conn->writeTo(bytes("second"), {}));
  EXPECT_EQ(readWithin(*conn).value(), "second");
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(sources.size(), 3u);
    EXPECT_EQ(sources[0], dialled[0]->localAddr().text);
    EXPECT_EQ(sources[2], dialled[1]->localAddr().text);
    EXPECT_NE(sources[0], sources[2]);
  }

  // The third dial fails: the connection closes with that reason.
  (void)dialled[1]->close();
  auto r = readWithin(*conn);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "read udp 127.0.0.1:1->" + echo->localAddr().text + ": no more peers");
  auto w = conn->writeTo(bytes("x"), {});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(),
            "write udp 127.0.0.1:1->" + echo->localAddr().text + ": no more peers");
  (void)echo->close();
  echoer.join();
}

// An underlying connection the test drives: packets to hand to the reader, and the error
// its next writes fail with, if any.
class FakePacketConn final : public net::PacketConn {
 public:
  base::Result<std::size_t> readFrom(base::MutByteSpan buf, net::Addr* from) override {
    std::optional<base::Bytes> p;
    if (incoming.recvUntil(p, base::kNoDeadline, {&closed}) != base::RecvStatus::ok) {
      return base::fail(base::Error::closed());
    }
    std::size_t n = std::min(buf.size(), p->size());
    std::copy_n(p->begin(), n, buf.begin());
    if (from) *from = {"fake", "far"};
    return n;
  }
  base::Result<std::size_t> writeTo(base::ByteSpan p, const net::Addr& to) override {
    EXPECT_EQ(to.text, "remote:9");
    std::lock_guard lk(mu_);
    if (failWith) return base::fail(*failWith);
    written.emplace_back(p.begin(), p.end());
    return p.size();
  }
  base::Status close() override {
    closed.set();
    return {};
  }
  net::Addr localAddr() const override { return {"fake", "near"}; }
  base::Status setReadDeadline(base::Deadline) override { return {}; }
  base::Status setWriteDeadline(base::Deadline) override { return {}; }
  std::vector<base::Bytes> takeWritten() {
    std::lock_guard lk(mu_);
    return written;
  }
  void failWrites(std::optional<base::Error> e) {
    std::lock_guard lk(mu_);
    failWith = std::move(e);
  }

  base::Chan<base::Bytes> incoming{100000};
  base::Event closed;

 private:
  std::mutex mu_;
  std::optional<base::Error> failWith;
  std::vector<base::Bytes> written;
};

// Dials the fakes in turn, each once the test lets it through gate (when given).
std::shared_ptr<RedialPacketConn> overFakes(std::vector<std::shared_ptr<FakePacketConn>> fakes,
                                            std::shared_ptr<base::Event> gate = nullptr) {
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  return NewRedialPacketConn({"fake", "local:1"}, {"fake", "remote:9"},
                             [fakes, next, gate](auto) -> base::Result<net::PacketConnPtr> {
                               if (gate) gate->wait();
                               std::size_t i = next->fetch_add(1);
                               if (i >= fakes.size()) return base::fail("no more peers");
                               return net::PacketConnPtr(fakes[i]);
                             });
}

std::shared_ptr<RedialPacketConn> overFake(std::shared_ptr<FakePacketConn> fake) {
  return overFakes({std::move(fake)});
}

base::Bytes numbered(int i) { return bytes("p" + std::to_string(i)); }

bool eventually(const std::function<bool()>& f) {
  base::Deadline limit = base::deadlineIn(10s);
  while (!f()) {
    if (base::Clock::now() >= limit) return false;
    std::this_thread::yield();
  }
  return true;
}

// Packets written while there is no underlying connection yet wait for it, in order, up to
// the queue's size; the rest are dropped without the writer waiting.
TEST(RedialPacketConn, WritesBeforeTheFirstDialWaitBounded) {
  auto fake = std::make_shared<FakePacketConn>();
  auto gate = std::make_shared<base::Event>();
  auto conn = overFakes({fake}, gate);
  const int extra = static_cast<int>(kQueueSize) + 50;
  for (int i = 0; i < extra; ++i) {
    auto n = conn->writeTo(numbered(i), {});
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, numbered(i).size());
  }
  gate->set();
  ASSERT_TRUE(eventually([&] { return fake->takeWritten().size() >= kQueueSize; }));
  ASSERT_TRUE(conn->writeTo(bytes("marker"), {}));
  auto w = fake->takeWritten();
  ASSERT_EQ(w.size(), kQueueSize + 1);
  for (std::size_t i = 0; i < kQueueSize; ++i) ASSERT_EQ(w[i], numbered(static_cast<int>(i)));
  EXPECT_EQ(w.back(), bytes("marker"));
  (void)conn->close();
}

// A packet the underlying connection refuses for want of room is lost and the connection
// kept; one that reports itself closed is replaced by the next dial.
TEST(RedialPacketConn, RefusedWriteDropsClosedWriteRedials) {
  auto first = std::make_shared<FakePacketConn>();
  auto second = std::make_shared<FakePacketConn>();
  auto conn = overFakes({first, second});
  ASSERT_TRUE(conn->writeTo(bytes("a"), {}));
  ASSERT_TRUE(eventually([&] { return first->takeWritten().size() == 1; }));
  first->failWrites(base::Error("send queue full"));
  ASSERT_TRUE(conn->writeTo(bytes("refused"), {}));
  first->failWrites(std::nullopt);
  ASSERT_TRUE(conn->writeTo(bytes("b"), {}));
  EXPECT_EQ(first->takeWritten(), (std::vector<base::Bytes>{bytes("a"), bytes("b")}));
  EXPECT_FALSE(first->closed.isSet());

  first->failWrites(base::Error::closed());
  ASSERT_TRUE(conn->writeTo(bytes("lost"), {}));
  ASSERT_TRUE(first->closed.waitFor(10s));
  // Until the next dial is in place, writes wait for it.
  ASSERT_TRUE(conn->writeTo(bytes("c"), {}));
  ASSERT_TRUE(eventually([&] { return !second->takeWritten().empty(); }));
  EXPECT_EQ(second->takeWritten(), std::vector<base::Bytes>{bytes("c")});
  (void)conn->close();
  EXPECT_TRUE(second->closed.waitFor(10s));  // the close reaches the connection in use
}

TEST(RedialPacketConn, FullReceiveQueueDrops) {
  auto fake = std::make_shared<FakePacketConn>();
  const int sent = static_cast<int>(kQueueSize) + 500;
  for (int i = 0; i < sent; ++i) ASSERT_TRUE(fake->incoming.trySend(numbered(i)));
  auto conn = overFake(fake);
  // The reader task drains the underlying connection whether or not anyone reads.
  base::Deadline limit = base::deadlineIn(10s);
  while (fake->incoming.size() > 0 && base::Clock::now() < limit) std::this_thread::yield();
  ASSERT_EQ(fake->incoming.size(), 0u);
  // The first 2048 were kept, the rest dropped: after them comes what arrives next.
  {
    // Reads straight from the queue; a watchdog closes the connection should one hang.
    base::Event finished;
    base::Thread watchdog = base::spawn([&] {
      if (!finished.waitFor(10s)) (void)conn->close();
    }).value();
    base::Bytes buf(64);
    // The first half in batches, which take what waits in order, the rest one by one.
    std::vector<base::Bytes> store(100, base::Bytes(64));
    std::vector<base::MutByteSpan> bufs(store.begin(), store.end());
    std::vector<std::size_t> lens(bufs.size());
    std::vector<net::Addr> froms(bufs.size());
    int i = 0;
    while (i < static_cast<int>(kQueueSize) / 2) {
      auto n = conn->readBatch(bufs, lens, froms);
      ASSERT_TRUE(n) << n.error().text();
      ASSERT_GE(*n, 1u);
      for (std::size_t k = 0; k < *n; ++k, ++i) {
        ASSERT_EQ(text(base::ByteSpan(bufs[k].data(), lens[k])), text(numbered(i)));
        EXPECT_EQ(froms[k].text, conn->remoteAddr().text);
      }
    }
    for (; i < static_cast<int>(kQueueSize); ++i) {
      auto n = conn->readFrom(buf, nullptr);
      ASSERT_TRUE(n) << n.error().text();
      ASSERT_EQ(text(base::ByteSpan(buf.data(), *n)), text(numbered(i)));
    }
    finished.set();
  }
  ASSERT_TRUE(fake->incoming.trySend(bytes("marker")));
  EXPECT_EQ(readWithin(*conn).value_or("failed"), "marker");
  (void)conn->close();
}

TEST(RedialPacketConn, CloseAndItsErrors) {
  auto fake = std::make_shared<FakePacketConn>();
  auto conn = overFake(fake);
  // A reader blocked on an empty queue is woken by close from another thread.
  auto pending = std::async(std::launch::async, [&] { return readWithin(*conn); });
  std::this_thread::yield();
  ASSERT_TRUE(conn->close());
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "read fake local:1->remote:9: operation on closed connection");
  auto w = conn->writeTo(bytes("x"), {});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "write fake local:1->remote:9: operation on closed connection");
  auto c = conn->close();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "close fake local:1: operation on closed connection");
  EXPECT_EQ(conn->setDeadline({}).error().text(), "not implemented");
  EXPECT_EQ(conn->setReadDeadline({}).error().text(), "not implemented");
  EXPECT_EQ(conn->setWriteDeadline({}).error().text(), "not implemented");
  EXPECT_EQ(conn->localAddr().text, "local:1");
}

// An underlying connection that hands its packets over, and is never read.
class HandingFake final : public HandingPacketConn {
 public:
  bool handTo(std::function<void(base::ByteSpan)> onPacket, std::function<void()> onEnd) override {
    std::lock_guard lk(mu);
    packet = std::move(onPacket);
    end = std::move(onEnd);
    handed.set();
    return true;
  }
  base::Result<std::size_t> readFrom(base::MutByteSpan, net::Addr*) override {
    ADD_FAILURE() << "read a connection that hands its packets over";
    return base::fail(base::Error::closed());
  }
  base::Result<std::size_t> writeTo(base::ByteSpan p, const net::Addr&) override {
    std::lock_guard lk(mu);
    if (closed.isSet()) return base::fail(base::Error::closed());
    written.emplace_back(p.begin(), p.end());
    return p.size();
  }
  base::Status close() override {
    closed.set();
    std::function<void()> e;
    {
      std::lock_guard lk(mu);
      e = std::exchange(end, nullptr);
    }
    if (e) e();
    return {};
  }
  net::Addr localAddr() const override { return {"fake", "near"}; }
  base::Status setReadDeadline(base::Deadline) override { return {}; }
  base::Status setWriteDeadline(base::Deadline) override { return {}; }
  void arrive(std::string_view p) {
    std::lock_guard lk(mu);
    packet(bytes(p));
  }

  std::mutex mu;
  std::function<void(base::ByteSpan)> packet;
  std::function<void()> end;
  std::vector<base::Bytes> written;
  base::Event handed, closed;
};

// Packets handed over arrive as if read; the connection's end dials the next one, and the
// close ends the one in use and the dialling.
TEST(RedialPacketConn, HandedOverPacketsAndTheirEnd) {
  auto first = std::make_shared<HandingFake>(), second = std::make_shared<HandingFake>();
  auto dialDone = std::make_shared<std::shared_ptr<base::Event>>();
  std::vector<std::shared_ptr<HandingFake>> fakes{first, second};
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  auto conn = NewRedialPacketConn(
      {"fake", "local:1"}, {"fake", "remote:9"},
      [fakes, next, dialDone](std::shared_ptr<base::Event> done) -> base::Result<net::PacketConnPtr> {
        *dialDone = done;
        std::size_t i = next->fetch_add(1);
        if (i >= fakes.size()) return base::fail("no more peers");
        return net::PacketConnPtr(fakes[i]);
      });
  ASSERT_TRUE(conn->writeTo(bytes("early"), {}));
  ASSERT_TRUE(first->handed.waitFor(10s));
  first->arrive("one");
  EXPECT_EQ(readWithin(*conn).value_or("failed"), "one");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(first->mu);
    return !first->written.empty();
  }));
  ASSERT_TRUE(conn->writeTo(bytes("direct"), {}));
  {
    std::lock_guard lk(first->mu);
    EXPECT_EQ(first->written, (std::vector<base::Bytes>{bytes("early"), bytes("direct")}));
  }

  (void)first->close();  // the peer ends
  ASSERT_TRUE(second->handed.waitFor(10s));
  second->arrive("two");
  EXPECT_EQ(readWithin(*conn).value_or("failed"), "two");

  ASSERT_TRUE(conn->close());
  EXPECT_TRUE(second->closed.waitFor(10s));
  ASSERT_TRUE(eventually([&] { return *dialDone && (*dialDone)->isSet(); }));
  EXPECT_EQ(next->load(), 2u);  // no dial after the close
}

// A dial loop whose thread cannot start closes the connection with the reason.
TEST(RedialPacketConn, ThreadStartFailureCloses) {
  auto fake = std::make_shared<FakePacketConn>();
  base::failThreadStartsForTest(1);
  auto conn = overFake(fake);
  base::failThreadStartsForTest(0);
  base::Bytes buf(16);
  auto r = conn->readFrom(buf, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("read fake local:1->remote:9: pthread_create: "))
      << r.error().text();
}

TEST(RedialPacketConn, FirstReasonStays) {
  auto fake = std::make_shared<FakePacketConn>();
  auto conn = overFake(fake);
  ASSERT_TRUE(conn->closeWithError(base::Error("peer gone")));
  EXPECT_EQ(conn->closeWithError(base::Error("other")).error().text(),
            "close fake local:1: peer gone");
  EXPECT_EQ(conn->writeTo(bytes("x"), {}).error().text(), "write fake local:1->remote:9: peer gone");
}

}  // namespace
}  // namespace wendle::common::turbotunnel
