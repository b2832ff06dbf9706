#pragma once
// The wendle end-to-end tests run the testbed's world (testbed/wendle/world.hpp) inside a
// network namespace of the test process's own.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/thread.hpp"
#include "platform/crypto/crypto.hpp"
#include "pt/pt.hpp"
#include "testbed/kelvo/checks.hpp"
#include "testbed/kelvo/kelvo.hpp"
#include "testbed/wendle/world.hpp"

namespace e2e::wendle {

using namespace std::chrono_literals;
using testbed::kelvo::Child;
using testbed::kelvo::Env;
using testbed::kelvo::operator+;
using testbed::kelvo::eventually;
using testbed::wendle::World;

inline std::string bin(const std::string& name) {
  return std::string(PROJECT_BINARY_DIR) + "/bin/" + name;
}

class NetnsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto st = testbed::wendle::enterPrivateNetwork();
    ASSERT_TRUE(st) << st.error().text();
  }
};

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/wendle-e2e-XXXXXX";
    if (::mkdtemp(tmpl)) path_ = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string sub(const std::string& name) const {
    std::string p = path_ + "/" + name;
    std::filesystem::create_directories(p);
    return p;
  }

 private:
  std::string path_;
};

inline std::string portOf(const std::string& addr) { return addr.substr(addr.rfind(':') + 1); }

// The message is encoded just as it appears in the status line, so the result can be given to
// waitFor directly.
inline std::string logLine(const std::string& msg) {
  return "LOG SEVERITY=notice MESSAGE=" + pt::encodeCString(msg);
}

// Peers handed to a session so far, by the client's log file.
inline int peersAssigned(const std::string& logFile) {
  std::ifstream in(logFile);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string log = ss.str();
  int n = 0;
  for (auto at = log.find("wendle assigned"); at != std::string::npos; at = log.find("wendle assigned", at + 1)) {
    ++n;
  }
  return n;
}

// Within 30 s the process is back to the threads and descriptors it had. What may stay is
// what the process sets up once and keeps: the timer thread, the idle connections to the
// broker (up to 4, for 90 s), GLib's default context, and from the first peer on the WebRTC
// loop's thread and wakeup descriptor, SCTP's thread and the LOG writer.
inline ::testing::AssertionResult leavesNothingRunning(pid_t pid, std::size_t threads0, std::size_t fds0) {
  if (eventually(
          [&] {
            return testbed::kelvo::threadCount(pid) <= threads0 + 5 && testbed::kelvo::openFds(pid) <= fds0 + 6;
          },
          30s)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "threads " << threads0 << " -> " << testbed::kelvo::threadCount(pid)
                                       << ", fds " << fds0 << " -> " << testbed::kelvo::openFds(pid);
}

}  // namespace e2e::wendle
