/*
 * Computes a byte pattern that can be checked from any offset, and runs an echo service as layers
 * of detached threads. One thread accepts KCP sessions, each session gets a thread that accepts
 * its streams, and each stream gets one that writes back what it reads. A layer stops when its
 * accept, read or write fails.
 */
#include "testbed/kcp_echo/echo.hpp"

#include "base/thread.hpp"
#include "platform/mux/mux.hpp"

namespace testbed::kcp_echo {

namespace {
std::uint8_t patternAt(std::uint64_t i) {
  std::uint64_t x = (i / 8) * 0x9E3779B97F4A7C15ull;
  x ^= x >> 31;
  x *= 0xD6E8FEB86659FD93ull;
  x ^= x >> 32;
  // Eight neighbouring positions share one mixed word: i = 10 gives word 1 and a shift of 16, so
  // byte 2 of that word.
  return static_cast<std::uint8_t>(x >> (8 * (i % 8)));
}
}  // namespace

void fillPattern(std::uint64_t offset, base::MutByteSpan out) {
  for (std::size_t j = 0; j < out.size(); ++j) out[j] = patternAt(offset + j);
}

bool matchesPattern(std::uint64_t offset, base::ByteSpan in) {
  for (std::size_t j = 0; j < in.size(); ++j)
    if (in[j] != patternAt(offset + j)) return false;
  return true;
}

void serveEcho(std::shared_ptr<platform::kcp::Listener> l) {
  // Out of threads, a session or stream is dropped and its peer sees it end.
  (void)base::spawnDetached([l] {
    for (;;) {
      auto k = l->accept();
      if (!k) return;
      auto sess = platform::mux::Session::server(*k);
      if (!sess) continue;
      auto served = base::spawnDetached([sess = *sess] {
        for (;;) {
          auto st = sess->acceptStream();
          if (!st) break;
          auto echoed = base::spawnDetached([st = *st] {
            base::Bytes buf(32 * 1024);
            for (;;) {
              auto n = st->read(buf);
              if (!n || !st->write(base::ByteSpan(buf.data(), *n))) break;
            }
            (void)st->close();
          });
          if (!echoed) (void)(*st)->close();
        }
      });
      if (!served) (void)(*sess)->close();
    }
  });
}

}  // namespace testbed::kcp_echo
