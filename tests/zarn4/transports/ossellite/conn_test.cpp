// The polling connection: batching, back-off, retries, delivery of long answers, closing; on
// an executor of the test's own and on the test endpoint over plain HTTP.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>

#include "base/sync.hpp"
#include "base/thread.hpp"
#include "platform/http/http1.hpp"
#include "platform/net/tcp.hpp"
#include "testbed/kelvo/checks.hpp"
#include "testbed/kelvo/kelvo.hpp"
#include "testbed/ossel/endpoint.hpp"
#include "zarn4/transports/ossellite/ossellite.hpp"

namespace zarn4::transports::ossellite {
namespace {

using namespace std::chrono_literals;
using base::Bytes;
namespace http = platform::http;

// Serves the bytes in pieces no larger than the caller's buffer and reports the end on the read
// after the last byte. An empty body therefore ends at its first read.
class StringBody final : public http::Body {
 public:
  explicit StringBody(Bytes b) : b_(std::move(b)) {}
  base::Result<std::size_t> read(base::MutByteSpan out) override {
    if (off_ == b_.size()) return base::fail(base::Error::eof());
    std::size_t n = std::min(out.size(), b_.size() - off_);
    std::memcpy(out.data(), b_.data() + off_, n);
    off_ += n;
    return n;
  }
  void close() override {}

 private:
  Bytes b_;
  std::size_t off_ = 0;
};

http::Response answer(int status, Bytes body = {}) {
  http::Response r;
  r.status = status;
  r.body = std::make_unique<StringBody>(std::move(body));
  return r;
}

// Records every request; the test decides each answer.
class FakeExecutor final : public http::RoundTripper {
 public:
  using Answer = std::function<base::Result<http::Response>(const http::Request&, int index)>;
  explicit FakeExecutor(Answer a) : answer_(std::move(a)) {}

  // The request is recorded before it is answered, so waitFor(n) tells that n requests have begun,
  // not that they were completed. The lock is released before answer_ runs: an answer may block on
  // an event while the test goes on calling seen() and waitFor().
  base::Result<http::Response> roundTrip(const http::Request& req) override {
    int index;
    {
      std::lock_guard lk(mu_);
      index = static_cast<int>(seen_.size());
      seen_.push_back({base::Clock::now(), req});
      cv_.notify_all();
    }
    if (canceled_.isSet()) return base::fail(http::errCanceled());
    return answer_(req, index);
  }
  // Sets the event and no more: an answer already blocked in its own wait is not woken.
  void cancel() override { canceled_.set(); }

  struct Seen {
    base::Deadline at;
    http::Request req;
  };
  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  bool waitFor(std::size_t n, base::Duration limit = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return seen_.size() >= n; });
  }
  base::Event& canceled() { return canceled_; }

 private:
  Answer answer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  base::Event canceled_;
};

ClientArgs httpArgs(const std::string& url = "http://endpoint.test/poll?x=1", std::string front = "") {
  pt::Args a;
  a.Add("url", url);
  a.Add("utls", "none");
  if (!front.empty()) a.Add("front", front);
  return *parseArgs(a);
}

// The executor takes the place of real HTTP, so the dial function is left empty. The caller keeps
// its own pointer to inspect the requests.
base::Result<platform::net::ConnPtr> connWith(std::shared_ptr<FakeExecutor> fx,
                                              base::Duration retryDelay = kRetryDelay) {
  ConnOptions o;
  o.roundTripper = fx;
  o.retryDelay = retryDelay;
  return newClientConn(httpArgs(), {}, o);
}

// Byte i is i * 7 + seed modulo 256: seed 0 starts 0, 7, 14 and seed 3 starts 3, 10, 17. Different
// seeds tell the answers of one test apart.
Bytes pattern(std::size_t n, int seed = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 7 + seed) & 0xff);
  return b;
}

// Ten writes of 10000 bytes go out as 65536 and 34464. Batching cuts across write borders: the
// first full body holds six writes and 5536 bytes of the seventh, and the next one starts with the
// other 4464.
TEST(OsselConn, QueuedWritesAreBatchedUpToTheMaximumPayload) {
  // The first poll waits until the test has queued its writes.
  base::Event release;
  auto fx = std::make_shared<FakeExecutor>([&](const http::Request&, int i) {
    if (i == 0) release.waitFor(10s);
    return answer(200);
  });
  auto c = connWith(fx);
  ASSERT_TRUE(c);
  // The first poll must have begun before anything is written, or it could carry data itself and
  // the body sizes below would shift.
  ASSERT_TRUE(fx->waitFor(1));
  ASSERT_TRUE((*c)->write({}));
  Bytes all;
  for (int i = 0; i < 10; ++i) {
    Bytes w = pattern(10000, i);
    all.insert(all.end(), w.begin(), w.end());
    ASSERT_TRUE((*c)->write(w));
  }
  release.set();
  ASSERT_TRUE(fx->waitFor(3));
  auto seen = fx->seen();
  EXPECT_TRUE(seen[0].req.body.empty());
  ASSERT_EQ(seen[1].req.body.size(), 65536u);
  ASSERT_EQ(seen[2].req.body.size(), 34464u);
  Bytes sent = seen[1].req.body;
  sent.insert(sent.end(), seen[2].req.body.begin(), seen[2].req.body.end());
  EXPECT_EQ(sent, all);
  (void)(*c)->close();
}

TEST(OsselConn, OneLargeWriteIsSplitOverTwoCycles) {
  auto fx = std::make_shared<FakeExecutor>([](const http::Request&, int) { return answer(200); });
  auto c = connWith(fx);
  ASSERT_TRUE(c);
  Bytes big = pattern(100000);
  ASSERT_TRUE((*c)->write(big));
  ASSERT_TRUE(fx->waitFor(2));
  auto seen = fx->seen();
  std::vector<std::size_t> sizes;
  for (auto& s : seen) {
    if (!s.req.body.empty()) sizes.push_back(s.req.body.size());
  }
  ASSERT_GE(sizes.size(), 2u);
  EXPECT_EQ(sizes[0], 65536u);
  EXPECT_EQ(sizes[1], 34464u);
  (void)(*c)->close();
}

// The connection goes to front.test, on port 443 from the scheme and not the 8443 of the url,
// while the authority keeps the url's host, case and port. The target keeps its %20 escape and
// query but loses the fragment, which the address text still shows.
TEST(OsselConn, RequestCarriesSessionHostAndTargetButNoUserAgent) {
  auto fx = std::make_shared<FakeExecutor>([](const http::Request&, int) { return answer(200); });
  ConnOptions o;
  o.roundTripper = fx;
  auto c = newClientConn(httpArgs("https://Endpoint.test:8443/p/a%20b?q=1#frag", "front.test"), {}, o);
  ASSERT_TRUE(c);
  ASSERT_TRUE(fx->waitFor(2));
  (void)(*c)->close();
  auto seen = fx->seen();
  const auto& r = seen[0].req;
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.address, "front.test:443");
  EXPECT_EQ(r.authority, "Endpoint.test:8443");
  EXPECT_EQ(r.target, "/p/a%20b?q=1");
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0].name, "X-Session-Id");
  EXPECT_EQ(r.headers[0].value.size(), 32u);
  EXPECT_EQ(r.headers[0].value.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The same id on the next poll is what ties separate requests to one connection.
  EXPECT_EQ(seen[1].req.headers[0].value, r.headers[0].value);
  EXPECT_EQ((*c)->remoteAddr().network, "ossel_lite");
  EXPECT_EQ((*c)->remoteAddr().text, "ossel_lite:front.test:https://Endpoint.test:8443/p/a%20b?q=1#frag");
}

TEST(OsselConn, IdlePollsBackOffAndDataResetsTheInterval) {
  base::Event dataSent;
  auto fx = std::make_shared<FakeExecutor>([&](const http::Request&, int i) {
    // The sixth poll brings data; the ones after it back off anew.
    if (i == 5) return answer(200, pattern(10));
    return answer(200);
  });
  auto start = base::Clock::now();
  auto c = connWith(fx);
  ASSERT_TRUE(c);
  ASSERT_TRUE(fx->waitFor(9, 20s));
  (void)(*c)->close();
  auto seen = fx->seen();
  auto ms = [](base::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::vector<double> gaps = {ms(seen[0].at - start)};
  for (std::size_t i = 1; i < 9; ++i) gaps.push_back(ms(seen[i].at - seen[i - 1].at));
  // Waits are at least their interval; load can only make them longer.
  const std::vector<double> floor = {100, 150, 225, 337.5, 506.25, 759.375, 0, 100, 150};
  // Gap i is the wait before poll i. Poll 5 waits 759.375 ms and brings data, so poll 6 may follow
  // at once, and polls 7 and 8 start again with 100 and 150 ms.
  for (std::size_t i = 0; i < floor.size(); ++i) {
    EXPECT_GE(gaps[i], floor[i] - 1) << "gap " << i;
  }
  EXPECT_LT(gaps[7], gaps[5]) << "the answer with data reset the back-off";
}

TEST(OsselConn, NonOkAnswersAreRetriedWithTheSameBodyThenTheConnectionEnds) {
  // The first poll is answered once the payload waits, so that the next cycle carries it.
  base::Event written;
  auto fx = std::make_shared<FakeExecutor>([&](const http::Request&, int i) {
    if (i == 0) written.waitFor(10s);
    // The 503 answers have a body too, but the reads below get the first answer alone: the body of
    // a failed answer is not delivered.
    return answer(i == 0 ? 200 : 503, base::toBytes("ignored"));
  });
  auto c = connWith(fx, 5ms);
  ASSERT_TRUE(c);
  // The write must come after the first poll has begun, so that the payload falls to the next
  // request, the one that is retried.
  ASSERT_TRUE(fx->waitFor(1));
  ASSERT_TRUE((*c)->write(base::asBytes("payload")));
  written.set();
  // The first answer was read; then ten attempts, then the end.
  Bytes buf(100);
  auto first = (*c)->read(buf);
  ASSERT_TRUE(first);
  EXPECT_EQ(base::asText(base::ByteSpan(buf).first(*first)), "ignored");
  // This read blocks until the retries are used up, which is why the pause is cut to 5 ms here.
  auto r = (*c)->read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "read/write on closed pipe");
  auto seen = fx->seen();
  ASSERT_EQ(seen.size(), 11u);
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(base::asText(seen[i].req.body), "payload") << i;
    // Pauses lie between attempts; the step from request 0 to request 1 is not a retry and has no
    // minimum.
    if (i > 1) {
      EXPECT_GE(seen[i].at - seen[i - 1].at, 5ms);
    }
  }
  auto w = (*c)->write(base::asBytes("x"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "read/write on closed pipe");
}

TEST(OsselConn, CloseDuringTheRetryPauseEndsItAtOnce) {
  auto fx = std::make_shared<FakeExecutor>([](const http::Request&, int) { return answer(503); });
  auto c = connWith(fx);  // the real 30 second pause
  ASSERT_TRUE(c);
  ASSERT_TRUE(fx->waitFor(1));
  ASSERT_TRUE((*c)->close());
  // Five seconds is far below the retry pause, so a worker that sat it out would be noticed.
  EXPECT_TRUE(fx->canceled().waitFor(5s));
  auto again = (*c)->close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "use of closed network connection");
}

TEST(OsselConn, LongAnswersArriveWholeInPiecesAndReadsKeepResponsesApart) {
  Bytes big = pattern(200000, 3);
  auto fx = std::make_shared<FakeExecutor>([&](const http::Request&, int i) {
    if (i == 0) return answer(200, big);
    if (i == 1) return answer(200, pattern(100, 9));
    return answer(200);
  });
  auto c = connWith(fx);
  ASSERT_TRUE(c);
  Bytes got, buf(1 << 20);
  // With pieces of up to 65536 bytes the answer takes at least four reads, as three give 196608,
  // although the buffer could hold it whole. The loop must stop on exactly 200000: a read that ran
  // on into the next answer would make got longer than big.
  while (got.size() < big.size()) {
    auto n = (*c)->read(buf);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_LE(*n, kMaxPayloadLength);
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  EXPECT_EQ(got, big);
  // Ten reads of ten bytes give the 100-byte answer and nothing of any other.
  Bytes small;
  // Here the buffer is smaller than the piece, so what one read leaves over must be kept for the
  // next.
  for (int i = 0; i < 10; ++i) {
    Bytes b10(10);
    auto n = (*c)->read(b10);
    ASSERT_TRUE(n);
    ASSERT_EQ(*n, 10u);
    small.insert(small.end(), b10.begin(), b10.end());
  }
  EXPECT_EQ(small, pattern(100, 9));
  (void)(*c)->close();
}

TEST(OsselConn, ExecutorErrorEndsTheConnectionAndDeadlinesAreRefused) {
  auto fx = std::make_shared<FakeExecutor>([](const http::Request&, int) -> base::Result<http::Response> {
    return base::fail("dial tcp: connection refused");
  });
  auto c = connWith(fx);
  ASSERT_TRUE(c);
  Bytes buf(10);
  auto r = (*c)->read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "read/write on closed pipe");
  // The connection has ended by now, yet the error is still the one for an unsupported operation,
  // for a real deadline and for empty ones.
  for (auto st : {(*c)->setDeadline(base::deadlineIn(1s)), (*c)->setReadDeadline({}),
                  (*c)->setWriteDeadline({})}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "ossel_lite: operation not supported");
  }
}

TEST(OsselConn, HalfCloseSendsWhatWasWrittenAndKeepsReading) {
  base::Event written;
  auto fx = std::make_shared<FakeExecutor>([&](const http::Request& r, int) {
    // Answers once the written bytes arrived, after the half-close.
    if (!r.body.empty()) written.set();
    // From the request with the written bytes on, each answer has data, so the empty exchange that
    // would end a half-closed connection does not occur before the read is done.
    return written.isSet() ? answer(200, base::toBytes("late answer")) : answer(200);
  });
  auto c = connWith(fx);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->write(base::asBytes("last words")));
  ASSERT_TRUE((*c)->closeWrite());
  auto w = (*c)->write(base::asBytes("more"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "read/write on closed pipe");
  Bytes buf(11);
  ASSERT_TRUE(platform::net::readFull(**c, buf));
  EXPECT_EQ(base::asText(buf), "late answer");
  bool sent = false;
  for (const auto& s : fx->seen()) sent = sent || base::asText(s.req.body) == "last words";
  EXPECT_TRUE(sent);
  ASSERT_TRUE((*c)->close());
}

TEST(OsselConn, HalfCloseEndsAtTheFirstExchangeWithNothingEitherWay) {
  auto fx = std::make_shared<FakeExecutor>([](const http::Request& r, int) {
    // Data comes back just for a request with a body. After bye has been echoed, the next poll is
    // empty in both directions, and with writing closed that ends the connection.
    return answer(200, r.body.empty() ? Bytes{} : base::toBytes("echo"));
  });
  auto c = connWith(fx);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->write(base::asBytes("bye")));
  ASSERT_TRUE((*c)->closeWrite());
  Bytes buf(4);
  ASSERT_TRUE(platform::net::readFull(**c, buf));
  EXPECT_EQ(base::asText(buf), "echo");
  auto r = (*c)->read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "read/write on closed pipe");
  // The test has not called close: the worker cancels the executor by itself.
  EXPECT_TRUE(fx->canceled().waitFor(5s)) << "the worker ended";
}

TEST(OsselConn, CloseWakesABlockedReaderAndWriter) {
  // The worker may still be waking from it when the test has returned.
  auto never = std::make_shared<base::Event>();
  auto fx = std::make_shared<FakeExecutor>([never](const http::Request&, int) {
    never->waitFor(10s);
    return answer(200);
  });
  auto c = connWith(fx);
  ASSERT_TRUE(c);
  ASSERT_TRUE(fx->waitFor(1));
  base::Thread reader = base::spawn([&] {
    Bytes b(10);
    EXPECT_FALSE((*c)->read(b));
  }).value();
  base::Thread writer = base::spawn([&] {
    // More than the queue holds while the worker is stuck.
    for (int i = 0; i < 40; ++i) {
      if (!(*c)->write(base::asBytes("x"))) return;
    }
    ADD_FAILURE() << "every write was taken";
  }).value();
  EXPECT_TRUE(testbed::kelvo::eventually([&] { return fx->seen().size() >= 1; }, 5s));
  ASSERT_TRUE((*c)->close());
  reader.join();
  writer.join();
  never->set();
}

// ---- over HTTP servers of the test's own -----------------------------------------------

DialFunc tcpDial() {
  return [](const std::string& n, const std::string& a) {
    return platform::net::dial(n, a, base::deadlineIn(5s));
  };
}

// Reads one request head and its body; false at end of stream.
bool readRequest(platform::net::Conn& c, std::string* body = nullptr) {
  http::MessageParser p(http::MessageParser::Kind::request);
  Bytes buf(4096);
  while (!p.messageComplete()) {
    auto n = c.read(buf);
    if (!n || !p.feed(base::ByteSpan(buf).first(*n))) return false;
  }
  if (body) *body = std::string(base::asText(p.body()));
  return true;
}

// Runs a script of the test's own on each connection in turn.
class ScriptServer {
 public:
  using Script = std::function<void(platform::net::Conn&, int index)>;
  explicit ScriptServer(Script s) : script_(std::move(s)) {
    ln_ = *platform::net::listen("tcp", "127.0.0.1:0");
    acceptor_ = base::spawn([this] {
      for (int i = 0;; ++i) {
        auto c = ln_->accept();
        if (!c) return;
        (void)(*c)->setDeadline(base::deadlineIn(30s));
        script_(**c, i);
        (void)(*c)->close();
      }
    }).value();
  }
  ~ScriptServer() {
    (void)ln_->close();
    acceptor_.join();
  }
  std::string url() const { return "http://" + ln_->addr().text + "/t"; }

 private:
  Script script_;
  platform::net::ListenerPtr ln_;
  base::Thread acceptor_;
};

void reply(platform::net::Conn& c, std::string_view text) { (void)c.write(base::asBytes(text)); }

// Answers the first poll with a part of a longer body, a few bytes at a time, and then says
// nothing more until the test ends.
TEST(OsselConnServer, BytesOfABodyThatStallsReachTheReader) {
  base::Event done;
  const Bytes sent = pattern(301, 5);
  ScriptServer srv([&](platform::net::Conn& c, int) {
    if (!readRequest(c)) return;
    reply(c, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
    for (std::size_t off = 0; off < sent.size(); off += 43) {
      std::size_t n = std::min<std::size_t>(43, sent.size() - off);
      (void)c.write(base::ByteSpan(sent).subspan(off, n));
    }
    done.waitFor(30s);
  });
  auto c = newClientConn(httpArgs(srv.url()), tcpDial());
  ASSERT_TRUE(c);
  Bytes got(sent.size());
  base::Event arrived;
  base::Thread reader = base::spawn([&] {
    if (platform::net::readFull(**c, got)) arrived.set();
  }).value();
  EXPECT_TRUE(arrived.waitFor(10s)) << "the body's first bytes never reached the reader";
  ASSERT_TRUE((*c)->close());
  reader.join();
  done.set();
  if (arrived.isSet()) {
    EXPECT_EQ(got, sent);
  }
}

// The server takes a poll that carries data on a kept-alive connection and closes without
// an answer: the connection ends, and the data is not sent a second time.
TEST(OsselConnServer, PollLostWithItsAnswerEndsTheConnectionWithoutResending) {
  std::mutex mu;
  std::vector<std::string> bodies;  // every non-empty request body, on any connection
  ScriptServer srv([&](platform::net::Conn& c, int index) {
    for (int i = 0;; ++i) {
      std::string body;
      if (!readRequest(c, &body)) return;
      if (!body.empty()) {
        std::lock_guard lk(mu);
        bodies.push_back(body);
        fprintf(stderr, "conn %d req %d body %s\n", index, i, body.c_str());
        if (index == 0) return;
      }
      reply(c, i == 0 && index == 0 ? "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"
                                    : "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    }
  });
  auto c = newClientConn(httpArgs(srv.url()), tcpDial());
  ASSERT_TRUE(c);
  Bytes hello(5);
  ASSERT_TRUE(platform::net::readFull(**c, hello));
  ASSERT_TRUE((*c)->write(base::asBytes("payload")));
  base::Event ended;
  std::optional<base::Result<std::size_t>> r;
  base::Thread reader = base::spawn([&] {
    Bytes buf(10);
    r = (*c)->read(buf);
    ended.set();
  }).value();
  EXPECT_TRUE(ended.waitFor(10s)) << "the connection went on";
  (void)(*c)->close();
  reader.join();
  ASSERT_FALSE(*r) << "read " << **r << " bytes";
  EXPECT_EQ(r->error().text(), "read/write on closed pipe");
  std::lock_guard lk(mu);
  EXPECT_EQ(bodies, std::vector<std::string>{"payload"});
}

// ---- over the test endpoint -----------------------------------------------------------

TEST(OsselConnEndpoint, BulkBothWaysOverPlainHttp) {
  auto orport = testbed::kelvo::OrPort::echo();
  ASSERT_TRUE(orport);
  testbed::ossel::EndpointOptions eo;
  eo.orport = (*orport)->addr();
  auto ep = testbed::ossel::Endpoint::start(eo);
  ASSERT_TRUE(ep);
  auto c = newClientConn(httpArgs("http://" + (*ep)->addr().toString() + "/o"), tcpDial());
  ASSERT_TRUE(c);
  constexpr std::size_t kBulk = 4 << 20;
  std::optional<platform::crypto::Digest32> sent;
  base::Thread w = base::spawn([&] {
    auto d = testbed::kelvo::sendStream(**c, 5, kBulk);
    if (d) sent = *d;
  }).value();
  auto got = testbed::kelvo::recvStream(**c, kBulk);
  w.join();
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_TRUE(sent);
  EXPECT_EQ(*got, *sent);
  auto recs = (*ep)->records();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs[0].userAgent, "-");
  EXPECT_EQ(recs[0].target, "/o");
  for (const auto& r : recs) EXPECT_LE(r.body.size(), kMaxPayloadLength);
  ASSERT_TRUE((*c)->close());
}

}  // namespace
}  // namespace zarn4::transports::ossellite
