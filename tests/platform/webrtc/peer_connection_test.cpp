#include <gtest/gtest.h>

#include <dirent.h>

#include <future>
#include <thread>

#include "base/thread.hpp"

#include "platform/crypto/crypto.hpp"
#include "tests/platform/webrtc/harness.hpp"

namespace {
using namespace webrtc_test;

// Initialised at namespace scope, so the call comes ahead of the test bodies and the threads they
// start. The result is kept so that each test can stop on its first line if the call did not
// succeed.
const bool kIsolated = enterPrivateNetwork(false);

// An offerer and an answerer of ours, connected in this process.
struct Pair {
  // Null until connect() runs, hence the checks in the destructor. Members go in reverse order, so
  // the endpoints below would be destroyed before these two pointers are released; that is why the
  // destructor closes the connections by hand.
  std::shared_ptr<PeerConnection> offerer, answerer;
  Endpoint near, far;
  // Set after far has its channel attached, so a test that has waited for it may use the far
  // channel.
  base::Event farChannel;

  // Callbacks point into the endpoints: the connections go first.
  ~Pair() {
    if (offerer) offerer->close();
    if (answerer) answerer->close();
  }

  void connect(const std::string& label = "t", const Configuration& config = loopbackConfig()) {
    offerer = PeerConnection::create(config).value();
    answerer = PeerConnection::create(config).value();
    answerer->onDataChannel([this](std::shared_ptr<DataChannel> ch) {
      far.attach(ch);
      farChannel.set();
    });
    near.attach(offerer->createDataChannel(label).value());
    auto offer = offerer->createOffer().value();
    ASSERT_TRUE(offerer->setLocalDescription(offer));
    ASSERT_TRUE(offerer->waitGatheringComplete(base::deadlineIn(10s)));
    ASSERT_TRUE(answerer->setRemoteDescription(*offerer->localDescription()));
    auto answer = answerer->createAnswer().value();
    ASSERT_TRUE(answerer->setLocalDescription(answer));
    ASSERT_TRUE(answerer->waitGatheringComplete(base::deadlineIn(10s)));
    auto st = offerer->setRemoteDescription(*answerer->localDescription());
    ASSERT_TRUE(st) << st.error().text();
    ASSERT_TRUE(near.opened.waitFor(15s));
    ASSERT_TRUE(farChannel.waitFor(15s));
    ASSERT_TRUE(far.opened.waitFor(15s));
  }
};

// Covers sizes, both directions, the text flag, the empty message and the size limit on a single
// channel.
TEST(PeerConnection, OursToOursMessagesBothWays) {
  ASSERT_TRUE(kIsolated);
  Pair p;
  p.connect("wendle-0123456789abcdef");
  EXPECT_EQ(p.far.dc->label(), "wendle-0123456789abcdef");
  // The answerer takes the DTLS client role: even ids for it, odd for the offerer.
  EXPECT_EQ(p.near.dc->id().value() % 2, 1);
  // From one byte to 262144, the largest size accepted here: the last check of this test sends
  // 262145 and is refused. The two directions use different patterns, so a message that came back
  // to its sender would not compare equal.
  for (std::size_t n : {std::size_t{1}, std::size_t{1200}, std::size_t{65536},
                        std::size_t{256 * 1024}}) {
    ASSERT_TRUE(p.near.dc->send(pattern(n, 'a')));
    auto m = p.far.next();
    ASSERT_TRUE(m) << n;
    EXPECT_EQ(m->data, pattern(n, 'a'));
    EXPECT_FALSE(m->isString);
    ASSERT_TRUE(p.far.dc->send(pattern(n, 'b')));
    m = p.near.next();
    ASSERT_TRUE(m) << n;
    EXPECT_EQ(m->data, pattern(n, 'b'));
  }
  ASSERT_TRUE(p.near.dc->sendString("hello"));
  // SCTP cannot carry a message of no bytes, so WebRTC marks an empty one specially on the wire.
  // The receiver has to turn it back into a message of length zero, not drop it or deliver a
  // filler byte.
  ASSERT_TRUE(p.near.dc->send({}));
  auto s = p.far.next();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->isString);
  EXPECT_EQ(base::asText(s->data), "hello");
  auto e = p.far.next();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->data.empty());
  EXPECT_FALSE(p.near.dc->send(base::Bytes(256 * 1024 + 1)));
}

// Sends 10 MiB as 640 chunks of 16 KiB while a second thread hashes what arrives. Comparing hashes
// catches reordered or altered bytes, which the byte count alone would miss.
TEST(PeerConnection, BulkWithBackPressureKeepsEveryByte) {
  ASSERT_TRUE(kIsolated);
  Pair p;
  p.connect();
  constexpr std::size_t kTotal = 10 << 20, kChunk = 16 * 1024;
  base::Bytes data(kTotal);
  platform::crypto::randomBytes(data);
  std::thread reader([&] {
    platform::crypto::Sha256 h;
    std::size_t got = 0;
    while (got < kTotal) {
      auto m = p.far.next(30s);
      // A timeout ends the loop, so a lost message shows up as a wrong count below and not as a
      // hang.
      if (!m) break;
      h.update(m->data);
      got += m->data.size();
    }
    EXPECT_EQ(got, kTotal);
    EXPECT_EQ(h.final(), platform::crypto::sha256(data));
  });
  // Sending pauses above 4 MiB and resumes when the buffer has drained to this 1 MiB mark. The gap
  // keeps the sender from stopping and starting at every chunk.
  p.near.dc->setBufferedAmountLowThreshold(1 << 20);
  std::size_t maxBuffered = 0;
  for (std::size_t off = 0; off < kTotal; off += kChunk) {
    if (p.near.dc->bufferedAmount() > (4 << 20)) {
      ASSERT_TRUE(p.near.dc->waitBufferedAmountLow(base::deadlineIn(30s)));
    }
    ASSERT_TRUE(p.near.dc->send(base::ByteSpan(data).subspan(off, kChunk)));
    maxBuffered = std::max(maxBuffered, p.near.dc->bufferedAmount());
  }
  reader.join();
  // The buffer may stand at exactly 4 MiB when it is checked, and one more chunk is then added, so
  // the peak allowed is 4194304 + 16384 = 4210688 bytes.
  EXPECT_LE(maxBuffered, (4u << 20) + kChunk);
}

// The far side's reader is held; what the near side sends meanwhile waits, then every
// message arrives, in order, once the reader goes on.
struct HeldReader {
  base::Event release;
  std::mutex mu;
  std::size_t messages = 0;
  bool inOrder = true;
  base::Event all;
  std::size_t expect = SIZE_MAX;

  void attach(DataChannel& dc) {
    dc.onMessage([this](Message m) {
      release.waitFor(60s);
      std::lock_guard lk(mu);
      if (!m.data.empty() && m.data != numbered(static_cast<std::uint32_t>(messages),
                                                m.data.size())) {
        inOrder = false;
      }
      if (++messages >= expect) all.set();
    });
  }
  // Lets the reader go on and checks that the n messages the sender had queued all arrive.
  void releaseAndExpect(std::size_t n) {
    release.set();
    {
      std::lock_guard lk(mu);
      expect = n;
      if (messages >= n) all.set();
    }
    EXPECT_TRUE(all.waitFor(60s));
    std::lock_guard lk(mu);
    EXPECT_EQ(messages, n);
    EXPECT_TRUE(inOrder);
  }

  // Message seq of n bytes: its number in the first bytes that fit.
  static base::Bytes numbered(std::uint32_t seq, std::size_t n) {
    base::Bytes b(n, 0x5a);
    std::uint8_t be[4];
    base::putU32be(be, seq);
    std::copy(be + 4 - std::min<std::size_t>(n, 4), be + 4, b.begin());
    return b;
  }
};

// A connected pair whose far reader is held.
struct Flood {
  HeldReader far;  // outlives the connections, whose callbacks point into it
  Pair p;

  void connect() {
    p.connect();
    far.attach(*p.far.dc);
  }
  ~Flood() { far.release.set(); }
};

// A sender that ignores bufferedAmount, towards a peer that has stopped reading: big
// messages, and tiny or empty ones, which cost more to hold than their bytes say.
TEST(PeerConnection, SendQueueRefusesPastItsCeilingAndLosesNothingItTook) {
  ASSERT_TRUE(kIsolated);
  for (std::size_t size : {64u * 1024, 1u, 0u}) {
    SCOPED_TRACE(size);
    Flood f;
    ASSERT_NO_FATAL_FAILURE(f.connect());
    auto& dc = *f.p.near.dc;
    std::uint32_t accepted = 0;
    bool refused = false;
    while (accepted < (1u << 20) && !refused) {
      refused = !dc.send(HeldReader::numbered(accepted, size));
      if (!refused) ++accepted;
    }
    ASSERT_TRUE(refused) << accepted << " messages queued without a refusal";
    EXPECT_LE(dc.bufferedAmount(), 16u << 20);
    f.far.releaseAndExpect(accepted);
  }
}

// A sender as fast as the window lets it: the receiver holds what it took up to its budget,
// and the window closes on the sender.
TEST(PeerConnection, ReceiverThatStopsReadingStopsTheSender) {
  ASSERT_TRUE(kIsolated);
  constexpr std::size_t kSize = 64 * 1024;
  Flood f;
  ASSERT_NO_FATAL_FAILURE(f.connect());
  auto& dc = *f.p.near.dc;
  dc.setBufferedAmountLowThreshold(1 << 20);
  std::uint32_t sent = 0;
  bool stalled = false;
  while (sent < 2048 && !stalled) {  // 128 MiB
    if (dc.bufferedAmount() > (2u << 20)) {
      stalled = !dc.waitBufferedAmountLow(base::deadlineIn(2s));
      continue;
    }
    ASSERT_TRUE(dc.send(HeldReader::numbered(sent++, kSize)));
  }
  ASSERT_TRUE(stalled) << sent << " messages went to a peer that reads nothing";
  // What left the near side: the far side's budget (4 MiB), both SCTP buffers (4 MiB each)
  // and a message in reassembly.
  std::size_t left = (sent - dc.bufferedAmount() / kSize) * kSize;
  EXPECT_LE(left, (12u << 20) + 256 * 1024);
  f.far.releaseAndExpect(sent);
}

// Closes one channel from the answerer, then opens another on the same connection, which has to
// outlive its first channel.
TEST(PeerConnection, ChannelCloseByEitherSideReachesTheOther) {
  ASSERT_TRUE(kIsolated);
  // Declared before the pair, which closes the connections first when it goes.
  Endpoint second, third;
  base::Event got;
  Pair p;
  p.connect();
  p.far.dc->close();
  EXPECT_TRUE(p.near.closed.waitFor(10s));
  // Closing a channel is reported on the side that asked for it as well, unlike closing the whole
  // connection.
  EXPECT_TRUE(p.far.closed.waitFor(10s));
  EXPECT_EQ(p.near.dc->state(), DataChannel::State::closed);
  EXPECT_FALSE(p.near.dc->send(pattern(10, 'x')));
  // A second channel, opened by the answerer this time, on a stream id of its parity.
  p.offerer->onDataChannel([&](std::shared_ptr<DataChannel> ch) {
    third.attach(ch);
    got.set();
  });
  second.attach(p.answerer->createDataChannel("second").value());
  ASSERT_TRUE(second.opened.waitFor(10s));
  ASSERT_TRUE(got.waitFor(10s));
  EXPECT_EQ(second.dc->id().value() % 2, 0);
  EXPECT_EQ(third.dc->label(), "second");
  // The side that did not open the channel sends first here, so the channel must work in both
  // directions whoever created it.
  ASSERT_TRUE(third.dc->send(pattern(5, 'q')));
  auto m = second.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, pattern(5, 'q'));
  p.offerer->close();
  p.answerer->close();
}

TEST(PeerConnection, PeerConnectionCloseEndsTheOtherSide) {
  ASSERT_TRUE(kIsolated);
  Pair p;
  p.connect();
  p.answerer->close();
  EXPECT_TRUE(p.near.closed.waitFor(20s));
  EXPECT_FALSE(p.far.closed.isSet());  // a local close reports nothing
}
}  // namespace

namespace {
// Counts "." and ".." too and, for /proc/self/fd, the descriptor that opendir itself holds. These
// extras are the same on each call, so compare counts with one another and do not read them as
// absolute numbers. A directory that cannot be opened counts as 0.
std::size_t entries(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// Polls about every 10 ms and returns as soon as pred holds. The loop is also bounded at 1000
// rounds, so a limit well beyond ten seconds would be cut short, with one last look at pred.
bool eventually(const std::function<bool()>& pred, base::Duration limit) {
  auto until = base::Clock::now() + limit;
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    if (base::Clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

TEST(PeerConnection, CloseLeavesNoThreadOrDescriptor) {
  ASSERT_TRUE(kIsolated);
  // Threads at work: parked threads, which earlier tests leave for reuse, do not count.
  auto busy = [] { return entries("/proc/self/task") - base::idleThreads(); };
  // Count from after one connection has come and gone: what a process sets up once stays
  // (the stack's loop, SCTP's own thread, GLib's default main context and its eventfd, a
  // sanitizer's thread).
  {
    Pair warm;
    warm.connect();
  }
  std::size_t threads = busy();
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(100ms);
    std::size_t now = busy();
    if (now == threads) break;
    threads = now;
  }
  const std::size_t fds = entries("/proc/self/fd");
  {
    Pair p;
    p.connect();
    ASSERT_TRUE(p.near.dc->send(pattern(100, 'x')));
    ASSERT_TRUE(p.far.next());
    EXPECT_GT(busy(), threads);  // the two delivery threads
    p.offerer->close();
    p.answerer->close();
    p.offerer->close();  // idempotent
  }
  EXPECT_TRUE(eventually([&] { return busy() <= threads; }, 5s))
      << busy() << " threads at work, " << threads << " before";
  EXPECT_EQ(entries("/proc/self/fd"), fds);
}

// Runs the same steps as Pair::connect, written out because the answer has to be changed between
// leaving one side and reaching the other.
TEST(PeerConnection, WrongFingerprintIsRefusedAtTheDtlsStep) {
  ASSERT_TRUE(kIsolated);
  auto offerer = PeerConnection::create(loopbackConfig()).value();
  auto answerer = PeerConnection::create(loopbackConfig()).value();
  Endpoint near;
  near.attach(offerer->createDataChannel("t").value());
  base::Event failed;
  std::string why;
  offerer->onError([&](base::Error e) {
    // The text is stored before the event is set, so the test thread reads it complete after its
    // wait.
    why = e.text();
    failed.set();
  });
  ASSERT_TRUE(offerer->setLocalDescription(offerer->createOffer().value()));
  ASSERT_TRUE(offerer->waitGatheringComplete(base::deadlineIn(10s)));
  ASSERT_TRUE(answerer->setRemoteDescription(*offerer->localDescription()));
  ASSERT_TRUE(answerer->setLocalDescription(answerer->createAnswer().value()));
  ASSERT_TRUE(answerer->waitGatheringComplete(base::deadlineIn(10s)));
  auto answer = *answerer->localDescription();
  // Another certificate's fingerprint, well formed.
  auto pos = answer.sdp.find("a=fingerprint:sha-256 ") + 22;
  // An 'A' becomes 'B' and anything else becomes 'A', so the digit changes in every case and stays
  // valid hex.
  answer.sdp[pos] = answer.sdp[pos] == 'A' ? 'B' : 'A';
  // Accepted at this point: the text is well formed, and the mismatch can show only when the peer
  // presents its certificate in the DTLS handshake.
  ASSERT_TRUE(offerer->setRemoteDescription(answer));
  ASSERT_TRUE(failed.waitFor(15s));
  EXPECT_NE(why.find("fingerprint"), std::string::npos) << why;
  EXPECT_TRUE(near.closed.waitFor(5s));
  EXPECT_FALSE(near.opened.isSet());
  EXPECT_EQ(offerer->state(), PeerConnection::State::failed);
  offerer->close();
  answerer->close();
}

TEST(PeerConnection, TwentyConnectionsAtOnce) {
  ASSERT_TRUE(kIsolated);
  constexpr int kPairs = 20;
  std::vector<std::unique_ptr<Pair>> pairs;
  std::vector<std::thread> starters;
  // All pairs exist before the first thread starts, so the vector does not grow while threads
  // index into it.
  for (int i = 0; i < kPairs; ++i) pairs.push_back(std::make_unique<Pair>());
  for (int i = 0; i < kPairs; ++i) {
    starters.emplace_back([&, i] { pairs[i]->connect("c" + std::to_string(i)); });
  }
  for (auto& t : starters) t.join();
  for (int i = 0; i < kPairs; ++i) {
    // Lengths run from 1000 to 1019, one per pair, so a message that reached the wrong connection
    // would not compare equal.
    ASSERT_TRUE(pairs[i]->near.dc->send(pattern(1000 + i, 'p')));
  }
  for (int i = 0; i < kPairs; ++i) {
    auto m = pairs[i]->far.next();
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(m->data, pattern(1000 + i, 'p')) << i;
    EXPECT_EQ(pairs[i]->far.dc->label(), "c" + std::to_string(i));
  }
}
}  // namespace

namespace {
TEST(PeerConnection, ThreadThatCannotStartFailsOnlyThatConnection) {
  ASSERT_TRUE(kIsolated);
  auto running = PeerConnection::create(loopbackConfig()).value();
  base::failThreadStartsForTest(1);
  auto failed = PeerConnection::create(loopbackConfig());
  // Switched off before the assertions, so that a failure there cannot leave it on, and because
  // the pair below needs its threads to start.
  base::failThreadStartsForTest(0);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find("pthread_create"), std::string::npos)
      << failed.error().text();
  Pair p;
  p.connect();
  ASSERT_TRUE(p.near.dc->send(pattern(10, 'k')));
  EXPECT_TRUE(p.far.next());
}
}  // namespace

namespace {
// Sets onOpen and onMessage only after the channel has opened and the peer has sent; both handlers
// must still be told.
TEST(PeerConnection, CallbacksSetAfterTheEventStillSeeIt) {
  ASSERT_TRUE(kIsolated);
  base::Event opened, got;
  std::shared_ptr<DataChannel> late, peerSide;
  Pair p;
  p.connect();
  p.offerer->onDataChannel([&](std::shared_ptr<DataChannel> ch) {
    peerSide = ch;
    (void)ch->sendString("first words");
    got.set();
  });
  late = p.answerer->createDataChannel("late").value();
  ASSERT_TRUE(got.waitFor(10s));
  // Watches the state instead of a callback, so the channel is known to be open while no onOpen
  // handler exists yet.
  ASSERT_TRUE(eventually([&] { return late->state() == DataChannel::State::open; }, 10s));
  late->onOpen([&] { opened.set(); });
  EXPECT_TRUE(opened.waitFor(10s));
  base::Chan<Message> in(4);
  late->onMessage([&](Message m) { in.send(std::move(m)); });
  std::optional<Message> m;
  ASSERT_EQ(in.recvFor(m, 10s, {}), base::RecvStatus::ok);
  EXPECT_EQ(base::asText(m->data), "first words");
  // The queue was declared after the pair and so is destroyed before it; closing here stops the
  // message callback from using it by then.
  p.offerer->close();
  p.answerer->close();
}
}  // namespace

namespace {

// One thread of the test's own runs every job posted to it, as a busy shared pool would.
struct OneThreadPoster {
  base::Chan<std::function<void()>> jobs{1 << 16};
  std::thread t{[this] {
    std::optional<std::function<void()>> job;
    while (jobs.recvUntil(job, base::kNoDeadline, {}) == base::RecvStatus::ok) (*job)();
  }};
  ~OneThreadPoster() {
    jobs.close();
    t.join();
  }
  Configuration config() {
    Configuration c = loopbackConfig();
    c.deliver = [this](std::function<void()> job) { (void)jobs.trySend(std::move(job)); };
    return c;
  }
};

}  // namespace

// Callbacks posted as jobs keep their order, and both connections share the one thread: a
// close from a callback of the other connection, whose own jobs wait behind it, does not
// wait for them.
TEST(PeerConnection, PostedCallbacksKeepOrderOnASharedThread) {
  ASSERT_TRUE(kIsolated);
  OneThreadPoster poster;
  {
    Pair p;
    p.connect("t", poster.config());
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(p.near.dc->send(pattern(100 + i, 'a')));
    for (int i = 0; i < 300; ++i) {
      auto m = p.far.next();
      ASSERT_TRUE(m) << i;
      ASSERT_EQ(m->data, pattern(100 + i, 'a')) << i;
    }
    std::promise<base::Duration> took;
    p.far.dc->onMessage([&](Message) {
      // The offerer's delivery of this reply waits behind the job running now.
      (void)p.far.dc->send(pattern(10, 'c'));
      EXPECT_TRUE(eventually([&] { return poster.jobs.size() > 0; }, 10s));
      auto start = base::Clock::now();
      p.offerer->close();
      took.set_value(base::Clock::now() - start);
      p.far.dc->onMessage([](Message) {});
    });
    ASSERT_TRUE(p.near.dc->send(pattern(10, 'b')));
    auto f = took.get_future();
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    // A close that waited for the queued jobs would have given up after its 5 s.
    EXPECT_LT(f.get(), 4s);
    EXPECT_TRUE(p.far.closed.waitFor(30s));
  }
}
