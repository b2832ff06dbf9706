// KcpConn over in-memory links: bulk both ways through loss, reordering and duplicates on
// the real timer thread or a loop's timers, the awaitable face, the reader thread of a
// dialled session, blocking and close rules, and idle sessions that leave no timer armed.

#include "platform/kcp/conn.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "base/sync.hpp"
#include "base/thread.hpp"
#include "platform/exec/wait.hpp"

namespace platform::kcp {
namespace {

using namespace std::chrono_literals;
using base::Bytes;
using base::ByteSpan;

// Delivers each datagram to the peer session after a random delay (or at once when the
// jitter is negative), or drops or doubles it.
class LossyLink final : public net::PacketConn {
 public:
  // Loss and dup are probabilities. A jitter of 20 gives delays from 1 to 20 ms, and 0 a fixed 1
  // ms. The seed makes the sequence of random draws repeatable, though threads still decide which
  // datagram gets which draw.
  LossyLink(double loss, double dup, int jitterMs, std::uint64_t seed)
      : loss_(loss), dup_(dup), jitter_(jitterMs), rng_(seed) {}
  // The pointer is weak, so a link does not keep a session alive; a datagram for a session that is
  // gone is dropped.
  void connect(std::weak_ptr<KcpConn> peer) { peer_ = std::move(peer); }
  // A fed session gets its datagrams through input(), so there is nothing to read here.
  base::Result<std::size_t> readFrom(base::MutByteSpan, net::Addr*) override {
    return base::fail(base::Error("not read", base::ErrorKind::closed));
  }
  base::Result<std::size_t> writeTo(ByteSpan pkt, const net::Addr&) override {
    int copies;
    std::vector<int> delays;
    {
      // The lock covers the random draws and is released before delivery. Delivery at once may
      // make the peer answer, and that answer can come back into this same link on the same
      // thread.
      std::lock_guard lk(mu_);
      std::uniform_real_distribution<double> u(0, 1);
      copies = u(rng_) < dup_ ? 2 : 1;
      for (int i = 0; i < copies; ++i) {
        // Each copy is drawn separately, so a doubled datagram can arrive twice, once or not at
        // all.
        if (u(rng_) < loss_) continue;
        delays.push_back(1 + (jitter_ ? static_cast<int>(rng_() % jitter_) : 0));
      }
    }
    for (int d : delays) {
      if (jitter_ < 0) {  // at once, on the writer's thread
        if (auto p = peer_.lock()) (void)p->input(pkt);
        continue;
      }
      // The timer fires after this call has returned, so it takes its own copy of the bytes and of
      // the weak pointer.
      sched::systemScheduler().after(std::chrono::milliseconds(d),
                                     [peer = peer_, data = Bytes(pkt.begin(), pkt.end())] {
                                       if (auto p = peer.lock()) (void)p->input(data);
                                     });
    }
    // The full size is reported even when the datagram was dropped, so the sender learns of a loss
    // only from missing acknowledgements.
    return pkt.size();
  }
  base::Status close() override { return {}; }
  net::Addr localAddr() const override { return {"lossy", "lossy"}; }
  base::Status setReadDeadline(base::Deadline) override { return {}; }
  base::Status setWriteDeadline(base::Deadline) override { return {}; }

 private:
  std::mutex mu_;
  double loss_, dup_;
  int jitter_;
  std::mt19937_64 rng_;
  std::weak_ptr<KcpConn> peer_;
};

// Datagrams queue for the session's reader thread.
class QueueLink final : public net::PacketConn {
 public:
  std::shared_ptr<base::Chan<Bytes>> in = std::make_shared<base::Chan<Bytes>>(4096);
  // Set by the test to the other link's in queue, so that what one side writes the other side
  // reads.
  std::shared_ptr<base::Chan<Bytes>> out;
  base::Result<std::size_t> readFrom(base::MutByteSpan buf, net::Addr*) override {
    auto p = in->recv();
    // A fresh error: the reader thread may outlive the test's statics.
    if (!p) return base::fail(base::Error("link closed", base::ErrorKind::closed));
    // A datagram longer than the buffer is cut and its rest is lost, as with a UDP socket.
    std::size_t n = std::min(buf.size(), p->size());
    std::copy_n(p->begin(), n, buf.begin());
    return n;
  }
  base::Result<std::size_t> writeTo(ByteSpan pkt, const net::Addr&) override {
    // The result is ignored: a datagram the queue does not take counts as lost and is left to
    // retransmission.
    out->trySend(Bytes(pkt.begin(), pkt.end()));
    return pkt.size();
  }
  base::Status close() override {
    // Ends a recv that is waiting in readFrom. The out queue belongs to the other link and stays
    // open.
    in->close();
    return {};
  }
  net::Addr localAddr() const override { return {"queue", "queue"}; }
  base::Status setReadDeadline(base::Deadline) override { return {}; }
  base::Status setWriteDeadline(base::Deadline) override { return {}; }
};

// A function of the offset alone, so the reader can check any byte without a stored copy. For
// example, i = 1 and seed = 1 give 2654435858, shifted right by 7 that is 20737780, and its low
// byte is 244.
std::uint8_t pattern(std::uint64_t i, std::uint64_t seed) {
  return static_cast<std::uint8_t>((i * 2654435761u + seed * 97) >> 7);
}

// Writes n bytes on one thread while reading n on another; true if everything matched.
void transfer(net::Conn& w, net::Conn& r, std::size_t n, std::uint64_t seed,
              std::atomic<bool>& ok) {
  auto writer = base::spawn([&] {
                  Bytes chunk(50000);
                  for (std::size_t off = 0; off < n;) {
                    // The last chunk is what remains: 1 MiB takes 20 chunks of 50000 bytes and one
                    // of 48576.
                    std::size_t k = std::min(chunk.size(), n - off);
                    for (std::size_t j = 0; j < k; ++j) chunk[j] = pattern(off + j, seed);
                    if (!w.write(ByteSpan(chunk.data(), k))) {
                      ok = false;
                      return;
                    }
                    off += k;
                  }
                }).value();
  Bytes buf(65536);
  std::size_t got = 0;
  (void)r.setReadDeadline(base::deadlineIn(120s));
  while (got < n) {
    auto k = r.read(buf);
    if (!k) {
      ok = false;
      break;
    }
    for (std::size_t j = 0; j < *k; ++j) {
      if (buf[j] != pattern(got + j, seed)) {
        ok = false;
        // Ends the outer loop too; the addition below then merely takes got past n.
        got = n;
        break;
      }
    }
    got += *k;
  }
  // After a failure nobody reads any more, so the writer could stay blocked on a full session.
  // Closing its end wakes it and lets the join return.
  if (!ok) (void)w.close();
  writer.join();
}

TEST(KcpConn, BulkBothWaysOverALossyReorderingDuplicatingLink) {
  auto la = std::make_shared<LossyLink>(0.05, 0.05, 20, 1);
  auto lb = std::make_shared<LossyLink>(0.05, 0.05, 20, 2);
  auto a = KcpConn::fed(la, 42);
  // Both ends need the same conversation number, or each would refuse the other's datagrams.
  auto b = KcpConn::fed(lb, 42);
  // The link a writes to delivers to b, and the other way round.
  la->connect(b);
  lb->connect(a);
  constexpr std::size_t kBytes = 8u << 20;
  std::atomic<bool> ok1{true}, ok2{true};
  // The two directions run at the same time, so each session is read and written by different
  // threads at once.
  auto t = base::spawn([&] { transfer(*a, *b, kBytes, 1, ok1); }).value();
  transfer(*b, *a, kBytes, 2, ok2);
  t.join();
  EXPECT_TRUE(ok1);
  EXPECT_TRUE(ok2);
  EXPECT_GT(a->retransmissions() + b->retransmissions(), 0u);
  EXPECT_TRUE(a->close());
  EXPECT_TRUE(b->close());
}

// The same through the awaitable face, updates on the loop's timers: the face's writer waits
// for the window and its reader for data without a thread, woken by whoever feeds the session.
TEST(KcpConn, BulkBothWaysThroughTheAwaitableFaceOnALoop) {
  exec::Loop loop;
  Options o;
  o.loop = &loop;
  auto la = std::make_shared<LossyLink>(0.05, 0.05, 20, 3);
  auto lb = std::make_shared<LossyLink>(0.05, 0.05, 20, 4);
  auto a = KcpConn::fed(la, 7, o);
  auto b = KcpConn::fed(lb, 7, o);
  la->connect(b);
  lb->connect(a);
  auto fa = exec::blocking(asyncConn(a, loop));
  auto fb = exec::blocking(asyncConn(b, loop));
  constexpr std::size_t kBytes = 4u << 20;
  std::atomic<bool> ok1{true}, ok2{true};
  auto t = base::spawn([&] { transfer(*fa, *fb, kBytes, 5, ok1); }).value();
  transfer(*fb, *fa, kBytes, 6, ok2);
  t.join();
  EXPECT_TRUE(ok1);
  EXPECT_TRUE(ok2);
  EXPECT_GT(a->retransmissions() + b->retransmissions(), 0u);
  // Once all is acknowledged, nothing stays armed on the loop.
  const auto limit = base::deadlineIn(5s);
  while (loop.timers() != 0 && base::Clock::now() < limit) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(loop.timers(), 0u);

  EXPECT_TRUE(b->close());
  EXPECT_TRUE(a->close());
}

TEST(KcpConn, DialledSessionReadsItsLinkOnItsOwnThreadAndStopsWhenTheLinkCloses) {
  auto la = std::make_shared<QueueLink>();
  auto lb = std::make_shared<QueueLink>();
  la->out = lb->in;
  lb->out = la->in;
  Options own;
  // Makes the session close its link when it is closed itself, which the check on the in queue
  // below relies on.
  own.ownLink = true;
  auto a = KcpConn::dial(la, 9, own).value();
  auto b = KcpConn::dial(lb, 9, own).value();
  std::atomic<bool> ok{true};
  transfer(*a, *b, 1 << 20, 3, ok);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(a->close());
  EXPECT_TRUE(la->in->closed());
  EXPECT_FALSE(a->close());  // a second close reports it
  EXPECT_TRUE(b->close());
}

// Both faces: the blocking one, and the awaitable one through its blocking adapter.
TEST(KcpConn, CloseWakesBlockedReadsAndDeadlinesExpire) {
  exec::Loop loop;
  for (bool onLoop : {false, true}) {
    SCOPED_TRACE(onLoop ? "on a loop" : "blocking");
    auto link = std::make_shared<LossyLink>(0, 0, 0, 1);
    Options o;
    if (onLoop) o.loop = &loop;
    auto k = KcpConn::fed(link, 1, o);
    net::ConnPtr c = onLoop ? exec::blocking(asyncConn(k, loop)) : k;
    Bytes buf(10);
    ASSERT_TRUE(c->setReadDeadline(base::Clock::now() - 1s));
    auto r = c->read(buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().isTimeout());
    ASSERT_TRUE(c->setReadDeadline(base::kNoDeadline));
    base::Event done;
    auto t = base::spawn([&] {
               auto r2 = c->read(buf);
               EXPECT_FALSE(r2);
               EXPECT_EQ(r2.error().kind(), base::ErrorKind::closed);
               done.set();
             }).value();
    EXPECT_FALSE(done.waitFor(20ms));
    EXPECT_TRUE(k->close());
    EXPECT_TRUE(done.waitFor(5s));
    t.join();
    EXPECT_FALSE(c->write(base::asBytes("x")));
    EXPECT_FALSE(k->input(Bytes(24, 0)));
  }
}

TEST(KcpConn, WrongConversationIsRefusedAndSessionsAtRestArmNoTimer) {
  // Time on this scheduler moves only through advance(). It is declared before the sessions that
  // hold its address, so it outlives them.
  sched::ManualScheduler clock;
  Options o;
  o.scheduler = &clock;
  constexpr int kSessions = 1000;
  std::vector<std::shared_ptr<KcpConn>> as, bs;
  std::vector<std::shared_ptr<LossyLink>> links;
  for (int i = 0; i < kSessions; ++i) {
    // A jitter of -1 delivers inside the write itself, so the links add no timers of their own.
    auto la = std::make_shared<LossyLink>(0, 0, -1, i),
         lb = std::make_shared<LossyLink>(0, 0, -1, i);
    auto a = KcpConn::fed(la, i, o), b = KcpConn::fed(lb, i, o);
    la->connect(b);
    lb->connect(a);
    as.push_back(a);
    bs.push_back(b);
    links.push_back(la);
    links.push_back(lb);
  }
  EXPECT_EQ(clock.pending(), 0u);
  Bytes seg(24, 0);
  seg[4] = kCmdAck;
  EXPECT_FALSE(as[5]->input(seg));  // conv 0 is not session 5's
  for (auto& a : as) ASSERT_TRUE(a->write(base::asBytes("ping")));
  // Until every byte is acknowledged the sessions keep timers; after that none.
  Bytes buf(16);
  clock.advance(10ms);  // acknowledgements leave with the update
  for (auto& b : bs) {
    ASSERT_TRUE(b->setReadDeadline(base::Clock::now() - 1s));  // already there: no waiting
    auto n = b->read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(base::asText(ByteSpan(buf.data(), *n)), "ping");
  }
  // A second step lets timers left from the exchange fire. With everything acknowledged, none of
  // the 2000 sessions may arm another.
  clock.advance(10ms);
  EXPECT_EQ(clock.pending(), 0u);
  for (auto& c : as) (void)c->close();
  for (auto& c : bs) (void)c->close();
}

}  // namespace
}  // namespace platform::kcp
