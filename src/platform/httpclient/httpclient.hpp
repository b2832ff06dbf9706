#pragma once
// The process-wide HTTPS client of the broker exchanges, on the project's own HTTP/1.1 and
// HTTP/2 clients, over the TLS client that presents a browser's ClientHello (or the platform's
// TLS): one set of kept-alive connections for every exchange of the process, HTTP/2 where the
// server agrees to it, no proxy whatever the environment says, no redirects, no cookies, a limit
// on the wait for a response header once the request is written, and one on the whole exchange.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/sync.hpp"
#include "base/time.hpp"
#include "platform/tls/hello.hpp"

namespace platform::httpclient {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";  // "GET" or "POST"
  // Where the connection goes, TLS server name included.
  std::string url;
  // The Host header when not empty; lets a request name another host than the one connected
  // to (domain fronting).
  std::string host;
  std::string body;
  // At most this many body bytes are read; the rest is never fetched.
  std::size_t bodyLimit = 0;
  // Asked once the header is complete; false leaves the body unread.
  std::function<bool(int status, const Headers&)> wantBody;
  // Abandons the exchange (error kind canceled) when it fires.
  base::Event* cancel = nullptr;
  // The ClientHello that https connections present; none: the platform's TLS client.
  std::optional<tls::ClientHelloID> hello;
};

struct Response {
  int status = 0;
  std::string statusText;  // code and reason, "200 OK"
  Headers headers;         // names as received
  std::string body;        // at most bodyLimit bytes
  std::string protocol;    // "HTTP/1.1" or "HTTP/2.0"
  // The body went on past bodyLimit.
  bool overLimit = false;
  // A failure after the header arrived: the body holds what came before it.
  std::optional<base::Error> bodyError;
  // The first value of the header, names compared without case.
  std::optional<std::string> header(std::string_view name) const;
};

// The client that every exchange of the process shares.
class Client {
 public:
  static Client& shared();
  // A response header that has not arrived this long after the request was written fails
  // with a timeout error.
  void setResponseHeaderTimeout(base::Duration d);
  // The whole exchange (connection, request, header and body) ends with a timeout error
  // after this long, so that a body trickled or stalled cannot hold it.
  void setExchangeTimeout(base::Duration d);
  // One request, one response. Transport failures (connection, TLS, the header limit) are the
  // error; a failure while reading the body is kept in Response::bodyError.
  base::Result<Response> roundTrip(const Request& req);

 private:
  Client();
  struct Impl;
  Impl* impl_;
};

// The standard reason phrase of a status code ("OK" for 200), empty when unknown.
std::string_view reasonPhrase(int status);

// Default limits: 15 s for the response header, a minute for the whole exchange.
inline constexpr base::Duration kResponseHeaderTimeout = std::chrono::seconds(15);
inline constexpr base::Duration kExchangeTimeout = std::chrono::seconds(60);

}  // namespace platform::httpclient
