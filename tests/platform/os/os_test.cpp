/*
 * Runs the wrappers for environment, signals and descriptors against the real process and kernel,
 * so each test first arranges the state it needs with plain POSIX calls.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "base/thread.hpp"
#include "platform/os/os.hpp"

using namespace std::chrono_literals;

TEST(Os, EnvKeepsEmptyValues) {
  ::setenv("OS_TEST_VAR", "", 1);
  EXPECT_EQ(platform::os::getenv("OS_TEST_VAR"), "");
  ::unsetenv("OS_TEST_VAR");
  EXPECT_FALSE(platform::os::getenv("OS_TEST_VAR"));
  EXPECT_EQ(platform::os::parentPid(), static_cast<int>(::getppid()));
  EXPECT_TRUE(platform::os::setParentDeathSignal(0));
}

TEST(Os, WaitSignalTakesABlockedSignal) {
  // Blocked before the helper thread starts, so only waitSignal can take it.
  platform::os::blockSignals({SIGUSR1});
  // Nothing has sent the signal yet, so this wait has to end by its 20 ms deadline.
  EXPECT_FALSE(platform::os::waitSignal({SIGUSR1}, base::deadlineIn(20ms)));
  base::Thread t = base::spawn([] { ::kill(::getpid(), SIGUSR1); }).value();
  EXPECT_EQ(platform::os::waitSignal({SIGUSR1}, base::deadlineIn(10s)), SIGUSR1);
}

TEST(Os, DrainUntilEof) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_EQ(::write(p[1], "abc", 3), 3);
  ::close(p[1]);
  // With the write end closed, the drain reads abc and then meets end of file.
  EXPECT_TRUE(platform::os::drainUntilEof(p[0]));
  ::close(p[0]);
  EXPECT_FALSE(platform::os::drainUntilEof(-1));
}
