// A volunteer proxy that turns against the client: whatever it sends or withholds, the client
// stays within its memory, threads and CPU, its other sessions keep moving, and the session it
// carried goes on through the next proxy.

#include "e2e_wendle_harness.hpp"

namespace e2e::wendle {
namespace {

constexpr long kResidentLimitKiB = 64 * 1024;
constexpr std::size_t kFlowBytes = 1 << 20;

struct Mode {
  const char* name;
  // The proxy is useless to the session, so the client must drop it; otherwise it may keep it.
  bool dropped;
  // The proxy writes forged segments into the session's window. Nothing under the daemon's own
  // encryption can tell them from the bridge's, so the stream it carried may end or arrive
  // damaged (the daemon refuses it); the client must still stay bounded and the other session
  // whole.
  bool forges = false;
};

std::string modeName(const ::testing::TestParamInfo<Mode>& info) { return info.param.name; }
void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

// The client's resident memory and threads at their highest while the test runs.
class Sampler {
 public:
  explicit Sampler(pid_t pid) : pid_(pid), cpu0_(testbed::kelvo::cpuSeconds(pid)) {
    t_ = *base::spawn([this] {
      do {
        maxRssKiB = std::max(maxRssKiB.load(), testbed::kelvo::residentKiB(pid_));
        maxThreads = std::max(maxThreads.load(), testbed::kelvo::threadCount(pid_));
      } while (!stop_.waitFor(200ms));
    });
  }
  ~Sampler() { stop(); }
  void stop() {
    stop_.set();
    if (t_.joinable()) t_.join();
  }
  // Cores used on average since the start.
  double cores() const {
    double wall = std::chrono::duration<double>(base::Clock::now() - t0_).count();
    return (testbed::kelvo::cpuSeconds(pid_) - cpu0_) / wall;
  }
  std::atomic<long> maxRssKiB{0};
  std::atomic<std::size_t> maxThreads{0};

 private:
  pid_t pid_;
  double cpu0_;
  base::Clock::time_point t0_ = base::Clock::now();
  base::Event stop_;
  base::Thread t_;
};

// Bytes both ways at once over one SOCKS connection to the echoing OR port.
struct Flow {
  Flow(platform::net::ConnPtr c, std::uint64_t seed) : conn(std::move(c)) {
    reader = *base::spawn([this] { got = testbed::kelvo::recvStream(*conn, kFlowBytes); });
    writer = *base::spawn([this, seed] { sent = testbed::kelvo::sendStream(*conn, seed, kFlowBytes); });
  }
  void join() {
    writer.join();
    reader.join();
  }
  platform::net::ConnPtr conn;
  base::Result<platform::crypto::Digest32> sent = base::fail("not sent"), got = base::fail("not read");
  base::Thread reader, writer;
};

class HostileProxy : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    auto st = world_.start(0);
    ASSERT_TRUE(st) << st.error().text();
  }
  base::Result<platform::net::ConnPtr> socks(const std::string& at) {
    auto s = TRY(testbed::kelvo::socks5Connect(at, "0.0.0.3:1", "", 30s));
    if (s.reply != 0) return base::fail("SOCKS refused");
    // A stream stuck behind the proxy fails the test instead of hanging it.
    TRY(s.conn->setDeadline(base::deadlineIn(240s)));
    return s.conn;
  }
  TempDir dir_;
  World world_{PROJECT_BINARY_DIR "/bin", dir_.path()};
};

TEST_P(HostileProxy, ClientStaysBoundedAndGoesOnWithTheNext) {
  const Mode& mode = GetParam();
  // The hostile proxy is the only one when the first session asks, and serves no one else.
  ASSERT_TRUE(world_.addProxy({"-mode", mode.name, "-capacity", "1"}));
  std::string logFile = dir_.path() + "/client.log";
  auto client = world_.startClient({"-url", world_.brokerURL() + "/", "-max", "2", "-log", logFile});
  ASSERT_TRUE(client);
  auto cm = (*client)->waitFor("CMETHOD wendle", 20s);
  ASSERT_TRUE(cm);
  pid_t pid = (*client)->pid();
  const std::size_t threads0 = testbed::kelvo::threadCount(pid), fds0 = testbed::kelvo::openFds(pid);
  Sampler sampler(pid);

  auto a = socks(cm->args[2]);
  ASSERT_TRUE(a) << a.error().text();
  Flow victim(*a, 1);
  ASSERT_TRUE(testbed::kelvo::eventually([&] { return peersAssigned(logFile) == 1; }, 40s));
  ASSERT_TRUE(world_.addProxy());
  // Another session, beside the one the hostile proxy holds.
  auto b = socks(cm->args[2]);
  ASSERT_TRUE(b) << b.error().text();
  Flow other(*b, 2);
  other.join();
  victim.join();
  sampler.stop();
  std::printf("%s: max resident %ld KiB, threads %zu (idle %zu), %.2f cores\n", mode.name,
              sampler.maxRssKiB.load(), sampler.maxThreads.load(), threads0, sampler.cores());

  ASSERT_TRUE(other.sent && other.got) << (other.sent ? other.got : other.sent).error().text();
  EXPECT_EQ(*other.sent, *other.got);
  if (!mode.forges) {
    ASSERT_TRUE(victim.sent && victim.got)
        << (victim.sent ? victim.got : victim.sent).error().text();
    EXPECT_EQ(*victim.sent, *victim.got);
  }
  EXPECT_LE(sampler.maxRssKiB, kResidentLimitKiB);
  // Two sessions with a peer or two each; a thread per datagram or message would show here.
  EXPECT_LE(sampler.maxThreads, threads0 + 40);
  EXPECT_LT(sampler.cores(), 1.0);
  if (mode.dropped) {
    // The hostile peer, the one after it, and the other session's.
    EXPECT_GE(peersAssigned(logFile), 3) << "the client kept a useless proxy";
  }

  // Nothing of either session outlives its connection.
  (void)(*a)->close();
  (void)(*b)->close();
  EXPECT_TRUE(leavesNothingRunning(pid, threads0, fds0));
  EXPECT_LE(testbed::kelvo::residentKiB(pid), kResidentLimitKiB);
}

INSTANTIATE_TEST_SUITE_P(Modes, HostileProxy,
                         ::testing::Values(Mode{"junk", true}, Mode{"bigprefix", true},
                                           Mode{"oversize", false}, Mode{"padding", true},
                                           Mode{"tiny", true}, Mode{"blackhole", true},
                                           Mode{"withhold", true}, Mode{"forge", true, true},
                                           Mode{"replay", false}, Mode{"duplicate", false},
                                           Mode{"noread", true}),
                         modeName);

}  // namespace
}  // namespace e2e::wendle
