/*
 * Builds time-stamped lines, writes them to one process-wide descriptor, and hides addresses in
 * text meant for the log. The level and the two switches are atomics read without a lock, while
 * the descriptor is guarded by a mutex held for the whole write, so that lines from different
 * threads do not mix. The writing path filters nothing: callers test the level first and pass
 * sensitive text through the eliding functions themselves.
 */
#include "zarn4/common/log/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <ctime>
#include <mutex>

#include "platform/fs/fs.hpp"
#include "platform/net/addr.hpp"

namespace zarn4::common::log {
namespace {

constexpr int kDiscard = -1;

std::atomic<bool> gEnabled{false};
std::atomic<bool> gUnsafe{false};
std::atomic<int> gLevel{static_cast<int>(Level::kError)};

std::mutex gMu;
int gFd = STDERR_FILENO;  // guarded by gMu

// A write may take only part of the line, so the rest is tried again; on an error other than an
// interruption the remainder is dropped.
void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

void writeLine(std::string_view prefix, std::string_view msg) {
  // The time is taken before the lock, so lines from two threads can land slightly out of stamp
  // order.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out;
  out.reserve(n + prefix.size() + msg.size() + 1);
  out.append(stamp, n).append(prefix).append(msg);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  std::lock_guard lk(gMu);
  if (gFd != kDiscard) writeAll(gFd, out);
}

}  // namespace

base::Status SetLogLevel(std::string_view text) {
  std::string up(text);
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Level l;
  if (up == "ERROR") {
    l = Level::kError;
  } else if (up == "WARN") {
    l = Level::kWarn;
  } else if (up == "INFO") {
    l = Level::kInfo;
  } else if (up == "DEBUG") {
    l = Level::kDebug;
  } else {
    return base::fail("invalid log level '" + std::string(text) + "'");
  }
  gLevel = static_cast<int>(l);
  return {};
}

Level level() { return static_cast<Level>(gLevel.load()); }

base::Status Init(bool enable, const std::string& path, bool unsafe) {
  int fd = kDiscard;
  // Opened before anything is changed, so a failure returns with the old descriptor and switches
  // still in force.
  if (enable) fd = TRY(platform::fs::openAppend(path, 0600));
  {
    std::lock_guard lk(gMu);
    // Descriptors 0 to 2 are left open, so standard error survives the switch to a file.
    if (gFd > STDERR_FILENO) ::close(gFd);
    gFd = fd;
  }
  gEnabled = enable;
  gUnsafe = unsafe;
  return {};
}

bool enabled() { return gEnabled; }
bool unsafe() { return gUnsafe; }

void Print(std::string_view msg) { writeLine("", msg); }

void Fatal(std::string_view msg) {
  // The line goes straight to the descriptor with no stdio buffer, so nothing is lost when _exit
  // skips the usual cleanup.
  Print(msg);
  ::_exit(1);
}

namespace detail {
void emit(std::string_view prefix, std::string_view msg) { writeLine(prefix, msg); }
// Does not close the previous descriptor; a later Init closes the one given here if it is above 2.
void setFd(int fd) {
  std::lock_guard lk(gMu);
  gFd = fd;
}
}  // namespace detail

std::string ElideAddr(std::string_view addr) {
  if (gUnsafe) return std::string(addr);
  auto hp = platform::net::splitHostPort(addr);
  if (!hp) return "[scrubbed]";
  // Only the host is hidden: "host:443" becomes "[scrubbed]:443".
  return "[scrubbed]:" + hp->port;
}

std::string ElideError(const base::Error& err) {
  if (gUnsafe) return err.text();
  using base::ErrorKind;
  switch (err.kind()) {
    case ErrorKind::unknown_network:
      return "unknown network [scrubbed]";
    case ErrorKind::invalid_address:
      return "invalid address error";
    // The operation's name stays and the cause is elided in turn, so a "dial" error around a
    // lookup reads "dial: lookup [scrubbed] on [scrubbed]: " and the reason.
    case ErrorKind::net_op:
      // The cause may itself name the address (a failed lookup, a refused address text).
      return err.op() + ": " + (err.cause() ? ElideError(*err.cause()) : std::string());
    case ErrorKind::lookup:
      return "lookup [scrubbed] on [scrubbed]: " + err.reason();
    case ErrorKind::address:
      return err.reason() + " [scrubbed]";
    default:
      return err.text();
  }
}

}  // namespace zarn4::common::log
