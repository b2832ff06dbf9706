/*
 * Serves HTTP/1.1 polls that tunnel byte streams to an OR port, one OR connection per session id.
 * The accept thread gives each client connection a detached thread, where serve parses requests
 * and handle finds or opens the session, writes the body to the OR port and takes back what is
 * waiting. A reader thread per session fills that queue, and a reaper thread closes sessions that
 * have gone idle. Endpoint's mu_ guards the lists of clients, sessions and records, while each
 * Session has its own mutex for its queue. Shutdown runs in a fixed order: accepting, then
 * clients, then sessions.
 */
#include "testbed/ossel/endpoint.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/http/http.hpp"
#include "platform/http/http1.hpp"
#include "platform/net/tcp.hpp"

namespace testbed::ossel {

using base::Bytes;
using platform::net::ConnPtr;
namespace http = platform::http;

// Shared by the session list and the requests using it, so one that the reaper drops stays valid
// until its last request returns.
struct Endpoint::Session {
  std::string id;
  ConnPtr orConn;
  std::mutex mu;
  std::condition_variable cv;
  Bytes waiting;      // from the OR port, not yet answered
  bool orDone = false;
  // Guarded by Endpoint's mu_, not by the session's own mu: handle sets it and reapLoop reads it
  // under that lock.
  base::Deadline lastSeen;
  base::Thread reader;
  // 4 << 20 is 4,194,304 bytes. The limit is tested after a read is appended, so the queue can
  // pass it by just under one 64 KiB read.
  static constexpr std::size_t kMaxWaiting = 4 << 20;

  void readLoop() {
    Bytes buf(64 * 1024);
    for (;;) {
      // Read without holding mu, so that take can empty the queue while this thread waits for the
      // OR port.
      auto n = orConn->read(buf);
      std::unique_lock lk(mu);
      if (!n) {
        orDone = true;
        return;
      }
      waiting.insert(waiting.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      // Back-pressure towards the OR port while the client is slow to collect.
      cv.wait(lk, [&] { return waiting.size() < kMaxWaiting || orDone; });
      if (orDone) return;
    }
  }

  // Does not wait: an empty queue gives an empty answer. With 600 KiB waiting and a max of 256
  // KiB, three calls return 256, 256 and 88 KiB.
  Bytes take(std::size_t max) {
    std::lock_guard lk(mu);
    std::size_t n = std::min(max, waiting.size());
    Bytes out(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(n));
    waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(n));
    // Wakes readLoop if it was held at kMaxWaiting.
    cv.notify_all();
    return out;
  }

  // A session dropped without close() would otherwise wait forever for its reader.
  ~Session() { close(); }

  // The reader can be blocked in two places: closing the connection ends its read, and orDone with
  // the notify ends its wait for room. Both must come before the join. After a join the thread is
  // no longer joinable, so the later call from ~Session skips it.
  void close() {
    if (orConn) (void)orConn->close();
    {
      std::lock_guard lk(mu);
      orDone = true;
      cv.notify_all();
    }
    if (reader.joinable()) reader.join();
  }
};

base::Result<std::unique_ptr<Endpoint>> Endpoint::start(EndpointOptions opts) {
  std::unique_ptr<Endpoint> e(new Endpoint());
  e->opts_ = opts;
  e->ln_ = TRY(platform::net::listen("tcp", "127.0.0.1:0"));
  e->addr_ = TRY(platform::net::parseTcpAddr(e->ln_->addr().text));
  Endpoint* self = e.get();
  e->acceptor_ = TRY(base::spawn([self] { self->acceptLoop(); }));
  e->reaper_ = TRY(base::spawn([self] { self->reapLoop(); }));
  return e;
}

// The accept thread is joined before clients_ is taken, so no connection can be added after the
// swap. Closing the clients ends the reads that serve threads are blocked in, which lets
// servers_.wait() return.
Endpoint::~Endpoint() {
  stop_.set();
  (void)ln_->close();
  if (acceptor_.joinable()) acceptor_.join();
  if (reaper_.joinable()) reaper_.join();
  std::vector<ConnPtr> clients;
  {
    std::lock_guard lk(mu_);
    clients.swap(clients_);
  }
  for (auto& c : clients) (void)c->close();
  // Only once no request is being handled: a request still running can open a session.
  servers_.wait();
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lk(mu_);
    sessions.swap(sessions_);
  }
  for (auto& s : sessions) s->close();
}

void Endpoint::acceptLoop() {
  for (;;) {
    auto c = ln_->accept();
    if (!c) return;
    {
      std::lock_guard lk(mu_);
      // A connection accepted while the destructor is starting is closed here instead of getting a
      // thread.
      if (stop_.isSet()) {
        (void)(*c)->close();
        return;
      }
      clients_.push_back(*c);
    }
    // Counted before the thread exists; counted inside it, the destructor's wait could return
    // before the thread had registered.
    servers_.add();
    ConnPtr conn = *c;
    auto started = base::spawnDetached([this, conn] {
      serve(conn);
      {
        std::lock_guard lk(mu_);
        std::erase(clients_, conn);
      }
      // Must be the thread's last step, because the destructor may go on and free this object as
      // soon as the count reaches zero.
      servers_.done();
    });
    if (!started) {
      {
        std::lock_guard lk(mu_);
        std::erase(clients_, conn);
      }
      (void)conn->close();
      servers_.done();
    }
  }
}

// Checks every 200 ms and wakes early when stop_ is set, so a session outlives its idle timeout by
// about one interval.
void Endpoint::reapLoop() {
  while (!stop_.waitFor(std::chrono::milliseconds(200))) {
    std::vector<std::shared_ptr<Session>> idle;
    {
      std::lock_guard lk(mu_);
      auto now = base::Clock::now();
      for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (now - (*it)->lastSeen > opts_.idleTimeout) {
          idle.push_back(*it);
          it = sessions_.erase(it);
        } else {
          ++it;
        }
      }
    }
    // Closed outside mu_, since close joins a reader thread and requests for other sessions would
    // have to wait for it.
    for (auto& s : idle) s->close();
  }
}

void Endpoint::serve(ConnPtr c) {
  http::MessageParser p(http::MessageParser::Kind::request);
  Bytes buf(64 * 1024), pending;
  for (;;) {
    while (!p.messageComplete()) {
      if (!pending.empty()) {
        auto used = p.feed(pending);
        if (!used) {
          (void)c->write(base::asBytes("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
          (void)c->close();
          return;
        }
        // Bytes the parser did not consume stay in pending and are fed before the next read, so a
        // request that arrived together with this one is still answered.
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(*used));
        if (p.messageComplete()) break;
      }
      auto n = c->read(buf);
      if (!n) {
        (void)c->close();
        return;
      }
      pending.insert(pending.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    RequestRecord rec;
    rec.at = base::Clock::now();
    rec.method = p.method();
    rec.target = p.url();
    // Only the default: behind the CDN this hop is HTTP/1.1, and X-Client-Protocol replaces it
    // with what the client spoke.
    rec.protocol = "HTTP/1." + std::to_string(p.versionMinor());
    rec.userAgent = "-";
    for (const auto& h : p.headers()) {
      if (http::equalFold(h.name, "X-Session-Id")) rec.session = h.value;
      if (http::equalFold(h.name, "Host")) rec.host = h.value;
      if (http::equalFold(h.name, "X-Tls-Server-Name")) rec.tlsServerName = h.value;
      if (http::equalFold(h.name, "X-Client-Protocol")) rec.protocol = h.value;
      if (http::equalFold(h.name, "User-Agent")) rec.userAgent = h.value;
    }
    rec.body = std::move(p.body());
    // Read before reset, which readies the parser for the next request.
    bool keep = p.keepAlive();
    p.reset();

    Bytes answer;
    int status = handle(rec, answer).value_or(500);
    rec.status = status;
    rec.answered = answer.size();
    const char* reason = status == 200 ? "OK" : status == 503 ? "Service Unavailable"
                                                 : status == 400 ? "Bad Request" : "Error";
    std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/octet-stream\r\n"
                                   "Content-Length: {}\r\n{}\r\n",
                                   status, reason, answer.size(), keep ? "" : "Connection: close\r\n");
    Bytes out(head.begin(), head.end());
    out.insert(out.end(), answer.begin(), answer.end());
    {
      std::lock_guard lk(mu_);
      // Stored before the answer is written, so a client that has its answer can already find the
      // record.
      records_.push_back(std::move(rec));
      cv_.notify_all();
    }
    if (!c->write(out) || !keep) {
      (void)c->close();
      return;
    }
  }
}

base::Result<int> Endpoint::handle(RequestRecord& rec, Bytes& answer) {
  if (rec.method != "POST" || rec.session.empty()) return 400;
  std::shared_ptr<Session> s;
  {
    std::lock_guard lk(mu_);
    // Requests refused with 400 above do not count. With answer503 = 2, the first two valid polls
    // get 503 and the third is forwarded.
    if (answered503_ < opts_.answer503) {
      ++answered503_;
      return 503;
    }
    for (auto& x : sessions_) {
      if (x->id == rec.session) s = x;
    }
    if (!s) {
      s = std::make_shared<Session>();
      s->id = rec.session;
      // mu_ stays held while dialling, so two polls with the same new id cannot open two
      // connections. The deadline limits how long other requests wait for the lock. After a
      // failure nothing is listed, and the next poll dials again.
      auto c = platform::net::dialTcp(opts_.orport, base::deadlineIn(std::chrono::seconds(5)));
      if (!c) return 502;
      s->orConn = *c;
      // A raw pointer is enough because ~Session joins the reader before the members go.
      Session* raw = s.get();
      auto reader = base::spawn([raw] { raw->readLoop(); });
      if (!reader) {
        (void)s->orConn->close();
        return 503;
      }
      s->reader = std::move(*reader);
      sessions_.push_back(s);
    }
    s->lastSeen = base::Clock::now();
  }
  if (!rec.body.empty()) {
    if (!s->orConn->write(rec.body)) return 502;
  }
  // The OR port's reply to the body just written may not be here yet; it then goes out with a
  // later poll.
  answer = s->take(opts_.maxResponse);
  return 200;
}

std::vector<RequestRecord> Endpoint::records() const {
  std::lock_guard lk(mu_);
  return records_;
}

bool Endpoint::waitRecords(std::size_t n, base::Duration limit) const {
  std::unique_lock lk(mu_);
  // Returns false when the limit passes first; records stored before the call count towards n.
  return cv_.wait_for(lk, limit, [&] { return records_.size() >= n; });
}

std::size_t Endpoint::openSessions() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

std::string Endpoint::describe(const RequestRecord& r, base::Deadline origin) {
  // A request taken 1.25 s after origin shows as t=1250ms.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.at - origin).count();
  return fmt::format("REQUEST t={}ms session={} host={} sni={} proto={} in={} status={} out={}",
                     ms, r.session, r.host, r.tlsServerName.empty() ? "-" : r.tlsServerName,
                     r.protocol, r.body.size(), r.status, r.answered);
}

}  // namespace testbed::ossel
