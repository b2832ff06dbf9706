#include "zarn4/zarn4proxy/term_monitor.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

#include "base/thread.hpp"

namespace zarn4::zarn4proxy {
namespace {

TEST(TermMonitor, WaitReturnsSignalsAndTheIdleEndOnlyWhenAsked) {
  enum Op { kStart, kFinish, kInt, kTerm };
  struct Case {
    const char* name;
    std::vector<Op> ops;
    bool idle;
    int want;
  } cases[] = {
      {"signal at once", {kInt}, false, SIGINT},
      {"deltas never end a plain wait", {kStart, kStart, kFinish, kFinish, kTerm}, false, SIGTERM},
      {"last handler ends an idle wait", {kStart, kStart, kFinish, kFinish}, true, SIGTERM},
      {"running handler keeps an idle wait", {kStart, kStart, kFinish, kInt}, true, SIGINT},
      {"finish before start ends at zero", {kStart, kFinish, kStart, kInt}, true, SIGTERM},
  };
  for (const auto& c : cases) {
    TermMonitor m;
    for (Op op : c.ops) {
      switch (op) {
        case kStart: m.onHandlerStart(); break;
        case kFinish: m.onHandlerFinish(); break;
        case kInt: m.deliver(SIGINT); break;
        case kTerm: m.deliver(SIGTERM); break;
      }
    }
    EXPECT_EQ(m.wait(c.idle), c.want) << c.name;
  }
}

TEST(TermMonitor, HandlerCountSurvivesTheFirstWait) {
  TermMonitor m;
  m.onHandlerStart();
  m.onHandlerStart();
  m.deliver(SIGINT);
  ASSERT_EQ(m.wait(false), SIGINT);
  // Draining: two handlers still run; the idle wait ends when both have finished.
  base::Thread finisher = base::spawn([&] {
    m.onHandlerFinish();
    m.onHandlerFinish();
  }).value();
  EXPECT_EQ(m.wait(true), SIGTERM);
}

TEST(TermMonitor, StdinCloseSynthesisesSigterm) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  TermMonitor m;
  base::Thread watcher = base::spawn([&] { m.termOnStdinClose(fds[0]); }).value();
  ASSERT_EQ(::write(fds[1], "ignored", 7), 7);
  ::close(fds[1]);
  EXPECT_EQ(m.wait(false), SIGTERM);
  watcher.join();
  ::close(fds[0]);
}

TEST(TermMonitor, ParentChangeSynthesisesSigterm) {
  TermMonitor m;
  std::atomic<int> calls{0};
  auto ppid = [&] { return ++calls < 3 ? 100 : 1; };
  base::Thread watcher = base::spawn([&] { m.termOnPPIDChange(100, ppid, std::chrono::milliseconds(1)); }).value();
  EXPECT_EQ(m.wait(false), SIGTERM);
  watcher.join();
  EXPECT_EQ(calls.load(), 3);
}

}  // namespace
}  // namespace zarn4::zarn4proxy
