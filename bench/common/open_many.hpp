#pragma once
// Opening many connections at once for the benchmarks that hold them.

#include <atomic>
#include <cstddef>
#include <functional>
#include <vector>

#include "base/error.hpp"
#include "base/thread.hpp"
#include "platform/net/conn.hpp"

namespace bench {

// Opens n connections with open from 16 threads; those that fail stay empty and are counted.
inline std::vector<platform::net::ConnPtr> openMany(
    std::size_t n, const std::function<base::Result<platform::net::ConnPtr>()>& open, std::size_t& failed) {
  std::vector<platform::net::ConnPtr> out(n);
  std::atomic<std::size_t> next{0}, bad{0};
  std::vector<base::Thread> ts;
  for (int i = 0; i < 16; ++i) {
    ts.push_back(base::spawn([&] {
      for (std::size_t k; (k = next++) < n;) {
        auto c = open();
        if (c) out[k] = *c;
        else ++bad;
      }
    }).value());
  }
  for (auto& t : ts) t.join();
  failed = bad;
  return out;
}

}  // namespace bench
