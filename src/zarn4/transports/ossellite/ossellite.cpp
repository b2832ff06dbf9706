#include "zarn4/transports/ossellite/ossellite.hpp"

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/sync.hpp"
#include "base/thread.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"
#include "platform/http/http1.hpp"
#include "platform/http/tls_client.hpp"
#include "zarn4/common/csrand/csrand.hpp"

namespace zarn4::transports::ossellite {

namespace http = platform::http;
using base::Bytes;
using base::Error;
using platform::net::Addr;
using platform::net::ConnPtr;

namespace {

Error closedPipe() { return Error("read/write on closed pipe", base::ErrorKind::closed); }
Error notSupported() { return Error("ossel_lite: operation not supported"); }

// The request target of a URL: its path and query.
std::string requestTarget(const pt::Url& u) {
  // Everything but path and query is blanked so that toString() renders just those two.
  pt::Url t = u;
  t.scheme.clear();
  t.hostPort.clear();
  t.host.clear();
  t.port.clear();
  t.hasUser = t.hasPassword = false;
  t.fragment.clear();
  std::string s = t.toString();
  // Turns a rendering such as "./a:b" into "/a:b"; the next line turns "?q=1" into "/?q=1" and an
  // empty string into "/".
  if (s.starts_with("./")) s = s.substr(1);
  if (s.empty() || s[0] != '/') s = "/" + s;
  return s;
}

// What every request of one connection shares.
struct RequestBase {
  std::string scheme, address, authority, target;
};

base::Result<RequestBase> requestBase(const ClientArgs& a) {
  RequestBase b;
  b.scheme = a.url.scheme;
  b.authority = a.url.hostPort;
  b.target = requestTarget(a.url);
  pt::Url dialUrl = a.url;
  // A front changes only where the connection is dialled; authority and target still come from the
  // url. With url host "origin", front "cdn" and scheme https, address becomes "cdn:443" while
  // authority stays "origin".
  if (!a.front.empty()) {
    auto f = pt::parseUrl(a.url.scheme + "://" + a.front);
    // The front may be a host with an optional port and nothing more, since a path, query or user
    // in it would be silently ignored.
    if (!f || !f->path.empty() || !f->rawQuery.empty() || f->hasUser) {
      return base::fail(fmt::format("ossel_lite: invalid front: '{}'", a.front));
    }
    dialUrl.host = f->host;
    dialUrl.port = f->port;
    dialUrl.hostPort = f->hostPort;
  }
  b.address = getDialTLSAddr(dialUrl);
  return b;
}

struct State {
  ClientArgs args;
  std::string sessionID;
  http::RoundTripperPtr rt;
  base::Duration retryDelay;
  base::Event closeEv;
  std::atomic<bool> writeClosed{false};  // set by closeWrite after the last write was queued
  base::Chan<Bytes> wrChan{kQueueLength};
  base::Chan<Bytes> rdChan{kQueueLength};
  RequestBase req;
  // Why the worker gave up, when it was not told to: what the daemon's reads and writes
  // fail with names it, so that the connection's log line says why it ended.
  mutable std::mutex failMu;
  std::optional<Error> failure;

  Error closedPipeError() const {
    std::lock_guard lk(failMu);
    if (!failure) return closedPipe();
    return Error(closedPipe().text(), base::ErrorKind::closed, *failure);
  }

  // Gives the close signal and wakes everything that waits for the worker or on it.
  bool close() {
    // Only the call that sets the event goes on, so the queues are closed once however many
    // callers race here.
    if (!closeEv.set()) return false;
    wrChan.close();
    rdChan.close();
    rt->cancel();
    return true;
  }

  // One payload, up to kMaxRetries attempts. Hands the response body to the read queue in
  // pieces of at most kMaxPayloadLength; true when it was not empty.
  base::Result<bool> roundTrip(const Bytes& payload) {
    std::optional<Error> noted;
    // Only a status other than 200 is retried, with the same payload and session ID. A failed
    // exchange ends the loop at once, and so does a body that breaks off, because earlier pieces
    // of it may already be in the read queue.
    for (int attempt = 1; attempt <= kMaxRetries; ++attempt) {
      http::Request r;
      r.method = "POST";
      r.scheme = req.scheme;
      r.address = req.address;
      r.authority = req.authority;
      r.target = req.target;
      r.headers.push_back({"X-Session-Id", sessionID});
      r.body = payload;
      auto resp = rt->roundTrip(r);
      if (!resp) return base::fail(resp.error());
      if (resp->status == 200) return deliver(*resp->body);
      resp->body->close();
      noted = Error(fmt::format("status code was {}, not {}", resp->status, 200));
      // Waiting on closeEv rather than sleeping lets close() cut the delay short, which is 30
      // seconds by default.
      if (closeEv.waitFor(retryDelay)) return base::fail(closedPipe());
    }
    return base::fail(*noted);
  }

  // Every byte of the body reaches the reader, each read's worth as soon as it came: a
  // server that sends a little and then pauses is not held back. A long body is not cut at
  // the payload size.
  base::Result<bool> deliver(http::Body& body) {
    bool any = false;
    Bytes buf(kMaxPayloadLength);
    for (;;) {
      auto n = body.read(buf);
      if (!n) {
        body.close();
        if (n.error().isEof()) return any;
        return base::fail(n.error());
      }
      if (*n == 0) continue;
      any = true;
      if (!rdChan.send(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)))) {
        body.close();
        return base::fail(closedPipe());
      }
    }
  }

  void worker() {
    base::Duration interval = kInitPollInterval;
    Bytes sndBuf;
    for (;;) {
      std::optional<Bytes> got;
      auto st = wrChan.recvFor(got, interval, {&closeEv});
      if (st == base::RecvStatus::canceled || st == base::RecvStatus::closed ||
          closeEv.isSet()) {
        break;
      }
      if (got) sndBuf.insert(sndBuf.end(), got->begin(), got->end());
      while (sndBuf.size() < kMaxPayloadLength) {
        auto more = wrChan.tryRecv();
        if (!more) break;
        sndBuf.insert(sndBuf.end(), more->begin(), more->end());
      }
      std::size_t n = std::min(sndBuf.size(), kMaxPayloadLength);
      Bytes payload(sndBuf.begin(), sndBuf.begin() + static_cast<std::ptrdiff_t>(n));
      sndBuf.erase(sndBuf.begin(), sndBuf.begin() + static_cast<std::ptrdiff_t>(n));

      auto r = roundTrip(payload);
      if (!r) {
        if (!closeEv.isSet()) {
          std::lock_guard lk(failMu);
          failure = r.error();
        }
        break;
      }
      // After a half-close, the first exchange with nothing either way ends the connection:
      // everything written went out, and the endpoint has no more for now.
      if (writeClosed.load() && !*r && payload.empty() && sndBuf.empty() && wrChan.size() == 0) break;
      interval = nextPollInterval(interval, *r, !payload.empty());
      std::this_thread::yield();
    }
    // The signal comes first, so that a write never succeeds once a read has seen the end.
    close();
  }
};

class OsselConn final : public platform::net::Conn {
 public:
  explicit OsselConn(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ~OsselConn() override { s_->close(); }

  base::Result<std::size_t> read(base::MutByteSpan buf) override {
    if (rdBuf_.empty()) {
      auto body = s_->rdChan.recv();
      if (!body) return base::fail(s_->closedPipeError());
      rdBuf_ = std::move(*body);
      rdOff_ = 0;
    }
    std::size_t n = std::min(buf.size(), rdBuf_.size() - rdOff_);
    std::memcpy(buf.data(), rdBuf_.data() + rdOff_, n);
    rdOff_ += n;
    if (rdOff_ == rdBuf_.size()) {
      rdBuf_.clear();
      rdOff_ = 0;
    }
    return n;
  }

  base::Status write(base::ByteSpan buf) override {
    if (s_->closeEv.isSet() || s_->writeClosed.load()) return base::fail(s_->closedPipeError());
    if (buf.empty()) return {};
    if (!s_->wrChan.send(Bytes(buf.begin(), buf.end()))) return base::fail(s_->closedPipeError());
    std::this_thread::yield();
    return {};
  }

  base::Status close() override {
    // Fails also on the first call if the worker has already shut the connection down.
    if (!s_->close()) return base::fail(Error::closed());
    return {};
  }
  // Polling has no way to tell the endpoint that the stream ends: what was written still
  // goes out, and polls carry the other direction until one brings nothing.
  base::Status closeWrite() override {
    s_->writeClosed = true;
    return {};
  }

  Addr localAddr() const override { return {kTransportName, s_->args.String()}; }
  Addr remoteAddr() const override { return {kTransportName, s_->args.String()}; }
  base::Status setReadDeadline(base::Deadline) override { return base::fail(notSupported()); }
  base::Status setWriteDeadline(base::Deadline) override { return base::fail(notSupported()); }
  base::Status setDeadline(base::Deadline) override { return base::fail(notSupported()); }

 private:
  std::shared_ptr<State> s_;
  Bytes rdBuf_;  // the unread rest of one response piece; only the reading task touches it
  std::size_t rdOff_ = 0;
};

class ClientFactoryImpl final : public transports::ClientFactory {
 public:
  explicit ClientFactoryImpl(Transport& t) : t_(t) {}
  // The SOCKS request's network and address are not used: the url decides where polls go.
  base::Result<ParsedArgsPtr> ParseArgs(const pt::Args& args) override {
    // TRY is evaluated in the capture, so bad arguments fail ParseArgs() itself and not a later
    // dial. Each dial then opens a new connection from the same parsed arguments.
    return parsedArgs([ca = TRY(parseArgs(args))](const std::string&, const std::string&,
                                                  const DialFunc& dial) {
      return newClientConn(ca, dial);
    });
  }
  Transport& transport() override { return t_; }

 private:
  // Only a reference is held, so the transport has to outlive its factories.
  Transport& t_;
};

class OsselTransport final : public Transport {
 public:
  base::Result<std::shared_ptr<transports::ClientFactory>> ClientFactory(
      const std::string&) override {
    return std::make_shared<ClientFactoryImpl>(*this);
  }
  std::string Name() const override { return kTransportName; }
  base::Result<std::shared_ptr<transports::ServerFactory>> ServerFactory(
      const std::string&, const std::optional<pt::Args>&) override {
    return base::fail("server not supported");
  }
};

}  // namespace

std::string ClientArgs::String() const { return std::string(kTransportName) + ":" + front + ":" + url.toString(); }

TransportPtr newTransport() { return std::make_shared<OsselTransport>(); }

base::Result<ClientArgs> parseArgs(const pt::Args& args) {
  ClientArgs ca;
  auto url = args.Get("url");
  if (!url) return base::fail(fmt::format("missing argument '{}'", "url"));
  auto u = pt::parseUrl(*url);
  if (!u) return base::fail(fmt::format("malformed url: '{}'", *url));
  // Lowered for the comparison only; ca.url keeps the scheme as written, which is why later code
  // lowers it again.
  std::string scheme = http::toLower(u->scheme);
  if (scheme != "http" && scheme != "https") {
    return base::fail(fmt::format("invalid scheme: '{}'", scheme));
  }
  ca.url = *u;
  ca.front = args.Get("front").value_or("");
  // An absent utls is passed as empty text, which selects the default fingerprint and not the
  // plain client.
  ca.utls = TRY(parseClientHelloID(args.Get("utls").value_or("")));
  ca.disableHPKP = http::equalFold(args.Get("disableHPKP").value_or(""), "true");
  return ca;
}

base::Duration nextPollInterval(base::Duration current, bool gotData, bool sentData) {
  if (gotData || sentData) return base::Duration::zero();
  // Multiplying zero would leave it at zero and poll without pause, so the back-off starts from a
  // fixed step. Idle exchanges after data give 100, 150, 225 ms and so on up to 5 s.
  if (current == base::Duration::zero()) return kInitPollInterval;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(current).count();
  auto next = std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(ns) *
                                                                 kPollIntervalMultiplier));
  return std::min<base::Duration>(next, kMaxPollInterval);
}

http::RoundTripperPtr newRoundTripper(const ClientArgs& args, DialFunc dial,
                                      const RoundTripperOptions& opts) {
  if (args.utls) return std::make_shared<RoundTripper>(*args.utls, std::move(dial), args.disableHPKP, opts);
  // The plain client: HTTP/1.1, ordinary verification, no pins, no timeouts.
  return http::newHttp1Client(
      [dial = std::move(dial), https = http::toLower(args.url.scheme) == "https"](
          const std::string& addr) -> base::Result<ConnPtr> {
        ConnPtr tcp = TRY(dial("tcp", addr));
        if (!https) return tcp;
        std::string host = addr;
        if (auto hp = platform::net::splitHostPort(addr)) host = hp->host;
        // Only http/1.1 is offered because the client built here speaks nothing else.
        return ConnPtr(TRY(http::tlsClient(tcp, {.serverName = host, .alpn = {"http/1.1"}})));
      },
      http::Http1Options{.maxIdleConns = 2, .idleConnTimeout = {}});
}

base::Result<ConnPtr> newClientConn(const ClientArgs& args, DialFunc dial, ConnOptions opts) {
  // The session ID is the first 16 bytes of a SHA-256 over 64 random bytes, written as 32 hex
  // digits. It stays the same for all requests of this connection.
  Bytes seed(64);
  TRY(common::csrand::bytes(seed));
  auto digest = platform::crypto::sha256(seed);
  auto s = std::make_shared<State>();
  s->args = args;
  s->sessionID = platform::encoding::hexEncode(base::ByteSpan(digest).first(16));
  // Done before the thread starts, so an invalid front is reported to the caller directly.
  s->req = TRY(requestBase(args));
  s->retryDelay = opts.retryDelay;
  s->rt = opts.roundTripper ? opts.roundTripper : newRoundTripper(args, std::move(dial), opts.tls);
  // The lambda keeps its own reference to the State, as the detached thread can outlive the
  // connection object. close() is what makes it finish.
  if (auto st = base::spawnDetached([s] { s->worker(); }); !st) {
    s->rt->cancel();
    return base::fail(st.error());
  }
  return ConnPtr(std::make_shared<OsselConn>(s));
}

}  // namespace zarn4::transports::ossellite
