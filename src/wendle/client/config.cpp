#include "wendle/client/entry.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <charconv>
#include <climits>
#include <memory>
#include <mutex>
#include <optional>

#include "base/sync.hpp"
#include "platform/exec/relay.hpp"
#include "wendle/common/log/log.hpp"

namespace wendle::client {
namespace {

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal integer with an optional sign, nothing else.
std::optional<long> parseDecimal(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits[0] < '0' || digits[0] > '9') return std::nullopt;
  long v = 0;
  // from_chars takes a minus but not a plus, so the plus is skipped. The digit test above has
  // already refused "+-5", which would otherwise pass as -5, and an empty s, which has no s[0] to
  // read.
  const char* b = s.data() + (s[0] == '+' ? 1 : 0);
  auto [p, ec] = std::from_chars(b, s.data() + s.size(), v, 10);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::vector<std::string> splitIceList(std::string_view text) {
  std::vector<std::string> out;
  std::string_view s = trimSpace(text);
  for (;;) {
    auto comma = s.find(',');
    // Empty pieces are kept: an empty text gives one empty string and "a,,b" gives three pieces.
    // Spaces beside an inner comma stay too.
    out.emplace_back(s.substr(0, comma));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

base::Status applySocksArgs(ClientConfig& cfg, const pt::Args& args) {
  if (auto v = args.Get("ampcache")) cfg.AmpCacheURL = *v;
  if (auto v = args.Get("front")) cfg.FrontDomain = *v;
  if (auto v = args.Get("ice")) cfg.ICEAddresses = splitIceList(*v);
  if (auto v = args.Get("max")) {
    auto n = parseDecimal(*v);
    // On this error the earlier fields are already changed and url is not yet applied, so cfg is a
    // mixture the caller should drop.
    if (!n) return base::fail("Invalid SOCKS arg: max= " + *v);
    // Clamped rather than truncated: with a 64-bit long, 5000000000 becomes 2147483647.
    cfg.Max = static_cast<int>(std::clamp<long>(*n, INT32_MIN, INT32_MAX));
  }
  if (auto v = args.Get("url")) cfg.BrokerURL = *v;
  return {};
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    auto j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      // For /a/b/../c the ".." removes b and the result is /a/c. With nothing left to remove, ".."
      // is dropped after a root, which is its own parent, but kept in a relative path, so ../../x
      // stays as it is.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string logFilePath(const std::string& name, const std::string& stateDir, bool toStateDir) {
  if (!toStateDir) return name;
  return cleanPath(stateDir + "/" + name);
}

namespace {

using platform::exec::AsyncConn;
using platform::exec::AsyncConnPtr;
using platform::exec::Task;

// Notes which side failed first, so that the relay's error is logged with its direction,
// whether either side ended cleanly, and when a byte last moved either way. On the loop only.
class Tagged final : public AsyncConn {
 public:
  struct Slot {
    std::optional<std::string> direction;
    base::Deadline lastMove = base::Clock::now();
    bool ended = false;
    void note(const char* d) {
      if (!direction) direction = d;
    }
  };
  // readDir: the direction whose reads come from this connection.
  Tagged(AsyncConnPtr c, std::shared_ptr<Slot> slot, const char* readDir, const char* writeDir)
      : c_(std::move(c)), slot_(std::move(slot)), readDir_(readDir), writeDir_(writeDir) {}

  platform::exec::Loop& loop() override { return c_->loop(); }
  Task<base::Result<std::size_t>> read(base::MutByteSpan b) override {
    co_return noteRead(co_await c_->read(b));
  }
  base::Result<std::size_t> tryRead(base::MutByteSpan b) override { return noteRead(c_->tryRead(b)); }
  Task<base::Status> readable() override {
    auto st = co_await c_->readable();
    if (!st) slot_->note(readDir_);
    co_return st;
  }
  Task<base::Status> write(base::ByteSpan b) override { co_return noteWrite(co_await c_->write(b)); }
  Task<base::Status> writeBehind(base::ByteSpan b) override {
    co_return noteWrite(co_await c_->writeBehind(b));
  }
  Task<base::Status> flush() override { co_return noteWrite(co_await c_->flush()); }
  base::Status closeWrite() override { return c_->closeWrite(); }
  base::Status close() override { return c_->close(); }
  int socketHandle() override { return c_->socketHandle(); }
  platform::net::Addr localAddr() const override { return c_->localAddr(); }
  platform::net::Addr remoteAddr() const override { return c_->remoteAddr(); }
  base::Status setReadDeadline(base::Deadline d) override { return c_->setReadDeadline(d); }
  base::Status setWriteDeadline(base::Deadline d) override { return c_->setWriteDeadline(d); }

 private:
  base::Result<std::size_t> noteRead(base::Result<std::size_t> n) {
    if (n) {
      if (*n > 0) slot_->lastMove = base::Clock::now();
    } else if (n.error().isEof()) {
      slot_->ended = true;
    } else {
      slot_->note(readDir_);
    }
    return n;
  }
  base::Status noteWrite(base::Status st) {
    if (st) {
      slot_->lastMove = base::Clock::now();
    } else {
      slot_->note(writeDir_);
    }
    return st;
  }

  AsyncConnPtr c_;
  std::shared_ptr<Slot> slot_;
  const char *readDir_, *writeDir_;
};

// Whether the far end of a socket has ended its side, without reading.
bool peerEnded(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLRDHUP, 0};
  int r;
  do r = ::poll(&p, 1, 0);
  while (r < 0 && errno == EINTR);
  return r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// A relay blocked writing into a session that cannot deliver never reads the application's
// end. This sees it without reading and, once the linger has passed after it with no byte
// moved either way, closes both, so that a stuck session does not outlive its application.
struct EndWatch {
  std::shared_ptr<Tagged::Slot> slot;
  AsyncConnPtr socks, wendle;
  base::Duration linger;
  base::Deadline endSeen{};
  bool fired = false;

  void check() {
    if (fired) return;
    auto now = base::Clock::now();
    if (endSeen == base::Deadline{}) {
      if (!peerEnded(socks->socketHandle())) return;
      endSeen = now;
    }
    if (now - std::max(slot->lastMove, endSeen) < linger) return;
    fired = true;
    (void)socks->close();
    (void)wendle->close();
  }
};

}  // namespace

Task<void> copyLoop(AsyncConnPtr socks, AsyncConnPtr wendle, base::Duration linger) {
  constexpr const char* kToSocks = "Wendle to SOCKS";
  constexpr const char* kToWendle = "SOCKS to Wendle";
  auto slot = std::make_shared<Tagged::Slot>();
  auto s = std::make_shared<Tagged>(socks, slot, kToWendle, kToSocks);
  auto w = std::make_shared<Tagged>(wendle, slot, kToSocks, kToWendle);
  auto watch = std::make_shared<EndWatch>(slot, socks, wendle, linger);
  auto& loop = socks->loop();
  auto id = loop.every(std::min<base::Duration>(linger, std::chrono::seconds(1)),
                       [watch] { watch->check(); });
  auto st = co_await platform::exec::relay(s, w, {.linger = linger});
  loop.cancel(id);
  // Once one side has ended, the relay (or the watch) closes both after the linger: a read or
  // write on a connection closed that way is the normal end, not a failure.
  const bool closedByUs = !st && slot->ended && st.error().kind() == base::ErrorKind::closed;
  if (!st && !closedByUs) {
    log::printf("copying {} resulted in error: {}", slot->direction.value_or(kToWendle),
                st.error().text());
  }
  log::print("copy loop ended");
}

}  // namespace wendle::client
