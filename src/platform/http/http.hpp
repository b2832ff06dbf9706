#pragma once
// HTTP client requests and responses, independent of the protocol version that carries them,
// and the executor interface that HTTP/1.1 and HTTP/2 clients implement.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "platform/net/conn.hpp"

namespace platform::http {

struct Header {
  std::string name, value;
};

struct Request {
  std::string method = "GET";
  std::string scheme;     // "http" or "https"
  std::string address;    // "host:port" the connection goes to
  std::string authority;  // the Host header (HTTP/1.1) or :authority (HTTP/2)
  std::string target;     // path and query, "/" when empty
  std::vector<Header> headers;
  base::Bytes body;
};

// A response body is read in pieces. read() ends with an eof error after the last byte;
// a body cut short ends with unexpected_eof or the connection's error.
class Body {
 public:
  virtual ~Body() = default;
  [[nodiscard]] virtual base::Result<std::size_t> read(base::MutByteSpan buf) = 0;
  // Gives the connection back (when the body was read to its end) or closes it.
  virtual void close() = 0;
};

struct Response {
  int status = 0;
  std::vector<Header> headers;
  std::unique_ptr<Body> body;
  std::string protocol;  // "HTTP/1.1" or "HTTP/2.0"
  // The first value of a header, names compared without letter case.
  std::optional<std::string> header(std::string_view name) const;
};

// Executes requests. One caller at a time; cancel() may come from any thread and makes the
// request in progress, and every later one, fail.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  [[nodiscard]] virtual base::Result<Response> roundTrip(const Request& req) = 0;
  virtual void cancel() = 0;
};
using RoundTripperPtr = std::shared_ptr<RoundTripper>;

// Opens the connection a request to address ("host:port") travels on.
using ConnDialer = std::function<base::Result<net::ConnPtr>(const std::string& address)>;

// The connections a client has open, so that cancel() from another thread can close them.
class ConnSet {
 public:
  // False (and the connection closed) once canceled.
  bool add(const net::ConnPtr& c);
  void remove(const net::ConnPtr& c);
  void cancelAll();
  bool canceled() const;

 private:
  mutable std::mutex mu_;
  bool canceled_ = false;
  std::vector<net::ConnPtr> conns_;
};

base::Error errCanceled();

bool equalFold(std::string_view a, std::string_view b);
std::string toLower(std::string_view s);

// Reads the whole body, at most limit bytes, then closes it; more than limit is an error.
base::Result<base::Bytes> readAll(Body& body, std::size_t limit);

}  // namespace platform::http
