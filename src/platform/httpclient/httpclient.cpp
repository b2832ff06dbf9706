#include "platform/httpclient/httpclient.hpp"

#include <fmt/format.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "base/timer.hpp"
#include "platform/http/http1.hpp"
#include "platform/http/http2.hpp"
#include "platform/http/tls_client.hpp"
#include "platform/net/addr.hpp"
#include "platform/net/tcp.hpp"
#include "platform/os/os.hpp"
#include "platform/tls/http_conn.hpp"

namespace platform::httpclient {
namespace {

namespace http = platform::http;
using net::ConnPtr;

// The dialer's and the TLS handshake's own limits, as HTTP clients commonly set them.
constexpr base::Duration kDialTimeout = std::chrono::seconds(30);
constexpr base::Duration kHandshakeTimeout = std::chrono::seconds(10);
constexpr base::Duration kIdleTimeout = std::chrono::seconds(90);
constexpr std::size_t kMaxIdlePerOrigin = 4;
constexpr base::Duration kWatchPeriod = std::chrono::milliseconds(100);

std::int64_t nanosNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             base::Clock::now().time_since_epoch())
      .count();
}

struct Target {
  std::string scheme;     // lower case
  std::string host;       // without brackets
  std::string address;    // "host:port" to dial
  std::string authority;  // as written in the URL
  std::string path;       // path and query
};

base::Result<Target> parseTarget(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return base::fail(fmt::format("http: no scheme in URL {}", url));
  Target t;
  t.scheme = http::toLower(url.substr(0, sep));
  if (t.scheme != "http" && t.scheme != "https") {
    return base::fail(fmt::format("http: unsupported protocol scheme \"{}\"", t.scheme));
  }
  std::string_view rest = url.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  t.authority = std::string(rest.substr(0, end));
  rest = end == std::string_view::npos ? "" : rest.substr(end);
  rest = rest.substr(0, rest.find('#'));
  t.path = rest.empty() || rest.front() == '?' ? "/" + std::string(rest) : std::string(rest);
  if (t.authority.empty()) return base::fail("http: no host in request URL");
  std::string port = t.scheme == "https" ? "443" : "80";
  if (auto hp = net::splitHostPort(t.authority)) {
    t.host = hp->host;
    if (!hp->port.empty()) port = hp->port;
  } else {
    t.host = t.authority;
    if (t.host.size() >= 2 && t.host.front() == '[' && t.host.back() == ']') {
      t.host = t.host.substr(1, t.host.size() - 2);
    }
  }
  t.address = net::joinHostPort(t.host, port);
  return t;
}

// When the last write of the request went out, so that the header limit counts from there.
struct Activity {
  std::atomic<std::int64_t> lastWrite{0};
};

class StampedConn final : public net::ConnWrapper {
 public:
  StampedConn(ConnPtr c, std::shared_ptr<Activity> a) : ConnWrapper(std::move(c)), a_(std::move(a)) {}
  base::Status write(base::ByteSpan b) override {
    auto st = inner_->write(b);
    a_->lastWrite = nanosNow();
    return st;
  }
  base::Result<std::size_t> tryRead(base::MutByteSpan b) override { return inner_->tryRead(b); }

 private:
  std::shared_ptr<Activity> a_;
};

// One HTTP/1.1 or HTTP/2 client to one origin, used by one exchange at a time; kept between
// exchanges so that its connection is reused.
struct Lane {
  std::string key;
  std::string protocol;  // the ALPN result of its first connection
  std::shared_ptr<Activity> activity = std::make_shared<Activity>();
  http::RoundTripperPtr rt;
  base::Deadline idleSince;
  // Connections being set up for the exchange using the lane, so that an abort reaches them.
  std::mutex mu;
  std::shared_ptr<http::ConnSet> dialing;
};

enum class Abort { none, canceled, header, total };

// What the watchdog of one exchange looks at and acts on.
struct Watch {
  std::mutex mu;
  Abort why = Abort::none;
  std::shared_ptr<http::ConnSet> dialing = std::make_shared<http::ConnSet>();
  std::shared_ptr<Lane> lane;
  std::atomic<bool> headerArrived{false};

  void abort(Abort a) {
    std::shared_ptr<Lane> l;
    {
      std::lock_guard lk(mu);
      if (why != Abort::none) return;
      why = a;
      l = lane;
    }
    dialing->cancelAll();
    if (l) l->rt->cancel();
  }
  Abort reason() {
    std::lock_guard lk(mu);
    return why;
  }
};

}  // namespace

struct Client::Impl {
  std::atomic<std::int64_t> headerTimeoutNs{
      std::chrono::duration_cast<std::chrono::nanoseconds>(kResponseHeaderTimeout).count()};
  std::atomic<std::int64_t> exchangeTimeoutNs{
      std::chrono::duration_cast<std::chrono::nanoseconds>(kExchangeTimeout).count()};
  std::mutex mu;
  std::map<std::string, std::deque<std::shared_ptr<Lane>>> idle;

  std::shared_ptr<Lane> takeIdle(const std::string& key) {
    std::vector<std::shared_ptr<Lane>> stale;
    std::shared_ptr<Lane> found;
    {
      std::lock_guard lk(mu);
      auto& q = idle[key];
      while (!q.empty()) {
        auto l = std::move(q.back());
        q.pop_back();
        if (base::Clock::now() - l->idleSince > kIdleTimeout) {
          stale.push_back(std::move(l));
          continue;
        }
        found = std::move(l);
        break;
      }
    }
    for (auto& l : stale) l->rt->cancel();
    return found;
  }

  void putIdle(std::shared_ptr<Lane> l) {
    l->idleSince = base::Clock::now();
    {
      std::lock_guard lk(mu);
      auto& q = idle[l->key];
      if (q.size() < kMaxIdlePerOrigin) {
        q.push_back(std::move(l));
        return;
      }
    }
    l->rt->cancel();
  }
};

namespace {

// Names under "localhost" are the loopback host's own (RFC 6761 section 6.3), whatever the
// resolver says; a cache's per-publisher subdomains of a local stand-in rely on it.
base::Result<ConnPtr> dialTcp(const std::string& address) {
  std::string addr = address;
  if (auto hp = net::splitHostPort(address)) {
    std::string h = http::toLower(hp->host);
    if (h.ends_with('.')) h.pop_back();
    if (h == "localhost" || h.ends_with(".localhost")) addr = net::joinHostPort("127.0.0.1", hp->port);
  }
  return net::dial("tcp", addr, base::deadlineIn(kDialTimeout));
}

// A TCP connection and, for https, the TLS handshake on it. Connections in progress are in
// dialing, so that an abort closes them.
base::Result<http::TlsConnPtr> dialTls(const Target& t,
                                       const std::optional<tls::ClientHelloID>& hello,
                                       const std::shared_ptr<http::ConnSet>& dialing) {
  ConnPtr tcp = TRY(dialTcp(t.address));
  if (!dialing->add(tcp)) return base::fail(http::errCanceled());
  base::Result<http::TlsConnPtr> tls = base::fail(base::Error("unset"));
  if (hello) {
    tls::Config cfg;
    cfg.serverName = t.host;
    tls = tls::mimicClient(tcp, *hello, std::move(cfg), base::deadlineIn(kHandshakeTimeout));
  } else {
    (void)tcp->setDeadline(base::deadlineIn(kHandshakeTimeout));
    tls = http::tlsClient(tcp, {.serverName = t.host, .alpn = {"h2", "http/1.1"}});
    if (tls) (void)tcp->setDeadline(base::kNoDeadline);
  }
  dialing->remove(tcp);
  if (!tls && dialing->canceled()) return base::fail(http::errCanceled());
  return tls;
}

std::string originKey(const Target& t, const Request& req) {
  std::string k = t.scheme + " " + t.address;
  if (t.scheme == "https") k += " " + (req.hello ? req.hello->str() : std::string("platform"));
  return k;
}

// A lane on a fresh connection; the protocol the server agreed to decides its client.
base::Result<std::shared_ptr<Lane>> newLane(const Target& t, const Request& req,
                                            const std::shared_ptr<http::ConnSet>& dialing) {
  auto lane = std::make_shared<Lane>();
  lane->key = originKey(t, req);
  std::weak_ptr<Lane> weak = lane;
  std::shared_ptr<Activity> act = lane->activity;
  if (t.scheme == "http") {
    lane->rt = http::newHttp1Client([weak, act](const std::string& addr) -> base::Result<ConnPtr> {
      auto l = weak.lock();
      if (!l) return base::fail(http::errCanceled());
      ConnPtr c = TRY(dialTcp(addr));
      return ConnPtr(std::make_shared<StampedConn>(std::move(c), act));
    });
    return lane;
  }
  auto first = TRY(dialTls(t, req.hello, dialing));
  lane->protocol = first->negotiatedProtocol();
  auto initial = std::make_shared<ConnPtr>(std::make_shared<StampedConn>(first, act));
  // Later connections (the server closed the kept-alive one) are set up the same way and must
  // agree on the same protocol.
  auto dial = [weak, act, initial, t, hello = req.hello, proto = lane->protocol](
                  const std::string&) -> base::Result<ConnPtr> {
    auto l = weak.lock();
    if (!l) return base::fail(http::errCanceled());
    if (*initial) return std::exchange(*initial, nullptr);
    std::shared_ptr<http::ConnSet> set;
    {
      std::lock_guard lk(l->mu);
      set = l->dialing;
    }
    if (!set) set = std::make_shared<http::ConnSet>();
    auto c = TRY(dialTls(t, hello, set));
    if (c->negotiatedProtocol() != proto) {
      (void)c->close();
      return base::fail(fmt::format("http: server changed its protocol from \"{}\" to \"{}\"",
                                    proto, c->negotiatedProtocol()));
    }
    return ConnPtr(std::make_shared<StampedConn>(c, act));
  };
  lane->rt = lane->protocol == "h2" ? http::newHttp2Client(dial) : http::newHttp1Client(dial);
  return lane;
}

base::Error abortError(Abort a, base::Duration total, const base::Error& fallback) {
  switch (a) {
    case Abort::canceled: return base::Error::canceled();
    case Abort::header:
      return base::Error("timeout awaiting response headers", base::ErrorKind::timeout);
    case Abort::total:
      return base::Error(
          fmt::format("timeout: the exchange took longer than {}s",
                      std::chrono::duration_cast<std::chrono::seconds>(total).count()),
          base::ErrorKind::timeout);
    case Abort::none: break;
  }
  return fallback;
}

}  // namespace

Client::Client() : impl_(new Impl) {
  // Writes to a peer that went away must fail, not end the process.
  os::ignoreSigpipe();
}

Client& Client::shared() {
  // Never destroyed: exchanges on detached tasks may still run while the process exits.
  static Client* c = new Client;
  return *c;
}

// Applies to exchanges that start later; one under way keeps the limit it read at its start.
void Client::setResponseHeaderTimeout(base::Duration d) {
  impl_->headerTimeoutNs = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

void Client::setExchangeTimeout(base::Duration d) {
  impl_->exchangeTimeoutNs = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

base::Result<Response> Client::roundTrip(const Request& req) {
  Target t = TRY(parseTarget(req.url));
  const auto headerTimeout = std::chrono::nanoseconds(impl_->headerTimeoutNs.load());
  const auto total = std::chrono::nanoseconds(impl_->exchangeTimeoutNs.load());
  const base::Deadline end = base::deadlineIn(total);

  auto watch = std::make_shared<Watch>();
  base::Event* cancel = req.cancel;
  auto& timers = base::TimerService::shared();
  auto timer = timers.every(kWatchPeriod, [watch, cancel, end, headerTimeout] {
    if (cancel && cancel->isSet()) return watch->abort(Abort::canceled);
    if (base::Clock::now() >= end) return watch->abort(Abort::total);
    std::shared_ptr<Lane> l;
    {
      std::lock_guard lk(watch->mu);
      l = watch->lane;
    }
    if (!l || watch->headerArrived) return;
    std::int64_t w = l->activity->lastWrite;
    if (w != 0 && nanosNow() - w > headerTimeout.count()) watch->abort(Abort::header);
  });
  struct StopTimer {
    base::TimerService& s;
    base::TimerService::Id id;
    ~StopTimer() { s.cancel(id); }
  } stopTimer{timers, timer};

  auto fail = [&](const base::Error& e) -> base::Result<Response> {
    return base::fail(abortError(watch->reason(), total, e));
  };

  std::string key = originKey(t, req);
  std::shared_ptr<Lane> lane = impl_->takeIdle(key);
  if (!lane) {
    auto l = newLane(t, req, watch->dialing);
    if (!l) return fail(l.error());
    lane = *l;
  }
  lane->activity->lastWrite = 0;
  {
    std::lock_guard lk(lane->mu);
    lane->dialing = watch->dialing;
  }
  bool aborted = false;
  {
    std::lock_guard lk(watch->mu);
    watch->lane = lane;
    aborted = watch->why != Abort::none;
  }
  // Nothing of an aborted exchange goes back to the pool; the watch stops first, so that it
  // cannot abort a lane that another exchange has taken meanwhile.
  auto finish = [&](bool reusable) {
    timers.cancel(timer);
    {
      std::lock_guard lk(lane->mu);
      lane->dialing.reset();
    }
    if (reusable && watch->reason() == Abort::none) {
      impl_->putIdle(lane);
    } else {
      lane->rt->cancel();
    }
  };
  if (aborted) {
    finish(false);
    return fail(http::errCanceled());
  }

  http::Request hreq;
  hreq.method = req.method;
  hreq.scheme = t.scheme;
  hreq.address = t.address;
  hreq.authority = req.host.empty() ? t.authority : req.host;
  hreq.target = t.path;
  hreq.body.assign(req.body.begin(), req.body.end());
  auto hresp = lane->rt->roundTrip(hreq);
  watch->headerArrived = true;
  if (!hresp) {
    finish(false);
    return fail(hresp.error());
  }

  Response resp;
  resp.status = hresp->status;
  resp.protocol = hresp->protocol;
  for (auto& h : hresp->headers) resp.headers.emplace_back(std::move(h.name), std::move(h.value));
  std::string_view reason = reasonPhrase(resp.status);
  resp.statusText = std::to_string(resp.status) + (reason.empty() ? "" : " " + std::string(reason));

  bool reusable = true;
  if (req.wantBody && !req.wantBody(resp.status, resp.headers)) {
    hresp->body->close();
  } else {
    base::Bytes buf(16384);
    for (;;) {
      auto n = hresp->body->read(buf);
      if (!n) {
        if (!n.error().isEof()) {
          resp.bodyError = abortError(watch->reason(), total, n.error());
          reusable = false;
        }
        break;
      }
      std::size_t room = req.bodyLimit - resp.body.size();
      if (*n > room) {
        resp.body.append(reinterpret_cast<const char*>(buf.data()), room);
        resp.overLimit = true;
        break;  // the rest is never fetched
      }
      resp.body.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    hresp->body->close();
  }
  finish(reusable);
  return resp;
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (http::equalFold(k, name)) return v;
  }
  return std::nullopt;
}

// Returns views of string literals, which stay valid for the life of the program.
std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace platform::httpclient
