/*
 * Tests the pool of peers with fakes in place of the network. Collect asks the tongue for a peer
 * and queues it, Pop hands out the oldest one that is still open, and End closes everything and
 * wakes whoever is waiting. The fakes keep counters and pointers to what they made, so a test can
 * close a peer behind the pool's back and see which calls reached the tongue. Tests with threads
 * join them before reading plain variables that those threads wrote.
 */
#include "wendle/client/lib/peers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/thread.hpp"
#include "wendle/common/log/log.hpp"

namespace wendle::client::lib {
namespace {

// A peer without a connection: reads report end of stream, writes succeed and discard the data,
// and closing only sets a flag that Closed() reads.
class FakeWendle : public Wendle {
 public:
  base::Result<std::size_t> read(base::MutByteSpan) override { return base::fail(base::Error::eof()); }
  base::Status write(base::ByteSpan) override { return {}; }
  base::Status close() override {
    closed_.set();
    return {};
  }
  platform::net::Addr localAddr() const override { return {"dummy", "dummy"}; }
  platform::net::Addr remoteAddr() const override { return {"dummy", "dummy"}; }
  base::Status setReadDeadline(base::Deadline) override { return {}; }
  base::Status setWriteDeadline(base::Deadline) override { return {}; }
  bool Closed() const override { return closed_.isSet(); }
  void setBytesLogger(std::shared_ptr<bytesLogger> l) override { logger = std::move(l); }

  // Public so that a test can see which peers were given a logger.
  std::shared_ptr<bytesLogger> logger;

 private:
  base::Event closed_;
};

// Makes FakeWendles; with block set, each Catch waits for the cancel signal instead (a broker
// that never answers).
class FakeTongue : public Tongue {
 public:
  explicit FakeTongue(int max) : max_(max) {}
  base::Result<WendlePtr> Catch(base::Event* cancel) override {
    // Counted before the blocking branch, so a test can tell that a catch has begun even though it
    // has not returned.
    ++catches;
    if (block) {
      // Waits without a time limit, so only the pool setting the cancel signal can free this call.
      // In this mode cancel must not be null.
      cancel->wait();
      return base::fail(base::Error::canceled());
    }
    auto w = std::make_shared<FakeWendle>();
    made.push_back(w);
    return WendlePtr(w);
  }
  int GetMax() const override { return max_; }

  std::atomic<int> catches{0};
  std::atomic<bool> block{false};
  std::vector<std::shared_ptr<FakeWendle>> made;

 private:
  int max_;
};

// Captures the process log.
class LogCapture {
 public:
  LogCapture() {
    log::setOutput([this](std::string_view l) {
      std::lock_guard lk(mu_);
      text_ += l;
    });
  }
  // The callback holds a pointer to this object, so it is replaced before the mutex and the text
  // are destroyed.
  ~LogCapture() { log::discard(); }
  std::string text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

TEST(Peers, NeedsATongue) {
  auto p = Peers::NewPeers(nullptr);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "missing Tongue to catch Wendles with");
}

TEST(Peers, CapacityCountsLivePeersOnly) {
  LogCapture logs;
  auto tongue = std::make_shared<FakeTongue>(1);
  auto peers = *Peers::NewPeers(tongue);
  auto first = peers->Collect();
  ASSERT_TRUE(first);
  auto second = peers->Collect();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "At capacity [1/1]");
  // A popped peer still counts as live until it is closed. Taking it out also empties the queue's
  // single place, without which the next Collect would have to wait.
  EXPECT_EQ(peers->Pop(), *first);
  (void)(*first)->close();
  ASSERT_TRUE(peers->Collect());
  // Three collects but two catches: the one refused at capacity never reached the tongue.
  EXPECT_EQ(tongue->catches, 2);
  EXPECT_NE(logs.text().find("WebRTC: Collecting a new Wendle. Currently at [0/1]\n"),
            std::string::npos);
  peers->End();
}

TEST(Peers, PopSkipsClosedPeersAndHandsOutTheLogger) {
  auto tongue = std::make_shared<FakeTongue>(3);
  auto peers = *Peers::NewPeers(tongue);
  auto logger = std::make_shared<bytesNullLogger>();
  peers->setBytesLogger(logger);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(peers->Collect());
  (void)tongue->made[0]->close();
  auto p = peers->Pop();
  EXPECT_EQ(p, tongue->made[1]);
  EXPECT_EQ(tongue->made[1]->logger, logger);
  // The logger was set before any collect, yet the skipped peer has none: it is given at Pop, not
  // when a peer is collected.
  EXPECT_EQ(tongue->made[0]->logger, nullptr);
  // Three collected less one closed; the popped peer is still open and still counts.
  EXPECT_EQ(peers->Count(), 2);
  peers->End();
}

TEST(Peers, EndClosesEveryPeerAndMeltsThePool) {
  LogCapture logs;
  auto tongue = std::make_shared<FakeTongue>(3);
  auto peers = *Peers::NewPeers(tongue);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(peers->Collect());
  peers->End();
  EXPECT_NE(logs.text().find("WebRTC: melted all 3 wendles.\n"), std::string::npos);
  for (auto& w : tongue->made) EXPECT_TRUE(w->Closed());
  EXPECT_TRUE(peers->Melted().isSet());
  // The queue still holds the three, all closed: Pop skips them and does not wait.
  EXPECT_EQ(peers->Pop(), nullptr);
  auto again = peers->Collect();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "Wendles have melted");
  // Still three: after End a collect is turned down before the tongue is asked.
  EXPECT_EQ(tongue->catches, 3);
}

TEST(Peers, PopWaitsForACollectedPeer) {
  auto tongue = std::make_shared<FakeTongue>(1);
  auto peers = *Peers::NewPeers(tongue);
  WendlePtr got;
  base::Thread popper = base::spawn([&] { got = peers->Pop(); }).value();
  // Either thread may come first. Whether Pop finds the peer already queued or has to wait for it,
  // the result must be the same.
  ASSERT_TRUE(peers->Collect());
  popper.join();
  EXPECT_EQ(got, tongue->made[0]);

  // A Pop waiting on an empty queue returns nothing when the pool melts.
  base::Thread waiter = base::spawn([&] { got = peers->Pop(); }).value();
  // The variable got still holds the first peer here, so the null checked below can only have been
  // written by the second Pop.
  peers->End();
  waiter.join();
  EXPECT_EQ(got, nullptr);
}

TEST(Peers, EndDoesNotWaitForACollectThatCannotFinish) {
  // The two places where a collect can hang: inside the tongue's Catch, or afterwards while
  // waiting for room in the queue.
  struct Case {
    const char* name;
    bool blockInCatch;
  } cases[] = {{"broker never answers", true}, {"queue full of closed peers", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tongue = std::make_shared<FakeTongue>(1);
    auto peers = *Peers::NewPeers(tongue);
    if (c.blockInCatch) {
      tongue->block = true;
    } else {
      // The first peer closes while it waits in the queue: it no longer counts against the
      // capacity but still holds the queue's only place.
      ASSERT_TRUE(peers->Collect());
      (void)tongue->made[0]->close();
    }
    std::atomic<bool> collected{false};
    base::Result<WendlePtr> r = base::fail("not run");
    base::Thread collector = base::spawn([&] {
      r = peers->Collect();
      collected = true;
    }).value();
    // Let the collect reach its wait.
    for (int i = 0; i < 500 && tongue->catches < (c.blockInCatch ? 1 : 2); ++i) {
      // A fresh event that nobody sets serves as a sleep: 500 rounds of 2 ms, about one second at
      // most. The second case waits for two catches because its first collect already made one.
      base::Event().waitFor(std::chrono::milliseconds(2));
    }
    EXPECT_FALSE(collected);
    base::Event ended;
    // End runs on a thread of its own so that its return can be timed.
    base::Thread ender = base::spawn([&] {
      peers->End();
      ended.set();
    }).value();
    EXPECT_TRUE(ended.waitFor(std::chrono::seconds(10)));
    ender.join();
    // Joined before r is read, since the collector writes it without a lock.
    collector.join();
    EXPECT_FALSE(r);
    // In the queue case this covers two peers, including the one that was caught but never found a
    // place. In the other case Catch was cancelled and the list is empty.
    for (auto& w : tongue->made) EXPECT_TRUE(w->Closed());
  }
}

}  // namespace
}  // namespace wendle::client::lib
