#pragma once
// A small HTTPS/1.1 server for the testbed's broker, cache and front stand-ins, and the test
// PKI they present: a CA of the test's own and a server certificate signed by it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/sync.hpp"
#include "base/thread.hpp"
#include "platform/net/addr.hpp"

namespace testbed::wendle {

// Writes ca.crt, server.crt and server.key into dir. The server certificate names every entry
// of names (DNS names or IP literals).
struct TestPki {
  std::string caFile, certFile, keyFile;
  static base::Result<TestPki> make(const std::string& dir, const std::vector<std::string>& names);
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method, target, version;
  HttpHeaders headers;
  std::string body;
  std::string sni;  // the TLS server name the client sent
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string reason;  // the standard phrase when empty
  HttpHeaders headers;
  std::string body;
  // Never answer; hold the connection until the client or the server goes away.
  bool silent = false;
  // After the response head has gone out, the connection is handed over (a protocol
  // upgrade): read returns 0 at the end, write returns false when the peer is gone.
  std::function<void(std::function<long(std::uint8_t*, std::size_t)> read,
                     std::function<bool(const std::uint8_t*, std::size_t)> write)>
      takeover;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

class HttpsServer {
 public:
  // Listens on addr (port 0: any) with the certificate and key; one thread per connection,
  // keep-alive. Without certFile the server speaks plain HTTP.
  static base::Result<std::unique_ptr<HttpsServer>> start(const platform::net::TcpAddr& addr,
                                                          const std::string& certFile,
                                                          const std::string& keyFile,
                                                          HttpHandler handler);
  ~HttpsServer();
  platform::net::TcpAddr addr() const { return addr_; }
  // Connections accepted so far.
  int accepted() const { return accepted_; }
  // Connections still being served (a closed one has had its TLS close sent).
  std::size_t openConnections();
  void stop();

 private:
  HttpsServer() = default;
  void acceptLoop();
  void serve(int fd);

  int lfd_ = -1;
  void* ctx_ = nullptr;  // SSL_CTX
  platform::net::TcpAddr addr_;
  HttpHandler handler_;
  base::Event stopping_;
  std::mutex mu_;
  std::set<int> conns_;
  base::WaitGroup running_;
  std::atomic<int> accepted_{0};
  base::Thread acceptor_;
};

}  // namespace testbed::wendle
