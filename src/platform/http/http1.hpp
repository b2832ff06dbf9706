#pragma once
// HTTP/1.1 over any stream connection: a message parser on http-parser, and a client with
// keep-alive connections, Content-Length, chunked and read-to-close bodies.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "platform/http/http.hpp"

struct http_parser;

namespace platform::http {

// Parses one message at a time. feed() stops at the end of a message and says how much it
// used, so that bytes of the next message are left for the next one.
class MessageParser {
 public:
  enum class Kind { request, response };
  explicit MessageParser(Kind kind);
  ~MessageParser();
  MessageParser(const MessageParser&) = delete;
  MessageParser& operator=(const MessageParser&) = delete;

  // Bytes of data used; a protocol error "http: malformed response: ..." (or request) when
  // the bytes are not HTTP.
  base::Result<std::size_t> feed(base::ByteSpan data);
  // The peer closed: completes a body that runs to the close, else an unexpected eof.
  base::Status finish();
  // Starts the next message on the same connection.
  void reset();
  // Responses to HEAD carry no body whatever their headers say.
  void setNoBody(bool v) { noBody_ = v; }

  bool headersComplete() const { return headersDone_; }
  bool messageComplete() const { return messageDone_; }
  bool keepAlive() const;
  bool started() const { return started_; }
  int status() const { return status_; }
  const std::string& method() const { return method_; }
  const std::string& url() const { return url_; }
  const std::vector<Header>& headers() const { return headers_; }
  int versionMinor() const { return minor_; }
  // Body bytes parsed and not yet taken.
  base::Bytes& body() { return body_; }

 private:
  friend struct ParserCallbacks;
  Kind kind_;
  std::unique_ptr<http_parser> p_;
  bool headersDone_ = false, messageDone_ = false, started_ = false, noBody_ = false;
  bool inValue_ = false, keepAlive_ = false;
  int status_ = 0, minor_ = 1;
  std::string method_, url_;
  std::vector<Header> headers_;
  base::Bytes body_;
};

struct Http1Options {
  std::size_t maxIdleConns = 100;
  base::Duration idleConnTimeout{};  // zero: idle connections are kept until closed
};

// The request line and headers, then the body. Host comes from req.authority; requests with
// a method that carries a body always state Content-Length.
base::Result<base::Bytes> serializeRequest(const Request& req);

// Connections come from dial(address); an idle one is reused for the same address.
RoundTripperPtr newHttp1Client(ConnDialer dial, Http1Options opts = {});

// Reads one response from conn (tests and tools that hold a connection of their own).
base::Result<Response> readResponse(net::ConnPtr conn, bool noBody = false);

}  // namespace platform::http
