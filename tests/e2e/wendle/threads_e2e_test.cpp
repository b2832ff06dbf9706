// Connections carried at once share the client's loops: the SOCKS side, the copy loops, the
// connect loops, the traffic reports, the multiplexer and KCP, the peer connections' callbacks
// and the redialling packet connection (whose peers hand over what they receive) take no
// thread each.

#include "e2e_wendle_harness.hpp"

namespace e2e::wendle {
namespace {

constexpr std::size_t kSessionThreads = 0;
// Made once, with the first connection: the WebRTC loop, SCTP's and the stack's helpers.
constexpr std::size_t kFirstThreads = 8;

TEST(WendleThreads, CarriedConnectionsShareTheLoops) {
  TempDir dir;
  World world{PROJECT_BINARY_DIR "/bin", dir.path()};
  ASSERT_TRUE(world.start(0));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(world.addProxy({"-capacity", "30"}));
  auto client = world.startClient({"-url", world.brokerURL() + "/"});
  ASSERT_TRUE(client);
  auto cm = (*client)->waitFor("CMETHOD wendle", 20s);
  ASSERT_TRUE(cm);
  const pid_t pid = (*client)->pid();
  const std::size_t threads0 = testbed::kelvo::threadCount(pid);

  std::vector<platform::net::ConnPtr> open;
  auto carry = [&](std::size_t upTo) {
    const std::size_t from = open.size();
    while (open.size() < upTo) {
      auto s = testbed::kelvo::socks5Connect(cm->args[2], "0.0.0.3:1", "", 30s);
      ASSERT_TRUE(s && s->reply == 0);
      (void)s->conn->setDeadline(base::deadlineIn(120s));
      open.push_back(s->conn);
    }
    // Each one echoes a little, so that every session has its peer.
    for (std::size_t i = from; i < open.size(); ++i) {
      auto sent = testbed::kelvo::sendStream(*open[i], i, 16 << 10);
      auto got = testbed::kelvo::recvStream(*open[i], 16 << 10);
      ASSERT_TRUE(sent && got && *sent == *got) << "connection " << i;
    }
  };
  carry(1);
  // Threads made once (the WebRTC loop, SCTP's) come with the first; collections leave theirs.
  std::size_t one = 0;
  ASSERT_TRUE(eventually([&] { return (one = testbed::kelvo::threadCount(pid)) <= threads0 + kFirstThreads + kSessionThreads; }, 20s))
      << threads0 << " -> " << one;
  constexpr std::size_t kMore = 40;
  carry(1 + kMore);
  std::size_t many = 0;
  EXPECT_TRUE(eventually([&] { return (many = testbed::kelvo::threadCount(pid)) <= one + kMore * kSessionThreads; }, 20s))
      << "one connection: " << one << " threads, " << 1 + kMore << ": " << many;
  std::printf("threads: idle %zu, 1 connection %zu, %zu connections %zu\n", threads0, one, 1 + kMore, many);
  for (auto& c : open) (void)c->close();
}

}  // namespace
}  // namespace e2e::wendle
