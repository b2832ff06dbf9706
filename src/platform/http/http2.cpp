#include "platform/http/http2.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>

namespace platform::http {

namespace {

using base::Bytes;
using base::Error;
using net::ConnPtr;

constexpr std::size_t kReadChunk = 32 * 1024;
constexpr std::int32_t kStreamWindow = 1 << 20;
constexpr std::int32_t kConnWindow = 16 << 20;
// The most one header block may decode to, counted as the header table counts (name, value
// and 32 bytes per field): a block of references to one table entry decodes to far more
// than it carries.
constexpr std::size_t kMaxHeaderList = 64 << 10;

// One request and its answer. The session owns it through a unique_ptr, so its address stays fixed
// while nghttp2 keeps a raw pointer to it as stream user data.
struct Stream {
  int status = 0;
  std::vector<Header> headers;
  // headersDone is set by the final header block, not by an interim one. closed is set by the
  // peer's end or reset of the stream, or by die().
  bool headersDone = false, closed = false;
  std::uint32_t errorCode = 0;
  Bytes data;  // received and not yet read
  Bytes body;  // request body to send
  std::size_t sent = 0;
};

Error h2Error(std::string what) { return Error::protocol("http2: " + std::move(what)); }

class Session {
 public:
  Session(ConnPtr conn, std::shared_ptr<ConnSet> live) : conn_(std::move(conn)), live_(std::move(live)) {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onStreamClose);
    nghttp2_session_client_new(&s_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                   {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
                                   {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderList}};
    nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, iv, std::size(iv));
    nghttp2_session_set_local_window_size(s_, NGHTTP2_FLAG_NONE, 0, kConnWindow);
  }
  ~Session() {
    nghttp2_session_del(s_);
    (void)conn_->close();
    live_->remove(conn_);
  }

  // After GOAWAY the session takes no new request, but streams already under way may still finish
  // on it.
  bool usable() const { return !dead_ && !goaway_; }

  // Queues a request and returns its stream id. Nothing is written until runUntil() flushes.
  base::Result<std::int32_t> submit(const Request& req) {
    // HTTP/2 wants the pseudo-headers before all ordinary ones, and field names in lower case.
    std::vector<std::pair<std::string, std::string>> hs = {
        {":method", req.method},
        {":scheme", req.scheme},
        {":authority", req.authority},
        {":path", req.target.empty() ? "/" : req.target}};
    for (const auto& h : req.headers) hs.emplace_back(toLower(h.name), h.value);
    // An empty POST or PUT still states content-length 0, while an empty GET sends no such header.
    if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
      hs.emplace_back("content-length", std::to_string(req.body.size()));
    }
    // Built only once hs is complete: the entries point into its strings, and a growing vector
    // could move them. With these flags nghttp2 makes its own copies during the submit call.
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : hs) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()),
                     reinterpret_cast<std::uint8_t*>(v.data()), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    auto st = std::make_unique<Stream>();
    st->body = req.body;
    nghttp2_data_provider prov{};
    prov.read_callback = readBody;
    // Without a body the provider is null, and the HEADERS frame itself ends the stream. With one,
    // the library asks readBody for the bytes during later flushes.
    std::int32_t id = nghttp2_submit_request(s_, nullptr, nva.data(), nva.size(),
                                             req.body.empty() ? nullptr : &prov, st.get());
    // A negative id is a library error code; st is then freed here and no entry is left behind.
    if (id < 0) return base::fail(h2Error(nghttp2_strerror(id)));
    streams_[id] = std::move(st);
    return id;
  }

  // Gives null for an id that was never submitted or has been reset. The callbacks rely on this,
  // as frames can still arrive for a stream that is already forgotten.
  Stream* stream(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // Sends what is due and reads until cond holds, the stream closes or the connection fails.
  template <class Cond>
  base::Status runUntil(std::int32_t id, Cond cond) {
    for (;;) {
      // A server that ends the connection after the answer (GOAWAY, then close) has still
      // answered: the stream decides before the connection's state does.
      auto flushed = flush();
      Stream* st = stream(id);
      if (!st) return base::fail(h2Error("stream lost"));
      // A closed stream also counts as success here, so callers must check for themselves whether
      // what they waited for arrived.
      if (cond(*st) || st->closed) return {};
      if (!flushed) return base::fail(flushed.error());
      if (dead_) return base::fail(*deadErr_);
      // One read may bring frames for several streams. The callbacks store them all before the
      // condition is tested again.
      TRY(readOnce());
    }
  }

  // Forgets a stream, cancelling it at the server if it is still open. The flush precedes the
  // erase because nghttp2 holds a raw pointer to the Stream until it has closed the stream on its
  // side.
  void reset(std::int32_t id) {
    Stream* st = stream(id);
    if (st && !st->closed && !dead_) {
      nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      (void)flush();
    }
    streams_.erase(id);
  }

  bool goaway() const { return goaway_; }
  std::int32_t lastStreamId() const { return lastStreamId_; }

 private:
  // Gathers everything the library has to send, such as requests, body data, acknowledgements and
  // window updates, and writes it in one go.
  base::Status flush() {
    if (dead_) return base::fail(*deadErr_);
    Bytes out;
    for (;;) {
      const std::uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(s_, &data);
      if (n < 0) return die(h2Error(nghttp2_strerror(static_cast<int>(n))));
      if (n == 0) break;
      // The returned memory is valid only until the next mem_send call, hence the copy.
      out.insert(out.end(), data, data + n);
    }
    if (!out.empty()) {
      if (auto st = conn_->write(out); !st) return die(st.error());
    }
    // The library wants neither direction once the session is over, for example after GOAWAY when
    // the last stream has ended. runUntil() still looks at its stream before it reports this
    // error.
    if (!nghttp2_session_want_read(s_) && !nghttp2_session_want_write(s_)) {
      return die(h2Error(goaway_ ? "server sent GOAWAY" : "connection ended"));
    }
    return {};
  }

  base::Status readOnce() {
    Bytes buf(kReadChunk);
    auto n = conn_->read(buf);
    if (!n) return die(n.error().isEof() ? Error::unexpectedEof() : n.error());
    ssize_t used = nghttp2_session_mem_recv(s_, buf.data(), *n);
    if (used < 0) {
      return die(refused_ ? *refused_ : h2Error(nghttp2_strerror(static_cast<int>(used))));
    }
    return {};
  }

  // Ends the session for good. The first error is kept and returned from then on; later ones are
  // dropped.
  base::Status die(Error e) {
    if (!dead_) {
      dead_ = true;
      deadErr_ = e;
      for (auto& [id, st] : streams_) {
        if (!st->closed) {
          st->closed = true;
          // A code other than NO_ERROR keeps readers of the open streams from taking the cut for a
          // normal end of body. Streams that had closed before keep their own code.
          st->errorCode = NGHTTP2_INTERNAL_ERROR;
        }
      }
      (void)conn_->close();
    }
    return base::fail(*deadErr_);
  }

  static Session& self(void* p) { return *static_cast<Session*>(p); }

  // Called by nghttp2 during flush() to fill DATA frames. With a body of 40000 bytes and room for
  // 16384 each time, the calls give 16384, 16384 and 7232 bytes, and the third sets the EOF flag
  // because sent has reached the body's size.
  static ssize_t readBody(nghttp2_session* session, std::int32_t id, std::uint8_t* buf,
                          std::size_t len, std::uint32_t* flags, nghttp2_data_source*, void*) {
    auto* st = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
    // This error code resets the one stream and leaves the connection working.
    if (!st) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::size_t n = std::min(len, st->body.size() - st->sent);
    if (n > 0) std::memcpy(buf, st->body.data() + st->sent, n);
    st->sent += n;
    if (st->sent == st->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame*, void* user) {
    self(user).headerBytes_ = 0;
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* f, const std::uint8_t* name,
                      std::size_t nlen, const std::uint8_t* value, std::size_t vlen,
                      std::uint8_t, void* user) {
    auto& s = self(user);
    // The server was told the bound; one that sends more ends the connection.
    s.headerBytes_ += nlen + vlen + 32;
    if (s.headerBytes_ > kMaxHeaderList) {
      s.refused_ = h2Error("header list larger than " + std::to_string(kMaxHeaderList) + " bytes");
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    Stream* st = s.stream(f->hd.stream_id);
    if (!st || f->hd.type != NGHTTP2_HEADERS) return 0;
    std::string n(reinterpret_cast<const char*>(name), nlen);
    std::string v(reinterpret_cast<const char*>(value), vlen);
    if (n == ":status") {
      st->status = std::atoi(v.c_str());
    } else if (!st->headersDone) {
      st->headers.push_back({std::move(n), std::move(v)});
    }
    return 0;
  }

  // Runs after onHeader has seen all fields of the frame, so the status is known when a header
  // block is judged.
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* user) {
    auto& s = self(user);
    if (f->hd.type == NGHTTP2_GOAWAY) {
      s.goaway_ = true;
      // Streams with a higher id were not processed by the server, which is what lets roundTrip()
      // send such a request again.
      s.lastStreamId_ = f->goaway.last_stream_id;
      return 0;
    }
    if (f->hd.type != NGHTTP2_HEADERS || !(f->hd.flags & NGHTTP2_FLAG_END_HEADERS)) return 0;
    Stream* st = s.stream(f->hd.stream_id);
    if (!st || st->headersDone) return 0;
    if (st->status >= 100 && st->status < 200) {
      // An interim answer; the final headers follow.
      st->status = 0;
      // Without this the interim fields, say those of a 103, would be mixed with the final ones.
      st->headers.clear();
      return 0;
    }
    st->headersDone = true;
    return 0;
  }

  static int onData(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                    std::size_t len, void* user) {
    Stream* st = self(user).stream(id);
    if (st) st->data.insert(st->data.end(), data, data + len);
    return 0;
  }

  // Runs for a normal end, with code NO_ERROR, as well as for a reset. The entry stays in the map
  // so that buffered data can still be read; reset() erases it.
  static int onStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
    Stream* st = self(user).stream(id);
    if (st) {
      st->closed = true;
      st->errorCode = code;
    }
    return 0;
  }

  ConnPtr conn_;
  std::shared_ptr<ConnSet> live_;
  nghttp2_session* s_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
  bool dead_ = false, goaway_ = false;
  std::int32_t lastStreamId_ = 0;
  std::size_t headerBytes_ = 0;   // of the header block being decoded
  std::optional<Error> refused_;  // why a callback stopped the session
  // Has a value whenever dead_ is true, so it may be dereferenced after that check.
  std::optional<Error> deadErr_;
};


// The response body of one stream. Its share in the session keeps the connection open even after
// the client has moved on to another one.
class Http2Body final : public Body {
 public:
  Http2Body(std::shared_ptr<Session> s, std::int32_t id) : s_(std::move(s)), id_(id) {}
  ~Http2Body() override { close(); }

  base::Result<std::size_t> read(base::MutByteSpan out) override {
    if (!s_) return base::fail(Error("http: read on closed response body", base::ErrorKind::closed));
    Stream* st = s_->stream(id_);
    if (!st) return base::fail(h2Error("stream lost"));
    // Buffered bytes are handed out first; the connection is read only when there are none and the
    // stream is still open.
    if (st->data.empty() && !st->closed) {
      auto r = s_->runUntil(id_, [](const Stream& x) { return !x.data.empty(); });
      st = s_->stream(id_);
      // Data can arrive in the same read that then fails. It is delivered now, and the next call
      // after it is used up reports the failure.
      if (!r && (!st || st->data.empty())) return base::fail(r.error());
    }
    if (st->data.empty()) {
      if (st->errorCode != NGHTTP2_NO_ERROR) {
        return base::fail(h2Error("stream reset by the server, code " +
                                  std::to_string(st->errorCode)));
      }
      return base::fail(Error::eof());
    }
    // With 10 bytes buffered and room for 4, this returns 4 and keeps 6 for the next call.
    std::size_t n = std::min(out.size(), st->data.size());
    std::memcpy(out.data(), st->data.data(), n);
    st->data.erase(st->data.begin(), st->data.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }

  // A second call does nothing. The first cancels the stream if it is unfinished and drops the
  // session, which closes the connection if this was the last holder.
  void close() override {
    if (!s_) return;
    s_->reset(id_);
    s_.reset();
  }

 private:
  std::shared_ptr<Session> s_;
  std::int32_t id_;
};

class Http2Client final : public RoundTripper {
 public:
  explicit Http2Client(ConnDialer dial) : dial_(std::move(dial)) {}
  ~Http2Client() override { live_->cancelAll(); }

  base::Result<Response> roundTrip(const Request& req) override {
    // A request the server refused unprocessed (GOAWAY, REFUSED_STREAM) goes once more on a
    // new connection.
    for (int attempt = 0;; ++attempt) {
      auto s = TRY(session(req.address));
      std::int32_t id = TRY(s->submit(req));
      auto st = s->runUntil(id, [](const Stream& x) { return x.headersDone; });
      Stream* stream = s->stream(id);
      // A request is refused if no final headers came and the server disowned it. After a GOAWAY
      // naming stream 5, request 7 qualifies and request 3 does not.
      bool refused = stream && !stream->headersDone &&
                     (stream->errorCode == NGHTTP2_REFUSED_STREAM ||
                      (s->goaway() && id > s->lastStreamId()));
      if (refused && attempt == 0 && !live_->canceled()) {
        // After GOAWAY session() dials afresh; a lone REFUSED_STREAM leaves the current session
        // usable, and the second try goes out on it.
        s->reset(id);
        continue;
      }
      if (!st || !stream || !stream->headersDone) {
        // The error is put together before reset(), which destroys the stream it reads from.
        Error e = !st ? st.error()
                      : h2Error(stream && stream->errorCode
                                    ? "stream reset by the server, code " +
                                          std::to_string(stream->errorCode)
                                    : "stream ended before its headers");
        s->reset(id);
        if (live_->canceled()) return base::fail(errCanceled());
        return base::fail(e);
      }
      Response r;
      r.status = stream->status;
      r.headers = stream->headers;
      r.protocol = "HTTP/2.0";
      // From here the body owns the stream and resets it when closed or destroyed.
      r.body = std::make_unique<Http2Body>(s, id);
      return r;
    }
  }

  void cancel() override { live_->cancelAll(); }

 private:
  // Returns the current session while it can take requests, otherwise dials a new one. Dropping
  // cur_ does not cut off bodies that still read from the old session.
  base::Result<std::shared_ptr<Session>> session(const std::string& addr) {
    if (cur_ && cur_->usable()) return cur_;
    cur_.reset();
    if (live_->canceled()) return base::fail(errCanceled());
    ConnPtr c = TRY(dial_(addr));
    // Cancellation is tested before the dial and again here, as it may have come while dialing.
    if (!live_->add(c)) return base::fail(errCanceled());
    cur_ = std::make_shared<Session>(c, live_);
    return cur_;
  }

  ConnDialer dial_;
  std::shared_ptr<ConnSet> live_ = std::make_shared<ConnSet>();
  std::shared_ptr<Session> cur_;
};

}  // namespace

RoundTripperPtr newHttp2Client(ConnDialer dial) {
  return std::make_shared<Http2Client>(std::move(dial));
}

}  // namespace platform::http
