#pragma once
// The HTTP endpoint that ossel_lite polls, for tests, the demo and the benchmarks: it answers
// each POST that carries X-Session-Id with the bytes waiting for that session, hands each
// request body to the session's connection to the OR port, and closes idle sessions. It
// speaks plain HTTP/1.1; the CDN stand-in in front of it terminates TLS.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/sync.hpp"
#include "base/thread.hpp"
#include "base/time.hpp"
#include "platform/net/addr.hpp"
#include "platform/net/conn.hpp"

namespace testbed::ossel {

struct EndpointOptions {
  platform::net::TcpAddr orport;
  base::Duration idleTimeout = std::chrono::seconds(30);
  std::size_t maxResponse = 256 * 1024;  // bytes of one answer
  int answer503 = 0;                     // the first n requests get 503 and are not forwarded
};

// One request as the endpoint saw it.
struct RequestRecord {
  base::Deadline at;
  std::string method, target, session, host, tlsServerName, protocol;
  std::string userAgent;  // "-" when the request had none
  base::Bytes body;
  int status = 0;
  std::size_t answered = 0;  // body bytes of the answer
};

class Endpoint {
 public:
  static base::Result<std::unique_ptr<Endpoint>> start(EndpointOptions opts);
  ~Endpoint();

  platform::net::TcpAddr addr() const { return addr_; }
  std::vector<RequestRecord> records() const;
  // Waits until at least n requests were answered.
  bool waitRecords(std::size_t n, base::Duration limit) const;
  std::size_t openSessions() const;

  // A line per request for a log: time, session, host, server name, sizes, status.
  static std::string describe(const RequestRecord& r, base::Deadline origin);

 private:
  struct Session;
  Endpoint() = default;
  void acceptLoop();
  void serve(platform::net::ConnPtr c);
  base::Result<int> handle(RequestRecord& rec, base::Bytes& answer);
  void reapLoop();

  EndpointOptions opts_;
  platform::net::ListenerPtr ln_;
  platform::net::TcpAddr addr_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RequestRecord> records_;
  std::vector<std::shared_ptr<Session>> sessions_;
  std::vector<platform::net::ConnPtr> clients_;
  int answered503_ = 0;
  base::Event stop_;
  base::Thread acceptor_, reaper_;
  base::WaitGroup servers_;
};

}  // namespace testbed::ossel
