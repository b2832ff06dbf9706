/*
 * Checks the HTTP/2 client against two kinds of peer: a real nghttpd process for large transfers,
 * and an in-process server that sends hand-built frames for shutdown, malformed input and
 * oversized header blocks. A frame script first reads the client's preface and request to learn
 * the stream id, then sends SETTINGS and whatever the case calls for. The dialer can count its
 * calls, and that count is how tests tell a reused connection from a new one.
 */
#include "platform/http/http2.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "base/sync.hpp"
#include "base/thread.hpp"
#include "platform/net/tcp.hpp"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using base::Bytes;

Request get(const std::string& addr, const std::string& path, std::string body = "") {
  Request r;
  // A non-empty body turns the request into a POST, despite the function's name.
  r.method = body.empty() ? "GET" : "POST";
  r.scheme = "http";
  r.address = addr;
  r.authority = "h2.test";
  r.target = path;
  r.body = base::toBytes(body);
  return r;
}

// The counter is shared with the returned function, so it lives as long as either holder. A null
// pointer means that dials go uncounted.
ConnDialer tcpDialer(std::shared_ptr<std::atomic<int>> dials = nullptr) {
  return [dials](const std::string& a) {
    if (dials) ++*dials;
    return net::dial("tcp", a, base::deadlineIn(5s));
  };
}

// nghttpd speaking h2 without TLS (prior knowledge), serving a directory.
class Nghttpd {
 public:
  Nghttpd() {
    char tmpl[] = "/tmp/h2-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    auto ln = *net::listen("tcp", "127.0.0.1:0");
    // Listening on port 0 finds a free port; the listener is then closed so that the child process
    // can bind the same number.
    port_ = net::parseTcpAddr(ln->addr().text)->port;
    (void)ln->close();
    pid_ = fork();
    if (pid_ == 0) {
      std::string p = std::to_string(port_);
      execl("/usr/sbin/nghttpd", "nghttpd", "--no-tls", "-d", dir_.c_str(), "-a", "127.0.0.1",
            p.c_str(), static_cast<char*>(nullptr));
      // Reached when execl fails. Leaving through _exit keeps the child from running the test
      // process's exit handlers.
      _exit(127);
    }
    // When connections are refused at once, 200 tries 20 ms apart wait about 4 seconds for the
    // server to start.
    for (int i = 0; i < 200; ++i) {
      if (net::dial("tcp", addr(), base::deadlineIn(1s))) break;
      usleep(20000);  // bounded wait for the peer's listener; no result depends on it
    }
  }
  // The child is reaped before its directory is deleted, so it is no longer serving files from
  // there.
  ~Nghttpd() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    std::filesystem::remove_all(dir_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  void file(const std::string& name, const std::string& data) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << data;
  }

 private:
  std::string dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

TEST(Http2Peer, LargeBodiesBothWaysOnOneConnection) {
  Nghttpd srv;
  std::string big(3 << 20, '\0');
  // The first term repeats every 256 bytes, and i / 977 breaks that up. Bytes 0 and 16384 would
  // otherwise both be 0, but the second becomes 16, so swapped blocks show up as a difference.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + i / 977);
  srv.file("big", big);
  auto dials = std::make_shared<std::atomic<int>>(0);
  auto rt = newHttp2Client(tcpDialer(dials));
  for (int round = 0; round < 3; ++round) {
    // Larger than any window on the way up, too.
    auto r = rt->roundTrip(get(srv.addr(), "/big", round == 1 ? std::string(2 << 20, 'u') : ""));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->protocol, "HTTP/2.0");
    auto body = readAll(*r->body, 8 << 20);
    ASSERT_TRUE(body) << body.error().text();
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of data.
    EXPECT_TRUE(base::asText(*body) == big) << "round " << round;
  }
  auto missing = rt->roundTrip(get(srv.addr(), "/nosuch"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  missing->body->close();
  // One dial for four requests shows that the uploads, the downloads and the 404 shared a
  // connection.
  EXPECT_EQ(dials->load(), 1);
}

// A server of hand-written frames, RFC 9113 section 4.1.
Bytes frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  Bytes f;
  base::ByteWriter w(f);
  w.u24be(static_cast<std::uint32_t>(payload.size())).u8(type).u8(flags).u32be(stream).text(payload);
  return f;
}
constexpr std::uint8_t kData = 0, kHeaders = 1, kRst = 3, kSettings = 4, kGoaway = 7,
                       kContinuation = 9;
constexpr std::uint8_t kEndStream = 1, kEndHeaders = 4;
// The top bit marks an indexed header field and the low seven bits hold the index, 8, which stands
// for ":status: 200".
const std::string kStatus200 = "\x88";  // HPACK static index 8, RFC 7541 appendix A

// Reads the client preface and frames until a request stream ends; its id, or 0.
std::uint32_t readRequest(net::Conn& c) {
  // The preface is 24 bytes and opens a connection once, so this function can serve just the first
  // request on each connection.
  Bytes pre(24);
  if (!net::readFull(c, pre)) return 0;
  for (int i = 0; i < 100; ++i) {
    Bytes hd(9);
    if (!net::readFull(c, hd)) return 0;
    std::uint32_t len = (hd[0] << 16) | (hd[1] << 8) | hd[2];
    Bytes payload(len);
    if (len && !net::readFull(c, payload)) return 0;
    // The top bit of the stream field is reserved and is masked off.
    std::uint32_t stream = base::getU32be(&hd[5]) & 0x7fffffff;
    // A request without a body ends on HEADERS and one with a body on its last DATA frame. Other
    // frames, such as SETTINGS, are read and skipped.
    if ((hd[3] == kHeaders || hd[3] == kData) && (hd[4] & kEndStream)) return stream;
  }
  return 0;
}

class FrameServer {
 public:
  using Script = std::function<void(net::Conn&, int index)>;
  // Scripts run on the acceptor thread itself, so a second connection is served only after the
  // first script has returned.
  explicit FrameServer(Script s) : script_(std::move(s)) {
    ln_ = *net::listen("tcp", "127.0.0.1:0");
    acceptor_ = base::spawn([this] {
      for (int i = 0;; ++i) {
        auto c = ln_->accept();
        if (!c) return;
        (void)(*c)->setDeadline(base::deadlineIn(10s));
        script_(**c, i);
        // Keeping the pointer holds the connection beyond its script. A script that wants the
        // client to see an end calls closeWrite itself.
        conns_.push_back(*c);
      }
    }).value();
  }
  ~FrameServer() {
    (void)ln_->close();
    acceptor_.join();
  }
  std::string addr() const { return ln_->addr().text; }

 private:
  Script script_;
  net::ListenerPtr ln_;
  std::vector<net::ConnPtr> conns_;
  base::Thread acceptor_;
};

// Write errors are dropped, since a client that rejects a frame may close while more are being
// sent.
void send(net::Conn& c, const Bytes& b) { (void)c.write(b); }

TEST(Http2Frames, GoawayBeforeTheRequestMovesItToANewConnection) {
  FrameServer srv([](net::Conn& c, int i) {
    std::uint32_t id = readRequest(c);
    send(c, frame(kSettings, 0, 0, ""));
    if (i == 0) {
      // The payload is a 4-byte last stream id and a 4-byte error code, both 0. The length is
      // passed explicitly because a plain literal would stop at its first NUL. Last stream 0 says
      // that no request was processed, so sending this one again is allowed.
      send(c, frame(kGoaway, 0, 0, std::string("\0\0\0\0\0\0\0\0", 8)));  // last stream 0
      return;
    }
    send(c, frame(kHeaders, kEndHeaders, id, kStatus200));
    send(c, frame(kData, kEndStream, id, "second"));
  });
  auto dials = std::make_shared<std::atomic<int>>(0);
  auto rt = newHttp2Client(tcpDialer(dials));
  auto r = rt->roundTrip(get(srv.addr(), "/"));
  ASSERT_TRUE(r) << r.error().text();
  auto body = readAll(*r->body, 100);
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(base::asText(*body), "second");
  EXPECT_EQ(dials->load(), 2);
}

TEST(Http2Frames, GoawayAfterAnAnswerMovesTheNextRequestToANewConnection) {
  // As a server that limits requests per connection: the answer, GOAWAY naming it, the end.
  FrameServer srv([](net::Conn& c, int i) {
    std::uint32_t id = readRequest(c);
    send(c, frame(kSettings, 0, 0, ""));
    send(c, frame(kHeaders, kEndHeaders, id, kStatus200));
    send(c, frame(kData, kEndStream, id, "answer " + std::to_string(i)));
    // The id goes in the last byte of a big-endian field, so stream 1 gives 00 00 00 01 followed
    // by error code 0. Naming the stream tells the client that its answer stands.
    std::string last = {'\0', '\0', '\0', static_cast<char>(id), '\0', '\0', '\0', '\0'};
    send(c, frame(kGoaway, 0, 0, last));
    (void)c.closeWrite();
  });
  auto dials = std::make_shared<std::atomic<int>>(0);
  auto rt = newHttp2Client(tcpDialer(dials));
  for (int i = 0; i < 2; ++i) {
    auto r = rt->roundTrip(get(srv.addr(), "/"));
    ASSERT_TRUE(r) << i << ": " << r.error().text();
    auto body = readAll(*r->body, 100);
    ASSERT_TRUE(body) << i << ": " << body.error().text();
    EXPECT_EQ(base::asText(*body), "answer " + std::to_string(i));
  }
  EXPECT_EQ(dials->load(), 2);
}

struct BadCase {
  const char* name;
  std::function<void(net::Conn&, std::uint32_t id)> answer;
};

class Http2Bad : public ::testing::TestWithParam<BadCase> {};

// The error may come from roundTrip or, when the response head was valid, from reading the body.
// Either one passes.
TEST_P(Http2Bad, EndsTheExchangeWithAnError) {
  FrameServer srv([&](net::Conn& c, int) {
    std::uint32_t id = readRequest(c);
    GetParam().answer(c, id);
    (void)c.closeWrite();
  });
  auto rt = newHttp2Client(tcpDialer());
  auto r = rt->roundTrip(get(srv.addr(), "/"));
  if (r) {
    auto body = readAll(*r->body, 1 << 20);
    EXPECT_FALSE(body) << "accepted a body of " << body->size();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Http2Bad,
    ::testing::Values(
        BadCase{"Garbage", [](net::Conn& c, std::uint32_t) {
                  // Read as a frame header, the letters "HTT" announce a length of 4740180 bytes.
                  send(c, base::toBytes("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
                }},
        BadCase{"OversizeFrame", [](net::Conn& c, std::uint32_t id) {
                  send(c, frame(kSettings, 0, 0, ""));
                  // 20000 bytes exceed 16384, the default maximum for a frame's payload.
                  send(c, frame(kData, 0, id, std::string(20000, 'x')));
                }},
        BadCase{"BadHpack", [](net::Conn& c, std::uint32_t id) {
                  send(c, frame(kSettings, 0, 0, ""));
                  // The first byte starts an index too big for its seven bits, and each byte after
                  // it says that another follows, so the number is still unfinished when the block
                  // ends.
                  send(c, frame(kHeaders, kEndHeaders, id, "\xff\xff\xff\xff"));
                }},
        BadCase{"ResetAfterHeaders", [](net::Conn& c, std::uint32_t id) {
                  send(c, frame(kSettings, 0, 0, ""));
                  send(c, frame(kHeaders, kEndHeaders, id, kStatus200));
                  send(c, frame(kData, 0, id, "part"));
                  // The payload is a 4-byte error code, here 2, again with its length given
                  // because of the NULs.
                  send(c, frame(kRst, 0, id, std::string("\0\0\0\2", 4)));
                }},
        BadCase{"ClosedMidBody", [](net::Conn& c, std::uint32_t id) {
                  send(c, frame(kSettings, 0, 0, ""));
                  send(c, frame(kHeaders, kEndHeaders, id, kStatus200));
                  // There is no END_STREAM flag, so the closeWrite that follows leaves the body
                  // incomplete.
                  send(c, frame(kData, 0, id, "part"));
                }},
        BadCase{"DataOnAnUnknownStream", [](net::Conn& c, std::uint32_t) {
                  send(c, frame(kSettings, 0, 0, ""));
                  // The client has sent one request on this connection and has not opened stream
                  // 7, so DATA there breaks the protocol.
                  send(c, frame(kData, kEndStream, 7, "x"));
                }}),
    [](const auto& info) { return std::string(info.param.name); });

// HPACK from the library's encoder, one call per block on one dynamic table.
class Hpack {
 public:
  Hpack() { nghttp2_hd_deflate_new(&d_, 4096); }
  ~Hpack() { nghttp2_hd_deflate_del(d_); }
  // The order of calls matters, as a later block can refer to entries that an earlier one put into
  // the table. The headers are taken by value because the library wants mutable pointers, and
  // these stay valid until the call returns.
  std::string block(std::vector<std::pair<std::string, std::string>> hs) {
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : hs) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()),
                     reinterpret_cast<std::uint8_t*>(v.data()), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    // The buffer starts at the library's upper bound and is then cut to the size used. An encoding
    // error yields an empty string.
    std::string out(nghttp2_hd_deflate_bound(d_, nva.data(), nva.size()), '\0');
    auto n = nghttp2_hd_deflate_hd(d_, reinterpret_cast<std::uint8_t*>(out.data()), out.size(),
                                   nva.data(), nva.size());
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
  }

 private:
  nghttp2_hd_deflater* d_ = nullptr;
};

std::size_t peakResidentKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    // The number follows the six characters of the label, and stoul skips the blanks before it and
    // stops at the unit. Without such a line the result is 0.
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  }
  return 0;
}

// Counts the calling thread alone, so the work of the server's thread is left out of the
// measurement.
double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TEST(Http2Frames, HeaderBlockOfRepeatedTableReferencesEndsTheConnection) {
  // One table entry of about 3 KB, then 128 KiB of one-byte references to it: about 400 MB
  // of headers, were they all taken.
  std::string first, ref;
  {
    Hpack enc;
    // With its name and the 32 bytes of overhead that HPACK adds, the entry takes 3037 bytes and
    // fits the 4096-byte table. Encoding it again can therefore shrink to a one-byte reference.
    first = enc.block({{":status", "200"}, {"x-pad", std::string(3000, 'p')}});
    ref = enc.block({{"x-pad", std::string(3000, 'p')}});
  }
  ASSERT_EQ(ref.size(), 1u) << "the encoder referred to its table";
  std::string block = first;
  while (block.size() < 128 * 1024) block += ref;
  FrameServer srv([&](net::Conn& c, int i) {
    std::uint32_t id = readRequest(c);
    send(c, frame(kSettings, 0, 0, ""));
    if (i > 0) {
      send(c, frame(kHeaders, kEndHeaders, id, kStatus200));
      send(c, frame(kData, kEndStream, id, "fresh"));
      return;
    }
    // The block is exactly 131072 bytes, which makes eight parts of 16384: one HEADERS frame and
    // seven CONTINUATION frames. The last carries END_HEADERS, and until then the client has to
    // treat the block as unfinished.
    for (std::size_t off = 0; off < block.size(); off += 16384) {
      std::string_view part = std::string_view(block).substr(off, 16384);
      bool last = off + 16384 >= block.size();
      send(c, frame(off == 0 ? kHeaders : kContinuation, last ? kEndHeaders : 0,
                    id, part));
    }
  });
  auto dials = std::make_shared<std::atomic<int>>(0);
  auto rt = newHttp2Client(tcpDialer(dials));
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak restarts from here
  // Measured after the block is built, so the test's own data is already part of the baseline.
  std::size_t before = peakResidentKiB();
  double cpu = threadCpuSeconds();
  auto r = rt->roundTrip(get(srv.addr(), "/"));
  cpu = threadCpuSeconds() - cpu;
  std::size_t peak = peakResidentKiB();
  // The allowance is 64 MiB, well above what the frames need and far below the 400 MB of expanded
  // headers. The server runs in this process, so its memory counts as well.
  EXPECT_LT(peak, before + 64 * 1024) << "KiB at the peak";
  EXPECT_LT(cpu, 2.0) << "CPU seconds";
  ASSERT_FALSE(r) << "took " << r->headers.size() << " headers";
  EXPECT_TRUE(r.error().is(base::ErrorKind::protocol)) << r.error().text();
  // The connection is gone; the next request has a fresh one.
  auto again = rt->roundTrip(get(srv.addr(), "/"));
  ASSERT_TRUE(again) << again.error().text();
  auto body = readAll(*again->body, 100);
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(base::asText(*body), "fresh");
  EXPECT_EQ(dials->load(), 2);
}

}  // namespace
}  // namespace platform::http
