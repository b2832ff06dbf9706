// Connections that come and go leave the client's memory where it was once warm: the bytes the
// allocator reports in use (a leak would stay there) and the resident figure (freed memory
// that the allocator keeps would pile up there). The long version is bench/wendle_e2e's soak.

#include <unistd.h>

#include "e2e_wendle_harness.hpp"

namespace e2e::wendle {
namespace {

// Sessions in waves of `workers` at once, the way a browser's connections come and go.
int churn(const std::string& socksAddr, int workers, int each) {
  std::atomic<int> failures{0};
  std::vector<base::Thread> ts;
  for (int w = 0; w < workers; ++w) {
    ts.push_back(*base::spawn([&, w] {
      for (int k = 0; k < each; ++k) {
        if (!testbed::wendle::echoSession(socksAddr, 256 << 10, static_cast<std::uint64_t>(k * 64 + w))) {
          ++failures;
        }
      }
    }));
  }
  for (auto& t : ts) t.join();
  return failures;
}

TEST(WendleMemory, ConnectionsThatEndLeaveNothingInUseOrHeld) {
  TempDir dir;
  World world{PROJECT_BINARY_DIR "/bin", dir.path()};
  ASSERT_TRUE(world.start(2));
  auto client = world.startClient({"-url", world.brokerURL() + "/", "-max", "2"});
  ASSERT_TRUE(client);
  auto cm = (*client)->waitFor("CMETHOD wendle", 20s);
  ASSERT_TRUE(cm);
  const pid_t pid = (*client)->pid();
  const std::size_t threads0 = testbed::kelvo::threadCount(pid);
  const std::size_t fds0 = testbed::kelvo::openFds(pid);
  auto settle = [&] { EXPECT_TRUE(leavesNothingRunning(pid, threads0, fds0)); };
  const bool gdb = ::access("/usr/bin/gdb", X_OK) == 0;
  if (!gdb) std::printf("no gdb on this machine: the bytes in use are not compared\n");

  // Warm: the pools, caches and arenas a busy client keeps for good.
  ASSERT_EQ(churn(cm->args[2], 4, 10), 0);
  settle();
  testbed::kelvo::HeapStats warm;
  if (gdb) {
    warm = testbed::kelvo::heapStats(**client).value();
    // The floor: what a warm client needs once every freed page has gone back.
    ASSERT_TRUE(testbed::kelvo::trimHeap(**client));
  }
  const long warmKiB = testbed::kelvo::residentKiB(pid);

  ASSERT_EQ(churn(cm->args[2], 4, 40), 0);
  settle();
  // The client gives back what the last connections freed a few seconds after they end.
  // The slack covers what a busy client keeps whatever the count of connections (up to four
  // idle broker connections with their TLS and HTTP/2 state); freed memory kept grows with the
  // count (main's client: 36 -> 47 MiB here).
  const long limitKiB = warmKiB + std::max(warmKiB / 10, 4L * 1024);
  long afterKiB = 0;
  EXPECT_TRUE(testbed::kelvo::eventually(
      [&] { return (afterKiB = testbed::kelvo::residentKiB(pid)) <= limitKiB; }, 90s))
      << "freed memory kept: " << afterKiB << " KiB resident, " << warmKiB << " KiB when warm";
  std::printf("resident %ld KiB warm, %ld KiB after 160 more connections\n", warmKiB, afterKiB);
  if (gdb) {
    auto after = testbed::kelvo::heapStats(**client).value();
    std::printf("in use %ld -> %ld KiB, held %ld -> %ld KiB in %d arenas\n", warm.inUseKiB,
                after.inUseKiB, warm.heldKiB, after.heldKiB, after.arenas);
    EXPECT_LE(after.inUseKiB, warm.inUseKiB + 512) << "leaked";
  }
}

}  // namespace
}  // namespace e2e::wendle
