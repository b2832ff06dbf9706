#pragma once
// Shared fixtures: a clean KELVO_PT_ environment and a capture of the status output.

#include <dirent.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

#include "base/thread.hpp"
#include "pt/pt.hpp"

namespace pttest {

inline int countEntries(const char* dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}
inline int openFds() { return countEntries("/proc/self/fd"); }
// Threads at work: parked ones wait to be reused for the next task and are not a leak.
inline int threads() {
  return countEntries("/proc/self/task") - static_cast<int>(base::idleThreads());
}

// Unsets every KELVO_PT_ variable, sets the given ones, and sends status lines to a memfd.
class Env {
 public:
  explicit Env(const std::map<std::string, std::string>& vars = {}) {
    clear();
    for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
    fd_ = ::memfd_create("status", MFD_CLOEXEC);
    prev_ = pt::setStatusFd(fd_);
  }
  ~Env() {
    pt::setStatusFd(prev_);
    ::close(fd_);
    clear();
  }
  std::string output() const {
    std::string out;
    char buf[4096];
    off_t at = 0;
    for (ssize_t n; (n = ::pread(fd_, buf, sizeof buf, at)) > 0; at += n) out.append(buf, n);
    return out;
  }

 private:
  static void clear() {
    for (const char* v :
         {"KELVO_PT_MANAGED_TRANSPORT_VER", "KELVO_PT_CLIENT_TRANSPORTS", "KELVO_PT_PROXY",
          "KELVO_PT_STATE_LOCATION", "KELVO_PT_EXIT_ON_STDIN_CLOSE", "KELVO_PT_SERVER_TRANSPORTS",
          "KELVO_PT_SERVER_BINDADDR", "KELVO_PT_SERVER_TRANSPORT_OPTIONS", "KELVO_PT_ORPORT",
          "KELVO_PT_EXTENDED_SERVER_PORT", "KELVO_PT_AUTH_COOKIE_FILE"}) {
      ::unsetenv(v);
    }
  }
  int fd_ = -1, prev_ = -1;
};

// A private temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/pt-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace pttest
