// Status lines on standard output, and the argument encodings they carry.

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>

#include "base/goquote.hpp"
#include "base/thread.hpp"
#include "base/watermark.hpp"
#include "pt/pt.hpp"

namespace pt {
namespace {

// writeStatus loads this once per line, so a concurrent setStatusFd cannot split a line between
// two descriptors.
std::atomic<int> gStatusFd{STDOUT_FILENO};
// Lines from several threads (LOG) must not interleave even when one write is split.
std::mutex gStatusMu;

// LOG lines wait here for a writer of their own, so that a daemon that reads standard
// output slowly, or not at all, holds up no caller; past the bound they are dropped and
// counted. Never destroyed: the writer may still run while the process exits.
constexpr std::size_t kLogQueueBytes = 256 * 1024;
struct LogQueue {
  std::mutex mu;
  std::condition_variable ready, drained;
  std::deque<std::string> lines;
  base::Watermark bound{kLogQueueBytes, kLogQueueBytes / 2};
  std::uint64_t dropped = 0;
  bool writerStarted = false;
};
LogQueue& logQueue() {
  static LogQueue* q = new LogQueue();
  return *q;
}

bool keywordOk(std::string_view k) {
  for (unsigned char c : k) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A newline would end the status line early and spill the rest into a second one. Spaces pass,
// because free-text messages travel as one argument.
bool argOk(std::string_view a) {
  for (unsigned char c : a) {
    if (c >= 0x80 || c == 0x00 || c == '\n') return false;
  }
  return true;
}

// Goes on after a short write: if 6 of 10 bytes are taken, the next call offers the last 4. False
// can mean that part of the text is already out.
bool writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One write of the whole line, then fsync; errors are of no use to the caller.
void writeLineLocked(std::string_view s) {
  int fd = gStatusFd.load();
  if (writeAll(fd, s)) ::fsync(fd);
}

// Writes the LOG lines queued so far (not those queued meanwhile, so that a caller is not
// held by a steady stream of them), each released from the bound once written, then the
// count of those dropped. Under gStatusMu, which keeps every line in the order given.
void writeQueuedLocked() {
  LogQueue& q = logQueue();
  std::unique_lock lk(q.mu);
  for (std::size_t n = q.lines.size(); n > 0; --n) {
    std::string line = std::move(q.lines.front());
    q.lines.pop_front();
    lk.unlock();
    writeLineLocked(line);
    lk.lock();
    q.bound.remove(line.size());
  }
  if (q.dropped > 0) {
    std::string notice = "LOG SEVERITY=warning MESSAGE=" +
                         encodeCString(std::to_string(q.dropped) +
                                       " log lines dropped: standard output is read too slowly") +
                         "\n";
    q.dropped = 0;
    lk.unlock();
    writeLineLocked(notice);
    lk.lock();
  }
  q.drained.notify_all();
}

void writeStatus(std::string_view s) {
  std::lock_guard lk(gStatusMu);
  writeQueuedLocked();
  writeLineLocked(s);
}

void logWriter() {
  LogQueue& q = logQueue();
  for (;;) {
    {
      std::unique_lock lk(q.mu);
      q.ready.wait(lk, [&] { return !q.lines.empty() || q.dropped > 0; });
    }
    std::lock_guard lk(gStatusMu);
    writeQueuedLocked();
  }
}

void enqueueLog(std::string line) {
  LogQueue& q = logQueue();
  std::lock_guard lk(q.mu);
  if (q.bound.full() || !q.bound.fits(line.size())) {
    q.dropped++;
    return;
  }
  q.bound.add(line.size());
  q.lines.push_back(std::move(line));
  // Without a thread (a task limit) the lines wait, bounded, for the next attempt or the
  // next line written directly.
  if (!q.writerStarted) q.writerStarted = static_cast<bool>(base::spawnDetached(logWriter));
  q.ready.notify_one();
}

std::string joinLine(std::string_view keyword, const std::vector<std::string>& args) {
  std::string s(keyword);
  for (const auto& a : args) {
    s.push_back(' ');
    s += a;
  }
  return s;
}

// The backslash is escaped along with the separators so that the escaping can be undone: a=b,c
// becomes a\=b\,c.
void backslashEscape(std::string& out, std::string_view s) {
  for (char c : s) {
    if (c == '\\' || c == '=' || c == ',') out.push_back('\\');
    out.push_back(c);
  }
}

}  // namespace

// A missing key and a key without values look the same to the caller; of several values, the first
// one counts.
std::optional<std::string> Args::Get(const std::string& key) const {
  auto it = m_.find(key);
  if (it == m_.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

base::Error ptErr(const std::string& keyword, const std::vector<std::string>& args) {
  return base::Error(joinLine(keyword, args));
}

int setStatusFd(int fd) {
  std::lock_guard lk(gStatusMu);
  writeQueuedLocked();
  return gStatusFd.exchange(fd < 0 ? STDOUT_FILENO : fd);
}

bool flushLog(base::Deadline deadline) {
  LogQueue& q = logQueue();
  std::unique_lock lk(q.mu);
  // Lines are charged until written, so nothing charged is nothing left.
  auto done = [&] { return q.dropped == 0 && q.bound.used() == 0; };
  if (!q.writerStarted) {
    lk.unlock();
    std::lock_guard slk(gStatusMu);
    writeQueuedLocked();
    return true;
  }
  if (!base::hasDeadline(deadline)) {
    q.drained.wait(lk, done);
    return true;
  }
  return q.drained.wait_until(lk, deadline, done);
}

base::Result<std::string> formatline(std::string_view keyword,
                                     const std::vector<std::string>& args) {
  if (!keywordOk(keyword)) {
    return base::fail("keyword " + base::quote(keyword) + " contains forbidden bytes");
  }
  for (const auto& a : args) {
    if (!argOk(a)) return base::fail("arg " + base::quote(a) + " contains forbidden bytes");
  }
  return joinLine(keyword, args);
}

namespace {
std::optional<std::string> checkedLine(std::string_view keyword,
                                       const std::vector<std::string>& args) {
  auto l = formatline(keyword, args);
  if (!l) {
    // A programming error; stdout carries only well-formed lines.
    std::string msg = "refused status line: " + l.error().text() + "\n";
    writeAll(STDERR_FILENO, msg);
    return std::nullopt;
  }
  l->push_back('\n');
  return std::move(*l);
}
}  // namespace

void line(std::string_view keyword, const std::vector<std::string>& args) {
  if (auto l = checkedLine(keyword, args)) writeStatus(*l);
}

void Cmethod(const std::string& name, const std::string& socks, const std::string& addr) {
  line("CMETHOD", {name, socks, addr});
}
void CmethodError(const std::string& name, const std::string& msg) {
  line("CMETHOD-ERROR", {name, msg});
}
void CmethodsDone() { line("CMETHODS", {"DONE"}); }
void SmethodArgs(const std::string& name, const std::string& addr,
                 const std::optional<Args>& args) {
  line("SMETHOD", {name, addr, "ARGS:" + encodeSmethodArgs(args)});
}
void SmethodError(const std::string& name, const std::string& msg) {
  line("SMETHOD-ERROR", {name, msg});
}
void SmethodsDone() { line("SMETHODS", {"DONE"}); }
void ProxyError(const std::string& msg) { line("PROXY-ERROR", {msg}); }
void Log(const std::string& severity, const std::string& msg) {
  if (auto l = checkedLine("LOG", {"SEVERITY=" + severity, "MESSAGE=" + encodeCString(msg)})) {
    enqueueLog(std::move(*l));
  }
}

base::Error doError(const std::string& keyword, const std::string& msg) {
  line(keyword, {msg});
  return ptErr(keyword, {msg});
}
base::Error envError(const std::string& msg) { return doError("ENV-ERROR", msg); }
base::Error versionError(const std::string& msg) { return doError("VERSION-ERROR", msg); }

std::string encodeCString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (unsigned char c : s) {
    // Other bytes become three octal digits: a newline turns into \012 and 0xFF into \377. The
    // result holds no byte that argOk refuses, so UTF-8 messages can be logged. The five bytes of
    // buf hold the backslash, three digits and the terminating NUL.
    if (c <= 0x1F || c == '"' || c == '\\' || c >= 0x7F) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

std::string encodeSmethodArgs(const std::optional<Args>& args) {
  if (!args || args->empty()) return {};
  std::string out;
  bool first = true;
  for (const auto& [key, values] : args->items()) {  // std::map: ascending byte order
    // A key with two values gives two pairs: a with 1 and 2, then b with x,y, becomes
    // a=1,a=2,b=x\,y. A key without values adds nothing, not even a comma, because first is
    // cleared per pair written.
    for (const auto& v : values) {
      if (!first) out.push_back(',');
      first = false;
      backslashEscape(out, key);
      out.push_back('=');
      backslashEscape(out, v);
    }
  }
  return out;
}

}  // namespace pt
