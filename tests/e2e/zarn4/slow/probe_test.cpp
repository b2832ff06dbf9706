// What a prober sees of a zarn4 bridge: nothing. Garbage, cut-off and replayed handshakes get
// no answer and are closed only after 30 s plus the bridge's close delay; none of it disturbs
// an established connection, and the bridge ends up with the descriptors and threads it had.

#include <sched.h>

#include "tests/e2e/zarn4/harness.hpp"
#include "zarn4/transports/zarn4/handshake/handshake.hpp"
#include "zarn4/transports/zarn4/zarn4.hpp"

namespace e2e::zarn4 {
namespace {

namespace z4 = ::zarn4::transports::zarn4;

// Keeps a copy of the first write: the client's handshake message.
class FirstWrite : public platform::net::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  base::Status write(ByteSpan b) override {
    if (first.empty()) first.assign(b.begin(), b.end());
    return inner_->write(b);
  }
  Bytes first;
};

struct Probe {
  std::string name;
  Bytes bytes;
  // Filled by the run.
  base::Duration open{};
  std::size_t received = 0;
  std::string end;
};

void runProbe(const std::string& addr, Probe& p) {
  // Timed from before the connect: the bridge's delay runs from its accept, which a loaded
  // machine may schedule before this thread sees its connect complete.
  auto start = base::Clock::now();
  auto c = platform::net::dial("tcp", addr, base::deadlineIn(5s));
  if (!c) {
    p.end = c.error().text();
    return;
  }
  if (!(*c)->write(p.bytes)) {
    p.end = "write failed";
    return;
  }
  (void)(*c)->setReadDeadline(start + 100s);
  Bytes buf(4096);
  for (;;) {
    auto n = (*c)->read(buf);
    if (!n) {
      p.end = n.error().isEof() ? "eof" : n.error().text();
      break;
    }
    p.received += *n;
  }
  p.open = base::Clock::now() - start;
  (void)(*c)->close();
}

TEST(Zarn4Probing, ProbesSeeNothingAndTheBridgeStaysWhole) {
  TempDir dir;
  auto orport = testbed::kelvo::OrPort::echo();
  ASSERT_TRUE(orport);
  auto bridge = startBridge(dir.sub("bridge"), {{"KELVO_PT_ORPORT", (*orport)->addr().toString()}},
                            identityOptions(0));
  ASSERT_TRUE(bridge) << bridge.error().text();
  const pid_t pid = bridge->child->pid();

  z4::Transport transport;
  auto factory = transport.ClientFactory(dir.path()).value();
  pt::Args args;
  args.Add("cert", bridge->cert);
  args.Add("iat-mode", "0");
  auto dialTcp = [](const std::string& net, const std::string& addr) {
    return platform::net::dial(net, addr, base::deadlineIn(5s));
  };
  auto echoes = [](platform::net::Conn& c, std::string_view text) {
    if (!c.write(base::asBytes(text))) return false;
    Bytes back(text.size());
    return platform::net::readFull(c, back) && base::asText(back) == text;
  };

  // One connection made and closed first, so that whatever the bridge keeps after its first
  // client is in the baseline.
  {
    auto c = factory->Dial("tcp", bridge->addr, dialTcp, factory->ParseArgs(args).value());
    ASSERT_TRUE(c) << c.error().text();
    ASSERT_TRUE(echoes(**c, "warm"));
    (void)(*c)->close();
  }
  // A loop per core and a few more, however many clients came and went.
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const std::size_t cores = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  ASSERT_TRUE(eventually([&] { return threadCount(pid) <= cores + 8; }, 5s)) << threadCount(pid);
  const std::size_t fds = openFds(pid), tasks = threadCount(pid);

  // A valid handshake, captured on the way out, and a fresh one to cut short.
  std::shared_ptr<FirstWrite> recorder;
  auto good = factory->Dial("tcp", bridge->addr,
                            [&](const std::string& net, const std::string& addr) -> base::Result<ConnPtr> {
                              recorder = std::make_shared<FirstWrite>(TRY(dialTcp(net, addr)));
                              return ConnPtr(recorder);
                            },
                            factory->ParseArgs(args).value());
  ASSERT_TRUE(good) << good.error().text();
  ASSERT_TRUE(echoes(**good, "hello"));
  auto cert = z4::ServerCert::fromText(bridge->cert).value();
  z4::handshake::ClientHandshake hs(cert.nodeID(), cert.publicKey(),
                                    ::zarn4::common::skeld::NewKeypair(true).value());
  Bytes fresh = hs.generateHandshake().value();

  // An established client that stops in the middle of a frame.
  auto stalled = factory->Dial("tcp", bridge->addr, dialTcp, factory->ParseArgs(args).value());
  ASSERT_TRUE(stalled);
  Bytes half(700);
  platform::crypto::randomBytes(half);
  ASSERT_TRUE(static_cast<z4::Zarn4Conn&>(**stalled).inner()->write(half));

  auto random = [](std::size_t n) {
    Bytes b(n);
    platform::crypto::randomBytes(b);
    return b;
  };
  std::vector<Probe> probes = {
      {"100 random bytes", random(100)},
      {"9000 random bytes", random(9000)},
      {"replayed handshake", recorder->first},
      {"truncated handshake", Bytes(fresh.begin(), fresh.begin() + static_cast<long>(fresh.size() / 2))},
  };
  std::vector<base::Thread> ts;
  for (auto& p : probes) ts.push_back(base::spawn([&] { runProbe(bridge->addr, p); }).value());
  for (auto& t : ts) t.join();

  const auto minimum = std::chrono::seconds(30 + kFastSeedCloseDelay);
  for (const auto& p : probes) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(p.received, 0u) << "the bridge answered";
    EXPECT_EQ(p.end, "eof");
    EXPECT_GE(p.open, minimum);
    EXPECT_LT(p.open, minimum + 10s);
  }
  EXPECT_TRUE(echoes(**good, "still fine")) << "a probe disturbed an established connection";
  // The bridge logs a failed handshake just after it closes the probe's connection.
  EXPECT_TRUE(logShows(*bridge, "handshake failed: handshake: Replay detected")) << bridge->log();
  EXPECT_TRUE(logShows(*bridge, "handshake failed: handshake: Failed to find M_[C,S]")) << bridge->log();

  (void)(*good)->close();
  (void)(*stalled)->close();
  EXPECT_TRUE(eventually([&] { return openFds(pid) <= fds && threadCount(pid) <= tasks; }, 10s))
      << "descriptors " << openFds(pid) << " (were " << fds << "), threads " << threadCount(pid)
      << " (were " << tasks << ")";
  EXPECT_EQ(bridge->child->signal(0).has_value(), true) << "the bridge died";
}

}  // namespace
}  // namespace e2e::zarn4
