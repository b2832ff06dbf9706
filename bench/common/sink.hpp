#pragma once
// The receiving end of the throughput benchmarks: a loopback listener that reads each
// connection to its end and reports how many bytes came.

#include <cstddef>
#include <optional>
#include <string>

#include "base/sync.hpp"
#include "base/thread.hpp"
#include "platform/net/addr.hpp"
#include "platform/net/conn.hpp"

namespace bench {

// Accepts one connection at a time and reads it to the end; reports the byte count.
class Sink {
 public:
  Sink();
  ~Sink();
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  std::string text() const { return ln_->addr().text; }
  platform::net::TcpAddr addr() const { return *platform::net::parseTcpAddr(text()); }
  // The count of the next connection to end, or nothing after the time limit.
  std::optional<std::size_t> waitDone(base::Duration limit);

 private:
  platform::net::ListenerPtr ln_;
  base::Chan<std::size_t> done_{4};
  base::Thread thread_;
};

// Sends bytes on c in 256 KiB writes, half-closes and waits for the sink to count them plus
// extra (bytes a transport adds in front); MB/s, or 0 on any failure.
double pump(const platform::net::ConnPtr& c, Sink& sink, std::size_t bytes, std::size_t extra);

}  // namespace bench
