#include "platform/http/http1.hpp"

#include <http_parser.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>

namespace platform::http {

using base::Bytes;
using base::ByteSpan;
using net::ConnPtr;

// ---- parser ---------------------------------------------------------------------------

struct ParserCallbacks {
  static MessageParser& self(http_parser* p) { return *static_cast<MessageParser*>(p->data); }
  static int onBegin(http_parser* p) {
    self(p).started_ = true;
    return 0;
  }
  static int onUrl(http_parser* p, const char* at, std::size_t n) {
    self(p).url_.append(at, n);
    return 0;
  }
  static int onHeaderField(http_parser* p, const char* at, std::size_t n) {
    auto& s = self(p);
    // http_parser may deliver a name or value in pieces, so "Ho" and "st" must land in one entry.
    // A new entry starts only when the list is empty or the last piece was a value.
    if (s.inValue_ || s.headers_.empty()) s.headers_.push_back({});
    s.inValue_ = false;
    s.headers_.back().name.append(at, n);
    return 0;
  }
  static int onHeaderValue(http_parser* p, const char* at, std::size_t n) {
    auto& s = self(p);
    s.inValue_ = true;
    s.headers_.back().value.append(at, n);
    return 0;
  }
  static int onHeadersComplete(http_parser* p) {
    auto& s = self(p);
    s.headersDone_ = true;
    s.status_ = static_cast<int>(p->status_code);
    s.minor_ = p->http_minor;
    if (s.kind_ == MessageParser::Kind::request) {
      s.method_ = http_method_str(static_cast<http_method>(p->method));
    }
    s.keepAlive_ = http_should_keep_alive(p) != 0;
    // 1 tells the parser that this response has no body.
    return s.noBody_ ? 1 : 0;
  }
  static int onBody(http_parser* p, const char* at, std::size_t n) {
    auto& b = self(p).body_;
    b.insert(b.end(), reinterpret_cast<const std::uint8_t*>(at),
             reinterpret_cast<const std::uint8_t*>(at) + n);
    return 0;
  }
  static int onMessageComplete(http_parser* p) {
    auto& s = self(p);
    s.messageDone_ = true;
    s.keepAlive_ = http_should_keep_alive(p) != 0;
    // Stop here so that the bytes of the next message stay unparsed.
    http_parser_pause(p, 1);
    return 0;
  }
  static const http_parser_settings& settings() {
    static const http_parser_settings s = [] {
      http_parser_settings v{};
      v.on_message_begin = onBegin;
      v.on_url = onUrl;
      v.on_header_field = onHeaderField;
      v.on_header_value = onHeaderValue;
      v.on_headers_complete = onHeadersComplete;
      v.on_body = onBody;
      v.on_message_complete = onMessageComplete;
      return v;
    }();
    return s;
  }
};

MessageParser::MessageParser(Kind kind) : kind_(kind), p_(std::make_unique<http_parser>()) {
  reset();
}
MessageParser::~MessageParser() = default;

// Puts the parse state back for the next message; kind_ and noBody_ keep their values. The data
// pointer is how the static callbacks find this object.
void MessageParser::reset() {
  http_parser_init(p_.get(), kind_ == Kind::request ? HTTP_REQUEST : HTTP_RESPONSE);
  p_->data = this;
  headersDone_ = messageDone_ = started_ = inValue_ = keepAlive_ = false;
  status_ = 0;
  minor_ = 1;
  method_.clear();
  url_.clear();
  headers_.clear();
  body_.clear();
}

bool MessageParser::keepAlive() const { return keepAlive_; }

namespace {
base::Error malformed(MessageParser::Kind kind, http_parser* p) {
  auto err = static_cast<http_errno>(p->http_errno);
  return base::Error::protocol(std::string("http: malformed ") +
                               (kind == MessageParser::Kind::request ? "request" : "response") +
                               ": " + http_errno_description(err));
}
}  // namespace

base::Result<std::size_t> MessageParser::feed(ByteSpan data) {
  // A finished message takes no more bytes until reset(), so the caller's leftover stays whole for
  // the next one.
  if (messageDone_) return 0;
  std::size_t used = http_parser_execute(p_.get(), &ParserCallbacks::settings(),
                                         reinterpret_cast<const char*>(data.data()), data.size());
  auto err = static_cast<http_errno>(p_->http_errno);
  // The parser takes one or two digits as a status; a status is three (RFC 9110 section 15).
  if (kind_ == Kind::response && headersDone_ && (status_ < 100 || status_ > 999)) {
    return base::fail(base::Error::protocol("http: malformed response: invalid status code"));
  }
  if (err == HPE_PAUSED) {
    // The byte that completed the message counts as used.
    http_parser_pause(p_.get(), 0);
    return used;
  }
  if (err != HPE_OK) return base::fail(malformed(kind_, p_.get()));
  if (p_->upgrade) return base::fail(base::Error::protocol("http: protocol upgrade not supported"));
  return used;
}

// A zero-length execute tells http_parser that the stream ended, which completes a body delimited
// by the close. A message cut short leaves messageDone_ false and becomes unexpected eof. One that
// never began gives plain eof, which exchange passes on as the sign of a dead kept-alive
// connection.
base::Status MessageParser::finish() {
  if (messageDone_) return {};
  if (!started_) return base::fail(base::Error::eof());
  (void)http_parser_execute(p_.get(), &ParserCallbacks::settings(), nullptr, 0);
  if (messageDone_) return {};
  return base::fail(base::Error::unexpectedEof());
}

// ---- request --------------------------------------------------------------------------

namespace {

// A CR or LF inside a field would end its line early and turn the rest into another header, so
// such text is refused. Spaces are allowed only in header values, since they separate the parts of
// the request line.
bool cleanText(std::string_view s, bool allowSpace) {
  return std::none_of(s.begin(), s.end(), [&](char c) {
    return c == '\r' || c == '\n' || c == '\0' || (!allowSpace && c == ' ');
  });
}

bool bodyMethod(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

}  // namespace

base::Result<Bytes> serializeRequest(const Request& req) {
  std::string target = req.target.empty() ? "/" : req.target;
  if (req.method.empty() || !cleanText(req.method, false) || !cleanText(target, false) ||
      !cleanText(req.authority, false)) {
    return base::fail("http: invalid request line");
  }
  std::string head = req.method + " " + target + " HTTP/1.1\r\nHost: " + req.authority + "\r\n";
  for (const auto& h : req.headers) {
    if (h.name.empty() || !cleanText(h.name, false) || !cleanText(h.value, true)) {
      return base::fail("http: invalid header field");
    }
    head += h.name + ": " + h.value + "\r\n";
  }
  // An empty POST still sends "Content-Length: 0", while a GET without a body sends no length at
  // all.
  if (!req.body.empty() || bodyMethod(req.method)) {
    head += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  }
  head += "\r\n";
  Bytes out(head.begin(), head.end());
  out.insert(out.end(), req.body.begin(), req.body.end());
  return out;
}

// ---- client ---------------------------------------------------------------------------

namespace {

constexpr std::size_t kReadChunk = 32 * 1024;

struct IdleConn {
  ConnPtr conn;
  base::Deadline since;
};

// An idle connection that the server has closed, or written to unasked, is of no more use.
// Where the connection can tell, that shows before a request goes out on it.
bool quiet(net::Conn& c) {
  std::uint8_t b;
  auto n = c.tryRead(base::MutByteSpan(&b, 1));
  return n && *n == 0;
}

// Methods whose repetition does what one request does.
bool idempotent(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE" || m == "PUT" ||
         m == "DELETE";
}

// What the client and its live bodies share.
struct Pool {
  ConnDialer dial;
  Http1Options opts;
  // Holds busy and parked connections alike: parking does not remove one from here, so cancelAll
  // closes idle ones too.
  ConnSet live;
  std::mutex mu;
  std::map<std::string, std::deque<IdleConn>> idle;
  // The total over all addresses, changed together with the deques under mu.
  std::size_t idleCount = 0;

  ConnPtr takeIdle(const std::string& addr) {
    for (;;) {
      ConnPtr found;
      bool stale = false;
      {
        std::lock_guard lk(mu);
        auto it = idle.find(addr);
        if (it == idle.end() || it->second.empty()) return nullptr;
        IdleConn ic = std::move(it->second.back());
        it->second.pop_back();
        --idleCount;
        stale = base::hasDeadline(ic.since) && opts.idleConnTimeout > base::Duration::zero() &&
                base::Clock::now() - ic.since > opts.idleConnTimeout;
        found = std::move(ic.conn);
      }
      if (!stale && quiet(*found)) return found;
      discard(found);
    }
  }

  void putIdle(const std::string& addr, ConnPtr c) {
    if (live.canceled()) return discard(c);
    {
      std::lock_guard lk(mu);
      // The limit covers all addresses together. With maxIdleConns 0 the test never holds, so the
      // connection is closed instead of parked.
      if (idleCount < opts.maxIdleConns) {
        idle[addr].push_back({c, base::Clock::now()});
        ++idleCount;
        return;
      }
    }
    discard(c);
  }

  void discard(const ConnPtr& c) {
    (void)c->close();
    live.remove(c);
  }

  void cancel() {
    // Comes first so that later add calls are refused; the idle entries are closed by it as well,
    // and only their references remain to be dropped.
    live.cancelAll();
    std::lock_guard lk(mu);
    idle.clear();
    idleCount = 0;
  }
};

// The rest of one message on a connection, with bytes of the stream already read.
struct Wire {
  ConnPtr conn;
  MessageParser parser{MessageParser::Kind::response};
  Bytes buf;           // read but not yet parsed
  bool eof = false;    // the connection reached its end
  // Set once a read succeeds; exchange uses it to tell a connection that was dead from the start
  // from one that failed during an answer.
  bool sawByte = false;

  // Parses buffered bytes, reading more when they run out, until cond holds.
  template <class Cond>
  base::Status pump(Cond cond) {
    // Testing cond before reading keeps data that is already parsed from waiting on the network.
    // The loop also ends with success when the message completes without cond holding, so callers
    // must check which of the two happened.
    while (!cond()) {
      if (!buf.empty()) {
        std::size_t used = TRY(parser.feed(buf));
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(used));
        if (cond()) break;
        if (parser.messageComplete()) return {};
        if (used > 0) continue;
      }
      if (eof) return parser.finish();
      Bytes chunk(kReadChunk);
      auto n = conn->read(chunk);
      if (!n) {
        if (!n.error().isEof()) return base::fail(n.error());
        // Not yet an error: the next round reaches finish(), which accepts a body that runs to the
        // close.
        eof = true;
        continue;
      }
      sawByte = true;
      buf.insert(buf.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    return {};
  }
};

class Http1Body final : public Body {
 public:
  Http1Body(std::shared_ptr<Pool> pool, std::string addr, std::unique_ptr<Wire> wire)
      : pool_(std::move(pool)), addr_(std::move(addr)), wire_(std::move(wire)) {}
  // Dropping a response without reading its body still releases the connection.
  ~Http1Body() override { close(); }

  base::Result<std::size_t> read(base::MutByteSpan out) override {
    if (!wire_) return base::fail(base::Error("http: read on closed response body", base::ErrorKind::closed));
    if (err_) return base::fail(*err_);
    auto& body = wire_->parser.body();
    if (body.empty() && !wire_->parser.messageComplete()) {
      auto st = wire_->pump([&] { return !body.empty() || wire_->parser.messageComplete(); });
      if (!st) {
        // Kept so that later reads repeat the error and close() does not park the connection.
        err_ = st.error();
        if (body.empty()) return base::fail(*err_);
      }
    }
    // pump succeeded and left nothing, so the message is complete and this is its clean end.
    if (body.empty()) return base::fail(base::Error::eof());
    std::size_t n = std::min(out.size(), body.size());
    std::memcpy(out.data(), body.data(), n);
    body.erase(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }

  void close() override {
    if (!wire_) return;
    // Emptying wire_ makes a second close(), or the destructor after it, do nothing.
    auto w = std::move(wire_);
    // The next answer must start at the first byte read from a parked connection. An unfinished
    // message, stray bytes in buf or a reached end rule that out. A chunked body counts as
    // complete only once its last chunk is parsed, which reading until eof ensures.
    bool reusable = !err_ && w->parser.messageComplete() && w->parser.body().empty() &&
                    w->parser.keepAlive() && w->buf.empty() && !w->eof;
    if (reusable) {
      pool_->putIdle(addr_, w->conn);
    } else {
      pool_->discard(w->conn);
    }
  }

 private:
  std::shared_ptr<Pool> pool_;
  std::string addr_;
  std::unique_ptr<Wire> wire_;
  std::optional<base::Error> err_;
};

base::Result<Response> responseFrom(std::unique_ptr<Wire>& w, bool noBody) {
  for (;;) {
    // Must be set before the headers are parsed, because onHeadersComplete reads it to decide
    // whether a body follows.
    w->parser.setNoBody(noBody);
    TRY(w->pump([&] { return w->parser.headersComplete(); }));
    int st = w->parser.status();
    if (st >= 100 && st < 200 && st != 101) {
      // An interim answer; the real one follows.
      TRY(w->pump([&] { return w->parser.messageComplete(); }));
      // For a 100 followed by a 200, this clears the first answer, while any bytes of the second
      // wait in buf for the next round.
      w->parser.reset();
      continue;
    }
    Response r;
    r.status = st;
    r.headers = w->parser.headers();
    r.protocol = "HTTP/1." + std::to_string(w->parser.versionMinor());
    return r;
  }
}

class Http1Client final : public RoundTripper {
 public:
  Http1Client(ConnDialer dial, Http1Options opts) : pool_(std::make_shared<Pool>()) {
    pool_->dial = std::move(dial);
    pool_->opts = opts;
  }
  // Also closes the connections of bodies that outlive the client; the pool itself lives until the
  // last of them lets go.
  ~Http1Client() override { pool_->cancel(); }

  base::Result<Response> roundTrip(const Request& req) override {
    Bytes wire = TRY(serializeRequest(req));
    const std::string& addr = req.address;
    bool head = req.method == "HEAD";
    // A kept-alive connection the server has meanwhile closed fails before any answer. The
    // request goes again on a fresh connection when it never left, or when going twice does
    // no harm; otherwise the server may have acted on it, and only the caller can know
    // whether to send it again.
    if (ConnPtr idle = pool_->takeIdle(addr)) {
      Lost lost = Lost::nothing;
      auto r = exchange(idle, addr, wire, head, lost);
      if (r) return std::move(*r);
      if (pool_->live.canceled()) return base::fail(r.error());
      if (lost == Lost::nothing) return base::fail(r.error());
      if (lost == Lost::answer && !idempotent(req.method)) {
        return base::fail(base::Error(
            "http: server closed a kept-alive connection before answering a " + req.method +
                "; not sent again",
            base::ErrorKind::unexpected_eof));
      }
    }
    if (pool_->live.canceled()) return base::fail(errCanceled());
    ConnPtr c = TRY(pool_->dial(addr));
    if (!pool_->live.add(c)) return base::fail(errCanceled());
    Lost lost = Lost::nothing;
    auto r = exchange(c, addr, wire, head, lost);
    if (r) return std::move(*r);
    if (lost == Lost::answer && !pool_->live.canceled()) {
      return base::fail(base::Error::unexpectedEof());
    }
    return base::fail(r.error());
  }

  void cancel() override { pool_->cancel(); }

 private:
  // How a failed exchange ended: the connection closed before the request was written,
  // or after it but before any byte of an answer, or otherwise.
  enum class Lost { nothing, request, answer };

  // On failure the connection is closed.
  base::Result<Response> exchange(const ConnPtr& c, const std::string& addr, const Bytes& wire,
                                  bool head, Lost& lost) {
    auto w = std::make_unique<Wire>();
    w->conn = c;
    auto fail = [&](base::Error e) -> base::Result<Response> {
      pool_->discard(c);
      if (pool_->live.canceled()) return base::fail(errCanceled());
      return base::fail(std::move(e));
    };
    auto closedEarly = [](const base::Error& e) {
      return e.isEof() || e.is(base::ErrorKind::closed) || e.is(base::ErrorKind::os);
    };
    if (auto st = c->write(wire); !st) {
      if (closedEarly(st.error())) lost = Lost::request;
      return fail(st.error());
    }
    auto r = responseFrom(w, head);
    if (!r) {
      if (!w->sawByte && closedEarly(r.error())) lost = Lost::answer;
      return fail(r.error());
    }
    r->body = std::make_unique<Http1Body>(pool_, addr, std::move(w));
    return r;
  }

  std::shared_ptr<Pool> pool_;
};

}  // namespace

RoundTripperPtr newHttp1Client(ConnDialer dial, Http1Options opts) {
  return std::make_shared<Http1Client>(std::move(dial), opts);
}

base::Result<Response> readResponse(ConnPtr conn, bool noBody) {
  auto pool = std::make_shared<Pool>();
  // No idle slot means that closing the body closes conn rather than parking it in this private
  // pool.
  pool->opts.maxIdleConns = 0;
  auto w = std::make_unique<Wire>();
  w->conn = conn;
  Response r = TRY(responseFrom(w, noBody));
  r.body = std::make_unique<Http1Body>(pool, "", std::move(w));
  return r;
}

}  // namespace platform::http
