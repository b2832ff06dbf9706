/*
 * Exercises the HTTP/1.1 client against loopback servers whose answers each test spells out byte
 * by byte, and checks the serialized form of a request directly. A test starts a server, makes a
 * client around a dialer, calls roundTrip for the response head and then reads the body, so a
 * failure may surface at either step. Server scripts run on threads of their own and report back
 * through atomics, mutex-guarded lists or events. For tests of reuse, the dialer keeps the
 * client's end of the TCP connection, so that the test can wait for the server's close before it
 * sends again.
 */
#include "platform/http/http1.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "base/sync.hpp"
#include "base/thread.hpp"
#include "platform/http/tls_client.hpp"
#include "platform/net/tcp.hpp"
#include "testbed/ossel/cdn.hpp"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using base::Bytes;

// A loopback server whose connections each run a script of the test's own.
class ScriptServer {
 public:
  using Script = std::function<void(net::Conn&, int connIndex)>;
  // The acceptor thread loops until accept fails, which is what closing the listener brings about.
  // Each connection gets its own worker, so a script that blocks does not hold up the next
  // connection. Indexes count from 0 in order of arrival.
  explicit ScriptServer(Script s) : script_(std::move(s)) {
    ln_ = *net::listen("tcp", "127.0.0.1:0");
    acceptor_ = base::spawn([this] {
      for (int i = 0;; ++i) {
        auto c = ln_->accept();
        if (!c) return;
        conns_.push_back(*c);
        workers_.push_back(base::spawn([this, c = *c, i] {
          (void)c->setDeadline(base::deadlineIn(10s));
          script_(*c, i);
        }).value());
      }
    }).value();
  }
  // The order matters. The acceptor appends to conns_ and workers_ without a lock, so it is joined
  // before either is walked. Closing the connections then wakes workers still blocked in a read,
  // and without that their join could last until the deadline.
  ~ScriptServer() {
    (void)ln_->close();
    acceptor_.join();
    for (auto& c : conns_) (void)c->close();
    for (auto& w : workers_) w.join();
  }
  std::string addr() const { return ln_->addr().text; }
  int accepted() const { return static_cast<int>(conns_.size()); }

 private:
  Script script_;
  net::ListenerPtr ln_;
  base::Thread acceptor_;
  std::vector<net::ConnPtr> conns_;
  std::vector<base::Thread> workers_;
};

// Reads one request head and its Content-Length body; false at end of stream.
bool readRequest(net::Conn& c, std::string* body = nullptr) {
  // The parser lives for one call, so bytes that arrive behind the request in the same read are
  // lost with it. That suits a client that waits for an answer before it sends more. A failed read
  // or input the parser refuses also gives false.
  MessageParser p(MessageParser::Kind::request);
  Bytes buf(4096);
  while (!p.messageComplete()) {
    auto n = c.read(buf);
    if (!n) return false;
    if (!p.feed(base::ByteSpan(buf).first(*n))) return false;
  }
  if (body) *body = std::string(base::asText(p.body()));
  return true;
}

// A failed write is ignored, as a client that rejects an answer may be gone before all of it is
// sent. The tests judge by what the client reports.
void reply(net::Conn& c, std::string_view text) { (void)c.write(base::asBytes(text)); }

// The address is where the dialer connects, while the authority is what goes into the Host header,
// so the two can differ here.
Request post(const std::string& addr, std::string body = "") {
  Request r;
  r.method = "POST";
  r.scheme = "http";
  r.address = addr;
  r.authority = "example.test";
  r.target = "/p?q=1";
  r.headers = {{"X-Session-Id", "abc"}};
  r.body = base::toBytes(body);
  return r;
}

// Each call makes a separate client, so no idle connection carries over from one test or case to
// another.
RoundTripperPtr client() {
  return newHttp1Client([](const std::string& a) { return net::dial("tcp", a, base::deadlineIn(5s)); });
}

TEST(Http1Request, WireFormHasHostLengthAndHeadersAndRefusesInjection) {
  // Nothing is dialed here, so the address can be a dummy.
  auto w = serializeRequest(post("x:1", "hi"));
  ASSERT_TRUE(w);
  EXPECT_EQ(base::asText(*w),
            "POST /p?q=1 HTTP/1.1\r\nHost: example.test\r\nX-Session-Id: abc\r\n"
            "Content-Length: 2\r\n\r\nhi");
  // An empty POST body is still announced with a length of 0, which tells the server not to wait
  // for one.
  auto empty = serializeRequest(post("x:1"));
  ASSERT_TRUE(empty);
  EXPECT_NE(base::asText(*empty).find("Content-Length: 0\r\n"), std::string_view::npos);

  // Written out as it stands, this value would end its own line at the CR LF and put a second Host
  // header into the request.
  Request bad = post("x:1");
  bad.headers.push_back({"X-Evil", "a\r\nHost: other"});
  EXPECT_FALSE(serializeRequest(bad));
  bad = post("x:1");
  // A space in the target would split the request line into four parts instead of three.
  bad.target = "/a b";
  EXPECT_FALSE(serializeRequest(bad));
}

struct BodyCase {
  const char* name;
  // Sent to the client exactly as written; an empty string means that the server closes without a
  // word.
  std::string response;
  std::string body;  // expected on success
  bool ok;
};

class Http1Bodies : public ::testing::TestWithParam<BodyCase> {};

TEST_P(Http1Bodies, ParsesOrEndsWithAnError) {
  const auto& tc = GetParam();
  // The close after the reply is part of the case: it marks the end of the body in ToClose and
  // cuts the body short in the truncated cases.
  ScriptServer srv([&](net::Conn& c, int) {
    if (readRequest(c)) reply(c, tc.response);
    (void)c.close();
  });
  auto rt = client();
  auto r = rt->roundTrip(post(srv.addr(), "x"));
  // A malformed head fails here, before there is a body to read. Faults in the body's framing may
  // show up later, in readAll.
  if (!r) {
    EXPECT_FALSE(tc.ok) << r.error().text();
    return;
  }
  auto body = readAll(*r->body, 1 << 20);
  if (tc.ok) {
    ASSERT_TRUE(body) << body.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(base::asText(*body), tc.body);
  } else {
    EXPECT_FALSE(body) << "accepted " << base::asText(*body);
  }
}

const std::string kHuge(100 * 1024, 'h');

// In Chunked, size 3 yields "abc", then size 2 with its extension skipped yields "de", and size 0
// ends the body. Chunk sizes are hexadecimal, so TruncatedChunk promises 16 bytes and delivers 3.
// TruncatedBody promises 10 and delivers 5. TwoLengths must fail because 2 and 3 disagree about
// where the body ends.
INSTANTIATE_TEST_SUITE_P(
    Cases, Http1Bodies,
    ::testing::Values(
        BodyCase{"ContentLength", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello", true},
        BodyCase{"Chunked",
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n",
                 "abcde", true},
        BodyCase{"ToClose", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end", "until the end", true},
        BodyCase{"InterimThenFinal",
                 "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok", true},
        BodyCase{"BadStatusLine", "HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n", "", false},
        BodyCase{"TwoDigitStatus", "HTTP/1.1 20 OK\r\nContent-Length: 0\r\n\r\n", "", false},
        BodyCase{"NotHttp", "SSH-2.0-hello\r\n", "", false},
        BodyCase{"OversizeHeaders", "HTTP/1.1 200 OK\r\nX-Big: " + kHuge + "\r\n\r\n", "", false},
        BodyCase{"BadChunkSize",
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", "", false},
        BodyCase{"TruncatedBody", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", "", false},
        BodyCase{"TruncatedChunk",
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc", "", false},
        BodyCase{"TwoLengths",
                 "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc", "", false},
        BodyCase{"NothingAtAll", "", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The client's end of a TCP connection that a test can read ahead on, to wait until the
// server's close has arrived; the bytes before it are kept for the client, and the end
// stays with the connection.
class HeldConn final : public net::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  // Returns true on a clean end of stream and false when the read fails in another way, such as a
  // passed deadline or a reset.
  bool waitForEnd() {
    Bytes b(4096);
    for (;;) {
      // This reads from inner_ directly. The class's own read would hand back the bytes just
      // stored in held_, and the loop would go round without reaching the end.
      auto n = inner_->read(b);
      if (!n) return n.error().isEof();
      held_.insert(held_.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  }
  base::Result<std::size_t> read(base::MutByteSpan buf) override { return take(buf, false); }
  base::Result<std::size_t> tryRead(base::MutByteSpan buf) override { return take(buf, true); }

 private:
  // Held bytes go out before newer ones, whichever kind of read asks. With 10 held and room for 4,
  // the caller gets 4 and 6 remain, and the socket is not touched. Once held_ is empty, reads
  // reach the socket again and find the end there.
  base::Result<std::size_t> take(base::MutByteSpan buf, bool noWait) {
    if (!held_.empty()) {
      std::size_t n = std::min(buf.size(), held_.size());
      std::memcpy(buf.data(), held_.data(), n);
      held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
      return n;
    }
    return noWait ? inner_->tryRead(buf) : inner_->read(buf);
  }
  // No lock guards this, so waitForEnd has to run between requests, while the client is not
  // reading.
  Bytes held_;
};

// Dials TCP, and TLS over it when given a server name, keeping the client's end of every
// TCP connection.
struct HeldDialer {
  std::string tlsName;
  // Guards conns, which the dialer fills and the tests look up.
  std::mutex mu;
  std::vector<std::shared_ptr<HeldConn>> conns;
  // The returned function captures this, so the HeldDialer must outlive the client that uses it.
  // The tests declare it first for that reason.
  ConnDialer dialer() {
    return [this](const std::string& a) -> base::Result<net::ConnPtr> {
      auto held = std::make_shared<HeldConn>(TRY(net::dial("tcp", a, base::deadlineIn(5s))));
      {
        std::lock_guard lk(mu);
        // Recorded before any TLS handshake, so dialed() counts TCP connections even when the
        // handshake then fails.
        conns.push_back(held);
      }
      if (tlsName.empty()) return net::ConnPtr(held);
      // TLS runs on top of the held connection, so waitForEnd sees encrypted records and keeps
      // them for the TLS layer to decode later.
      return net::ConnPtr(TRY(tlsClient(held, {.serverName = tlsName})));
    };
  }
  std::shared_ptr<HeldConn> conn(std::size_t i) {
    std::lock_guard lk(mu);
    return i < conns.size() ? conns[i] : nullptr;
  }
  std::size_t dialed() {
    std::lock_guard lk(mu);
    return conns.size();
  }
};

TEST(Http1Client, KeepsTheConnectionAliveAndReplacesOneTheServerClosedWhileIdle) {
  std::atomic<int> served{0}, accepted{0};
  ScriptServer srv([&](net::Conn& c, int index) {
    ++accepted;
    // The first connection answers twice, then closes while idle; the second answers on.
    for (int i = 0; index > 0 || i < 2; ++i) {
      std::string body;
      if (!readRequest(c, &body)) return;
      ++served;
      // Echoing the body lets the test notice an answer that belongs to a different request.
      reply(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    (void)c.close();
  });
  HeldDialer hd;
  auto rt = newHttp1Client(hd.dialer());
  for (int i = 0; i < 4; ++i) {
    // The close has reached the client's end before the next request.
    if (i == 2) {
      // Without this wait the client could send m2 before it learns of the close. As a POST that
      // the server may have acted on, it would then fail instead of moving to a new connection.
      ASSERT_TRUE(hd.conn(0)->waitForEnd());
    }
    std::string msg = "m" + std::to_string(i);
    auto r = rt->roundTrip(post(srv.addr(), msg));
    ASSERT_TRUE(r) << i << ": " << r.error().text();
    // The body is read to its end because the connection can carry the next request only after
    // that.
    auto body = readAll(*r->body, 100);
    ASSERT_TRUE(body);
    EXPECT_EQ(base::asText(*body), msg);
  }
  EXPECT_EQ(served.load(), 4);
  EXPECT_EQ(accepted.load(), 2);
}

// The server reads the second request on a kept-alive connection and closes without an
// answer: it may have acted on it, so only a request that may go twice goes again.
TEST(Http1Client, ARequestTheServerMayHaveActedOnIsResentOnlyWhenIdempotent) {
  struct Case {
    std::string method;
    bool resent;
  };
  // HTTP defines GET and PUT as idempotent, but not POST or PATCH.
  for (const Case& tc : {Case{"POST", false}, Case{"PATCH", false}, Case{"GET", true},
                         Case{"PUT", true}}) {
    SCOPED_TRACE(tc.method);
    std::mutex mu;
    std::vector<std::string> seen;  // the second request's body, each time it arrived
    std::atomic<int> accepted{0};
    ScriptServer srv([&](net::Conn& c, int index) {
      ++accepted;
      for (int i = 0;; ++i) {
        std::string body;
        if (!readRequest(c, &body)) return;
        // This skips the first request on connection 0. A resent request is thus recorded twice:
        // as i = 1 on connection 0, and as i = 0 on connection 1.
        if (i > 0 || index > 0) {
          std::lock_guard lk(mu);
          seen.push_back(body);
        }
        // The body is recorded before the close, so the list is already complete when the client
        // sees the connection end.
        if (index == 0 && i == 1) break;
        reply(c, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      }
      (void)c.close();
    });
    auto rt = client();
    auto req = post(srv.addr(), "first");
    req.method = tc.method;
    auto first = rt->roundTrip(req);
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_TRUE(readAll(*first->body, 100));
    req.body = base::toBytes("second");
    auto r = rt->roundTrip(req);
    std::lock_guard lk(mu);
    if (tc.resent) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(seen, (std::vector<std::string>{"second", "second"}));
      EXPECT_EQ(accepted.load(), 2);
    } else {
      ASSERT_FALSE(r) << "answered with " << r->status;
      EXPECT_TRUE(r.error().is(base::ErrorKind::unexpected_eof)) << r.error().text();
      EXPECT_EQ(seen, (std::vector<std::string>{"second"}));
      EXPECT_EQ(accepted.load(), 1);
    }
  }
}

// Answers requests over TLS, a given number on each connection, and then closes it with
// close_notify as a server ending an idle connection does.
class TlsServer {
 public:
  // The list perConn gives the number of answers for each connection in turn. One thread serves
  // them one after another and finishes when the list is used up.
  TlsServer(const std::string& certFile, const std::string& keyFile, std::vector<int> perConn)
      : ctx_(SSL_CTX_new(TLS_server_method())) {
    SSL_CTX_use_certificate_chain_file(ctx_, certFile.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, keyFile.c_str(), SSL_FILETYPE_PEM);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    // The port was left at 0 for the kernel to choose, and getsockname has written the chosen one
    // back into sa.
    port_ = ntohs(sa.sin_port);
    thread_ = base::spawn([this, perConn] {
      for (int answers : perConn) {
        int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        // Bounds each receive to 10 seconds, so that a silent client cannot keep the destructor's
        // join waiting for good.
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
          for (int i = 0; i < answers && readRequest(ssl); ++i) {
            ++served_;
            std::string_view a = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
            SSL_write(ssl, a.data(), static_cast<int>(a.size()));
          }
          // Sends close_notify, which lets the client tell a deliberate end from a cut connection.
          // A single call does not wait for the client's own close_notify.
          SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        ::close(fd);
      }
    }).value();
  }
  // Shutting down the listening socket wakes a blocked accept4. The descriptor is closed after the
  // join, so the thread cannot use a number that has since been given to something else.
  ~TlsServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int served() const { return served_; }

 private:
  static bool readRequest(SSL* ssl) {
    MessageParser p(MessageParser::Kind::request);
    std::uint8_t buf[4096];
    while (!p.messageComplete()) {
      int n = SSL_read(ssl, buf, sizeof buf);
      // The test for n <= 0 comes first, so the cast sees positive counts only.
      if (n <= 0 || !p.feed(base::ByteSpan(buf, static_cast<std::size_t>(n)))) return false;
    }
    return true;
  }
  SSL_CTX* ctx_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> served_{0};
  base::Thread thread_;
};

TEST(Http1Client, OverTlsAnIdleConnectionTheServerClosedIsReplacedAndALiveOneKept) {
  char tmpl[] = "/tmp/http1-tls-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  auto pki = testbed::ossel::TestPki::make(dir, {"server.test"});
  ASSERT_TRUE(pki) << pki.error().text();
  ::setenv("SSL_CERT_FILE", pki->caCert.c_str(), 1);
  {
    // Two answers on the first connection and one on the second make up the three requests below.
    // The inner scope ends server and client before the certificate directory is removed.
    TlsServer srv(pki->cert, pki->key, {2, 1});
    HeldDialer hd{.tlsName = "server.test"};
    auto rt = newHttp1Client(hd.dialer());
    for (int i = 0; i < 3; ++i) {
      if (i == 2) {
      // Once this returns, close_notify is among the held bytes, and the client meets it when it
      // next reads from the idle connection.
      ASSERT_TRUE(hd.conn(0)->waitForEnd());
    }
      auto r = rt->roundTrip(post(srv.addr(), "m" + std::to_string(i)));
      ASSERT_TRUE(r) << i << ": " << r.error().text();
      auto body = readAll(*r->body, 100);
      ASSERT_TRUE(body) << i << ": " << body.error().text();
      EXPECT_EQ(base::asText(*body), "ok");
    }
    EXPECT_EQ(srv.served(), 3);
    EXPECT_EQ(hd.dialed(), 2u);
  }
  ::unsetenv("SSL_CERT_FILE");
  std::filesystem::remove_all(dir);
}

TEST(Http1Client, LongBodyArrivesInPiecesWithEveryByte) {
  std::string big(300000, '\0');
  // The pattern repeats every 26 bytes and 7000 is not a multiple of 26, so a lost or doubled
  // buffer would shift the letters and fail the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  ScriptServer srv([&](net::Conn& c, int) {
    if (readRequest(c)) {
      reply(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n");
      reply(c, big);
    }
  });
  auto rt = client();
  auto r = rt->roundTrip(post(srv.addr()));
  ASSERT_TRUE(r);
  std::string got;
  Bytes buf(7000);
  for (;;) {
    auto n = r->body->read(buf);
    // The end of the body arrives as an error of the end-of-file kind, not as a count of zero.
    if (!n) {
      EXPECT_TRUE(n.error().isEof()) << n.error().text();
      break;
    }
    got.append(base::asText(base::ByteSpan(buf).first(*n)));
  }
  EXPECT_EQ(got, big);
}

TEST(Http1Client, CancelWakesABlockedRequestAndFailsLaterOnes) {
  // Declared before the server so that they outlive the worker that uses them.
  base::Event release, arrived;
  ScriptServer srv([&](net::Conn& c, int) {
    (void)readRequest(c);
    arrived.set();
    release.waitFor(10s);
  });
  auto rt = client();
  base::Thread t = base::spawn([&] {
    auto r = rt->roundTrip(post(srv.addr()));
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_TRUE(r.error().is(base::ErrorKind::canceled)) << r.error().text();
    }
  }).value();
  // By now the server has the request and holds back its answer, so the cancel hits a client that
  // is waiting for a response and not one still dialing.
  ASSERT_TRUE(arrived.waitFor(10s));
  rt->cancel();
  t.join();
  // Lets the script return at once, so the server's destructor need not sit out the 10 seconds.
  release.set();
  // Cancelling is lasting: the same client refuses a new request too.
  EXPECT_FALSE(rt->roundTrip(post(srv.addr())));
}

}  // namespace
}  // namespace platform::http
