/*
 * Runs a background thread that accepts loopback connections in turn and queues each one's byte
 * count, while pump times a sender against that count. Because the queue keeps the order in which
 * connections ended, each pump must be matched by one waitDone.
 */
#include "bench/common/sink.hpp"

#include <cstdio>
#include <memory>
#include <vector>

#include "platform/net/tcp.hpp"

namespace bench {

namespace {
constexpr std::size_t kChunk = 256 * 1024;
}

Sink::Sink() {
  ln_ = *platform::net::listen("tcp", "127.0.0.1:0");
  thread_ = base::spawn([this] {
    auto buf = std::make_unique<std::uint8_t[]>(kChunk);
    for (;;) {
      auto c = ln_->accept();
      if (!c) return;
      std::size_t total = 0;
      for (;;) {
        auto n = (*c)->read(base::MutByteSpan(buf.get(), kChunk));
        if (!n) break;
        total += *n;
      }
      (void)(*c)->close();
      (void)done_.send(total);
    }
  }).value();
}

// A failed accept is the thread's only way out, so the listener closes before the join.
Sink::~Sink() {
  (void)ln_->close();
  done_.close();
  thread_.join();
}

std::optional<std::size_t> Sink::waitDone(base::Duration limit) {
  std::optional<std::size_t> v;
  done_.recvFor(v, limit, {});
  return v;
}

double pump(const platform::net::ConnPtr& c, Sink& sink, std::size_t bytes, std::size_t extra) {
  std::vector<std::uint8_t> chunk(kChunk, 0x5a);
  auto t0 = base::Clock::now();
  // Sends whole chunks, so bytes must be a multiple of kChunk: 300 KiB would send 512 KiB and fail
  // the count below.
  for (std::size_t sent = 0; sent < bytes; sent += chunk.size()) {
    if (!c->write(chunk)) return 0;
  }
  (void)c->closeWrite();
  auto got = sink.waitDone(std::chrono::seconds(300));
  double secs = std::chrono::duration<double>(base::Clock::now() - t0).count();
  (void)c->close();
  if (!got || *got != bytes + extra) {
    std::fprintf(stderr, "sink got %zu bytes, wanted %zu\n", got.value_or(0), bytes + extra);
    return 0;
  }
  return static_cast<double>(bytes) / secs / 1e6;
}

}  // namespace bench
