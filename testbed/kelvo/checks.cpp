/*
 * Sends and receives seeded bulk data while hashing it, and measures processes from outside.
 * sendStream and recvStream each return a digest of the bytes that passed, so equal digests for
 * the same n show that the data arrived unchanged and in order. The process figures come from
 * /proc. The heap functions run gdb on a live Child instead, and heapStats polls with eventually
 * until the allocator's report shows up in the stderr text that the Child collects.
 */
#include "testbed/kelvo/checks.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "base/sync.hpp"
#include "testbed/kelvo/kelvo.hpp"

namespace testbed::kelvo {

namespace {

// splitmix64: cheap enough for tens of MiB, the same bytes for the same seed.
class StreamGen {
 public:
  explicit StreamGen(std::uint64_t seed) : s_(seed) {}
  // Each call starts with a new 64-bit word and drops the unused rest of the previous one: 10
  // bytes take eight from one word and two from the next. A stream split over several calls keeps
  // its bytes only if each piece but the last is a multiple of 8 long, as kChunk is.
  void fill(base::MutByteSpan out) {
    for (std::size_t i = 0; i < out.size(); i += 8) {
      std::uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      z ^= z >> 31;
      for (std::size_t k = 0; k < 8 && i + k < out.size(); ++k) out[i + k] = static_cast<std::uint8_t>(z >> (8 * k));
    }
  }

 private:
  std::uint64_t s_;
};

constexpr std::size_t kChunk = 64 << 10;

std::size_t countEntries(pid_t pid, const char* what) {
  std::size_t n = 0;
  std::error_code ec;
  // A process that is gone sets ec, which ends the loop with 0 instead of an exception.
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/" + what, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

}  // namespace

base::Result<platform::crypto::Digest32> sendStream(platform::net::Conn& c, std::uint64_t seed,
                                                    std::size_t n) {
  StreamGen g(seed);
  platform::crypto::Sha256 h;
  base::Bytes buf(kChunk);
  for (std::size_t sent = 0; sent < n;) {
    std::size_t k = std::min(buf.size(), n - sent);
    g.fill(base::MutByteSpan(buf).first(k));
    h.update(base::ByteSpan(buf).first(k));
    TRY(c.write(base::ByteSpan(buf).first(k)));
    sent += k;
  }
  return h.final();
}

base::Result<platform::crypto::Digest32> recvStream(platform::net::Conn& c, std::size_t n) {
  platform::crypto::Sha256 h;
  base::Bytes buf(kChunk);
  for (std::size_t got = 0; got < n;) {
    // Asks for no more than is still missing, so bytes after the n-th stay in the connection for
    // its next reader.
    std::size_t k = TRY(c.read(base::MutByteSpan(buf).first(std::min(buf.size(), n - got))));
    h.update(base::ByteSpan(buf).first(k));
    got += k;
  }
  return h.final();
}

std::size_t openFds(pid_t pid) { return countEntries(pid, "fd"); }
std::size_t threadCount(pid_t pid) { return countEntries(pid, "task"); }

long residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name in parentheses may hold blanks; the fields after it are plain. utime and stime
  // are the 12th and 13th after the closing one.
  auto at = stat.rfind(')');
  if (at == std::string::npos) return 0;
  // Skips the parenthesis and the blank, so field 1 is the state letter. At 100 ticks a second,
  // utime 150 and stime 50 give 2.0 seconds.
  std::istringstream rest(stat.substr(at + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 1; i <= 13 && rest >> field; ++i) {
    if (i == 12) utime = std::stoull(field);
    if (i == 13) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

namespace {

base::Status gdbCall(pid_t pid, const std::string& expr) {
  if (::access("/usr/bin/gdb", X_OK) != 0) return base::fail("gdb is not on this machine");
  // The program through /proc: its file may have been replaced since it started.
  auto g = TRY(Child::start({.program = "/usr/bin/gdb",
                             .args = {"-batch", "-nx", "-ex", "call " + expr, "-p", std::to_string(pid),
                                      "/proc/" + std::to_string(pid) + "/exe"},
                             .env = {{"PATH", "/usr/bin:/bin"}}}));
  // If this times out, g goes out of scope and its destructor kills gdb.
  auto ex = TRY(g->wait(std::chrono::seconds(60)));
  if (ex.code != 0) return base::fail("gdb: " + g->stderrText());
  return {};
}

// The last value of a line of malloc_stats' report (its total), in KiB.
long lastKiB(const std::string& stats, const std::string& what) {
  long last = -1;
  for (auto at = stats.find(what); at != std::string::npos; at = stats.find(what, at + 1)) {
    last = std::atol(stats.c_str() + stats.find('=', at) + 1) / 1024;
  }
  return last;
}

}  // namespace

base::Result<HeapStats> heapStats(Child& c) {
  // Taken before the call, so that an earlier report in the same stderr is not counted again.
  const std::size_t mark = c.stderrText().size();
  TRY(gdbCall(c.pid(), "(void)malloc_stats()"));
  // The report goes to the child's stderr, which the child's reader collects.
  std::string stats;
  bool whole = eventually(
      [&] {
        stats = c.stderrText().substr(mark);
        return stats.find("max mmap bytes") != std::string::npos;
      },
      std::chrono::seconds(10));
  if (!whole) return base::fail("no allocator report on the child's stderr");
  HeapStats h;
  for (auto at = stats.find("Arena "); at != std::string::npos; at = stats.find("Arena ", at + 1)) ++h.arenas;
  h.heldKiB = lastKiB(stats, "system bytes");
  h.inUseKiB = lastKiB(stats, "in use bytes");
  return h;
}

// The result of malloc_trim is not looked at: success means that gdb ran the call, not that memory
// was given back.
base::Status trimHeap(Child& c) { return gdbCall(c.pid(), "(int)malloc_trim(0)"); }

bool eventually(const std::function<bool()>& pred, base::Duration limit) {
  auto end = base::Clock::now() + limit;
  base::Event never;
  for (;;) {
    // Tested before the clock, so pred runs at least once even with a limit of zero, and once more
    // after the last pause.
    if (pred()) return true;
    if (base::Clock::now() >= end) return false;
    never.waitFor(std::chrono::milliseconds(20));
  }
}

}  // namespace testbed::kelvo
