#include "zarn4/zarn4proxy/copy_loop.hpp"

#include <memory>
#include <mutex>
#include <optional>

#include "base/thread.hpp"

namespace zarn4::zarn4proxy {
namespace {

using platform::net::Conn;

// Idle connections keep a small buffer; one that fills it grows it, up to the size that
// keeps bulk transfers at full speed.
constexpr std::size_t kMinBuffer = 16 * 1024;
constexpr std::size_t kMaxBuffer = 256 * 1024;

base::Status copyStream(Conn& dst, Conn& src) {
  std::size_t size = kMinBuffer;
  auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(size);
  for (;;) {
    auto n = src.read(base::MutByteSpan(buf.get(), size));
    if (!n) {
      if (n.error().isEof()) return {};
      return base::fail(n.error());
    }
    TRY(dst.write(base::ByteSpan(buf.get(), *n)));
    if (*n == size && size < kMaxBuffer) {
      size *= 4;
      buf = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    }
  }
}

struct FirstResult {
  std::mutex mu;
  std::optional<base::Status> status;
  void offer(base::Status st) {
    std::lock_guard lk(mu);
    if (!status) status = std::move(st);
  }
};

void relay(Conn& src, Conn& dst, FirstResult& result) {
  result.offer(copyStream(dst, src));
  (void)src.close();
  (void)dst.close();
}

}  // namespace

base::Status copyLoop(const platform::net::ConnPtr& a, const platform::net::ConnPtr& b) {
  FirstResult result;
  // The calling task carries one direction itself: one thread fewer per connection.
  base::Thread back = base::spawn([&] { relay(*b, *a, result); });
  relay(*a, *b, result);
  back.join();
  return *result.status;
}

}  // namespace zarn4::zarn4proxy
