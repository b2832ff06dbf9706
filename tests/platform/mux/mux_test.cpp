// The multiplexer against a raw peer of the test's own over an in-memory pipe, so every
// frame is seen byte for byte, and session against session for flow control.

#include "platform/mux/mux.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "base/thread.hpp"
#include "platform/net/pipe.hpp"
#include "tests/platform/mux/kcp_link.hpp"

namespace platform::mux {
namespace {

using namespace std::chrono_literals;
using base::Bytes;
using base::ByteSpan;

struct Frame {
  FrameHeader h;
  Bytes body;
};

// The far end of the pipe, spoken by hand.
struct RawPeer {
  // The other end of the session's pipe, which the fixture sets once the session exists.
  net::ConnPtr conn;
  // Reads exactly one frame: the fixed-size header first, then as many body bytes as it declares.
  // The deadline is set afresh on each call, so a quiet session gives a failed result after `wait`
  // instead of a hang. Tests pass a short wait to show that nothing more was sent.
  base::Result<Frame> next(base::Duration wait = 5s) {
    (void)conn->setReadDeadline(base::deadlineIn(wait));
    std::uint8_t hdr[kHeaderSize];
    TRY(net::readFull(*conn, hdr));
    Frame f{decodeHeader(hdr), Bytes(decodeHeader(hdr).length)};
    TRY(net::readFull(*conn, f.body));
    Bytes raw(hdr, hdr + kHeaderSize);
    return f;
  }
  // Rebuilds the frame's bytes from its decoded parts, so a test can compare the whole frame with
  // a literal. A failed read is recorded and yields an empty vector, which then fails the caller's
  // comparison as well.
  Bytes nextRaw() {
    auto f = next();
    EXPECT_TRUE(f);
    if (!f) return {};
    Bytes out = encodeFrame(f->h.cmd, f->h.sid, f->body);
    // encodeFrame is not told the received version, so that byte is put back here; otherwise a
    // wrong version from the session would go unnoticed.
    out[0] = f->h.version;
    return out;
  }
  // The assertion returns from this helper only; the calling test runs on after a failed write.
  void send(std::uint8_t cmd, std::uint32_t sid, ByteSpan body = {}) {
    ASSERT_TRUE(conn->write(encodeFrame(cmd, sid, body)));
  }
  // `consumed` is a running total for the stream, not an increment: a peer that has taken 262144
  // bytes and then 1048576 more reports 1310720.
  void upd(std::uint32_t sid, std::uint32_t consumed, std::uint32_t window) {
    Bytes b;
    base::ByteWriter(b).u32le(consumed).u32le(window);
    send(kCmdUpd, sid, b);
  }
};

struct Fixture {
  // Time moves only when a test advances it. It is declared before the session, which is given its
  // address, so it is destroyed after it.
  sched::ManualScheduler clock;
  SessionPtr sess;
  RawPeer peer;
  // `client` picks the side under test and so the parity of its stream ids. `pipeCap` limits the
  // bytes waiting in the pipe; tests that send a lot without reading on the same thread need it
  // large enough to hold them.
  explicit Fixture(bool client = true, std::size_t pipeCap = 1 << 20) {
    auto [a, b] = net::pipe(pipeCap);
    Config cfg;
    cfg.scheduler = &clock;
    sess = (client ? Session::client(a, cfg) : Session::server(a, cfg)).value();
    peer.conn = b;
  }
  ~Fixture() { (void)sess->close(); }
};

// Takes ints so that numbers and character literals can share one list; each value is narrowed to
// a byte.
Bytes hex(std::initializer_list<int> v) { return Bytes(v.begin(), v.end()); }

// Walks one client session through its commands, comparing raw bytes. The header is version,
// command, 16-bit length and 32-bit stream id, both little-endian: {2, 2, 2, 0, 3, 0, 0, 0} is
// version 2, PSH, two body bytes, stream 3.
TEST(MuxWire, EveryCommandMatchesTheFrameTable) {
  Fixture f;
  auto st = f.sess->openStream();
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)->id(), 3u);
  EXPECT_EQ(f.peer.nextRaw(), hex({2, 0, 0, 0, 3, 0, 0, 0}));  // SYN 3
  ASSERT_TRUE((*st)->write(base::asBytes("hi")));
  EXPECT_EQ(f.peer.nextRaw(), hex({2, 2, 2, 0, 3, 0, 0, 0, 'h', 'i'}));  // PSH
  f.peer.send(kCmdPsh, 3, base::asBytes("hello"));
  Bytes buf(16);
  auto n = (*st)->read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 5u);
  // UPD after the first read: 5 consumed, window 1048576.
  EXPECT_EQ(f.peer.nextRaw(), hex({2, 4, 8, 0, 3, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0x10, 0}));
  // The keep-alive runs on the manual clock, so no NOP could appear among the frames above.
  f.clock.advance(10s);
  EXPECT_EQ(f.peer.nextRaw(), hex({2, 3, 0, 0, 0, 0, 0, 0}));  // NOP, stream 0
  auto st2 = f.sess->openStream();
  ASSERT_TRUE(st2);
  // Ids go up by two, which keeps a client on odd numbers and a server on even ones.
  EXPECT_EQ((*st2)->id(), 5u);
  EXPECT_EQ(f.peer.nextRaw(), hex({2, 0, 0, 0, 5, 0, 0, 0}));
  ASSERT_TRUE((*st)->close());
  EXPECT_EQ(f.peer.nextRaw(), hex({2, 1, 0, 0, 3, 0, 0, 0}));  // FIN 3
  // A second close reports failure.
  EXPECT_FALSE((*st)->close());
}

// The raw peer plays the client here, so it opens an odd stream while the session hands out even
// ids.
TEST(MuxWire, ServerStreamIdsAreEvenAndPeerStreamsAreAccepted) {
  Fixture f(false);
  auto st = f.sess->openStream();
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)->id(), 2u);
  f.peer.send(kCmdSyn, 3);
  auto acc = f.sess->acceptStream(base::deadlineIn(5s));
  ASSERT_TRUE(acc);
  EXPECT_EQ((*acc)->id(), 3u);
  f.peer.send(kCmdPsh, 3, base::asBytes("abc"));
  f.peer.send(kCmdFin, 3);
  Bytes buf(8);
  auto n = (*acc)->read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  auto eof = (*acc)->read(buf);  // FIN after the data
  ASSERT_FALSE(eof);
  EXPECT_TRUE(eof.error().isEof());
  // The peer's FIN ends writing too, although this side has not closed the stream.
  EXPECT_FALSE((*acc)->write(base::asBytes("x")));
}

// The 70000 bytes stay below the initial window of 262144 and fit the 1 MiB pipe, so the write
// returns before anyone reads. They split as 2 * 32768 + 4464.
TEST(MuxWire, WritesSplitIntoFramesOfAtMost32768Bytes) {
  Fixture f;
  auto st = *f.sess->openStream();
  (void)f.peer.next();
  Bytes data(70000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(st->write(data));
  Bytes got;
  std::vector<std::size_t> lens;
  while (got.size() < data.size()) {
    auto fr = f.peer.next();
    ASSERT_TRUE(fr);
    ASSERT_EQ(fr->h.cmd, kCmdPsh);
    lens.push_back(fr->h.length);
    got.insert(got.end(), fr->body.begin(), fr->body.end());
  }
  EXPECT_EQ(lens, (std::vector<std::size_t>{32768, 32768, 4464}));
  EXPECT_EQ(got, data);
}

TEST(MuxFlow, SenderStopsAtThePeersWindowUntilAnUpdateArrives) {
  // The pipe can hold all 4 MiB the writer sends, so only the stream window can stop it.
  Fixture f(true, 8 << 20);
  auto st = *f.sess->openStream();
  (void)f.peer.next();
  std::atomic<std::size_t> written{0};
  base::Event finished;
  // The write blocks once the window is used up, so it needs its own thread while the test plays
  // the peer.
  auto w = base::spawn([&] {
             Bytes chunk(1 << 20);
             (void)st->setWriteDeadline(base::deadlineIn(20s));
             for (int i = 0; i < 4; ++i) {
               if (!st->write(chunk)) break;
               written += chunk.size();
             }
             finished.set();
           }).value();
  // Counts PSH body bytes and stops at `want` or at the first failed read. A frame running past
  // the limit would make the count too large, so the equality checks also show that frames end
  // exactly at the window.
  auto drain = [&](std::size_t want) {
    std::size_t got = 0;
    while (got < want) {
      auto fr = f.peer.next();
      if (!fr) break;
      if (fr->h.cmd == kCmdPsh) got += fr->body.size();
    }
    return got;
  };
  // A new stream may have 262144 bytes in flight before the peer's first UPD.
  EXPECT_EQ(drain(262144), 262144u);
  EXPECT_FALSE(f.peer.next(100ms));  // and nothing more
  // Everything sent so far is reported as consumed, so the whole new window of 1048576 bytes is
  // open.
  f.peer.upd(3, 262144, 1048576);
  EXPECT_EQ(drain(1048576), 1048576u);
  EXPECT_FALSE(f.peer.next(100ms));
  // 1310720 is 262144 + 1048576. The 2883584 bytes left of the 4 MiB fit in the 3 MiB window, so
  // the writer can finish.
  f.peer.upd(3, 1310720, 3 << 20);
  EXPECT_EQ(drain((4 << 20) - 1310720), (4u << 20) - 1310720);
  EXPECT_TRUE(finished.waitFor(10s));
  w.join();
  // Read after the join, when the writer can no longer change it.
  EXPECT_EQ(written.load(), 4u << 20);
}

TEST(MuxFlow, ReaderAnnouncesConsumptionEveryHalfWindow) {
  Fixture f(true, 4 << 20);
  auto st = *f.sess->openStream();
  (void)f.peer.next();
  Bytes chunk(32768, 'z');
  // The peer sends without waiting for updates; the 4 MiB pipe has room for all of it before the
  // first read.
  for (int i = 0; i < 48; ++i) f.peer.send(kCmdPsh, 3, chunk);  // 1.5 MiB
  Bytes buf(32768);
  std::size_t total = 0;
  std::vector<std::uint32_t> consumed;
  while (total < 48 * chunk.size()) {
    auto n = st->read(buf);
    ASSERT_TRUE(n);
    total += *n;
  }
  // Collects updates until 200 ms pass without a frame. The manual clock stands still, so no NOP
  // can break the check that each frame is an UPD.
  for (;;) {
    auto fr = f.peer.next(200ms);
    if (!fr) break;
    ASSERT_EQ(fr->h.cmd, kCmdUpd);
    base::ByteReader r(fr->body);
    std::uint32_t c, w;
    ASSERT_TRUE(r.u32le(c) && r.u32le(w));
    EXPECT_EQ(w, 1048576u);
    consumed.push_back(c);
  }
  // The first read, then each further 512 KiB; the last 480 KiB are not announced.
  EXPECT_EQ(consumed, (std::vector<std::uint32_t>{32768, 32768 + 524288, 32768 + 2 * 524288}));
}

TEST(MuxFlow, SessionStopsReadingOnce4MiBWaitForTheApplication) {
  Fixture f(false, 64 * 1024);
  // Opens eight streams, ids 1 to 15, so that the limit reached below is the session's and not one
  // stream's.
  for (std::uint32_t sid = 1; sid <= 15; sid += 2) f.peer.send(kCmdSyn, sid);
  // The peer ignores every window; the session's budget still holds it back.
  std::size_t pushed = 0;
  Bytes chunk(32768, 'q');
  (void)f.peer.conn->setWriteDeadline(base::deadlineIn(1s));
  // 400 frames make 12.5 MiB, well past the budget, so the loop is expected to end by a write
  // missing its one-second deadline. The ids cycle through 1, 3, ... 15.
  for (int i = 0; i < 400; ++i) {
    if (!f.peer.conn->write(encodeFrame(kCmdPsh, 1 + 2 * (i % 8), chunk))) break;
    pushed += chunk.size();
  }
  EXPECT_GE(pushed, 4u << 20);
  // Beyond the 4 MiB budget, the bound allows for a full 64 KiB pipe and two more frames.
  EXPECT_LE(pushed, (4u << 20) + 64 * 1024 + 2 * 32768);
  // Reading one stream frees the budget and the rest flows again.
  auto st = f.sess->acceptStream(base::deadlineIn(1s));
  ASSERT_TRUE(st);
  Bytes buf(1 << 20);
  ASSERT_TRUE((*st)->read(buf));
  (void)f.peer.conn->setWriteDeadline(base::deadlineIn(5s));
  EXPECT_TRUE(f.peer.conn->write(encodeFrame(kCmdPsh, 1, chunk)));
}

// On a loop the session's reader is a coroutine: held at its budget, it must be woken by the
// application's reads, or the rest never comes in.
TEST(MuxFlow, ASessionOnALoopResumesReadingAsItsBudgetFrees) {
  auto& loop = exec::Executor::get().loop(0);
  auto [ka, kb] = loopkcp::kcpPair(loop, exec::Executor::get().loop(1));
  Config cfg;
  cfg.maxReceiveBuffer = 64 * 1024;
  auto sess = Session::server(ka, kcp::asyncConn(ka, loop), cfg).value();
  RawPeer peer{kb};
  peer.send(kCmdSyn, 1);
  constexpr std::size_t kTotal = 1u << 20, kFrame = 16384;
  // The peer ignores the windows: only the budget holds the session back.
  Bytes chunk(kFrame);
  for (std::size_t off = 0; off < kTotal; off += kFrame) {
    for (std::size_t j = 0; j < kFrame; ++j) chunk[j] = static_cast<std::uint8_t>((off + j) % 251);
    peer.send(kCmdPsh, 1, chunk);
  }
  auto st = sess->acceptStream(base::deadlineIn(5s));
  ASSERT_TRUE(st);
  ASSERT_TRUE((*st)->setReadDeadline(base::deadlineIn(20s)));
  Bytes buf(4096);
  std::size_t got = 0;
  while (got < kTotal) {
    auto n = (*st)->read(buf);
    ASSERT_TRUE(n) << "after " << got << " bytes";
    for (std::size_t j = 0; j < *n; ++j) ASSERT_EQ(buf[j], (got + j) % 251);
    got += *n;
  }
  EXPECT_TRUE(sess->close());
  EXPECT_TRUE(ka->closed());
}

TEST(MuxFlow, SessionToSessionSlowReaderHoldsTheWriterToTheWindow) {
  auto [a, b] = net::pipe(256 * 1024);
  auto cli = Session::client(a).value();
  auto srv = Session::server(b).value();
  auto cs = *cli->openStream();
  auto ss = *srv->acceptStream(base::deadlineIn(5s));
  constexpr std::size_t kTotal = 8u << 20, kChunk = 65536;
  // Each byte depends on its offset in the whole transfer. The period 251 does not divide the
  // chunk size, so a lost or repeated chunk shifts the pattern and is caught by the reader.
  auto fill = [](Bytes& chunk, std::size_t off) {
    for (std::size_t j = 0; j < chunk.size(); ++j)
      chunk[j] = static_cast<std::uint8_t>((off + j) % 251);
  };
  // Nobody reads: the writer gets no further than the initial window, however long it tries.
  std::size_t written = 0;
  Bytes chunk(kChunk);
  ASSERT_TRUE(cs->setWriteDeadline(base::deadlineIn(300ms)));
  for (; written < kTotal; written += kChunk) {
    fill(chunk, written);
    if (!cs->write(chunk)) break;
  }
  // Only whole accepted chunks are counted, and four chunks of 65536 fill the window exactly.
  EXPECT_LE(written, 262144u);
  ASSERT_TRUE(cs->setWriteDeadline(base::kNoDeadline));
  // Resumes at the chunk that timed out. Had that write left part of its data in the stream, the
  // reader's byte check would fail.
  auto w = base::spawn([&, from = written] {
             Bytes c(kChunk);
             for (std::size_t off = from; off < kTotal; off += kChunk) {
               fill(c, off);
               if (!cs->write(c)) return;
             }
           }).value();
  Bytes buf(65536);
  std::size_t got = 0;
  while (got < kTotal) {
    auto n = ss->read(buf);
    ASSERT_TRUE(n);
    for (std::size_t j = 0; j < *n; ++j) ASSERT_EQ(buf[j], (got + j) % 251);
    got += *n;
  }
  w.join();
  EXPECT_TRUE(cli->close());
  EXPECT_TRUE(srv->closedEvent().waitFor(5s));  // the pipe's end reaches the server
}

TEST(MuxKeepAlive, SilentPeerIsDroppedAfter600sButATalkingOneIsKept) {
  {
    Fixture f;
    auto st = *f.sess->openStream();
    Bytes one(1);
    // Sixty rounds of 10 s reach 600 s with a peer frame in each.
    for (int i = 0; i < 60; ++i) {
      // Reading the byte proves the session has taken the peer's frame in.
      f.peer.send(kCmdPsh, 3, base::asBytes("x"));
      ASSERT_TRUE(st->read(one));
      f.clock.advance(10s);
      // Skips the SYN and any updates until this round's NOP, so the session has handled the time
      // step before the next one.
      for (;;) {
        auto fr = f.peer.next();
        ASSERT_TRUE(fr);
        if (fr->h.cmd == kCmdNop) break;
      }
    }
    EXPECT_FALSE(f.sess->isClosed());  // the check at 600 s saw frames
  }
  {
    // This peer sends nothing: the session is open at 599 s and closed one second later.
    Fixture f;
    f.clock.advance(599s);
    EXPECT_FALSE(f.sess->isClosed());
    f.clock.advance(1s);
    EXPECT_TRUE(f.sess->isClosed());
    ASSERT_TRUE(f.sess->closeReason());
    EXPECT_TRUE(f.sess->closeReason()->isTimeout());
  }
}

struct BadFrame {
  const char* name;
  Bytes bytes;
};

// Each case gets a new session, since one bad frame ends it. The short UPD carries 4 body bytes
// where an update has 8.
TEST(MuxInput, BadVersionsAndCommandsAreInvalidProtocol) {
  std::vector<BadFrame> cases = {
      {"version 1", hex({1, 3, 0, 0, 0, 0, 0, 0})},
      {"version 0", hex({0, 2, 1, 0, 3, 0, 0, 0, 'x'})},
      {"command 5", hex({2, 5, 0, 0, 3, 0, 0, 0})},
      {"command 255", hex({2, 255, 0, 0, 0, 0, 0, 0})},
      {"short UPD", hex({2, 4, 4, 0, 3, 0, 0, 0, 1, 2, 3, 4})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto st = *f.sess->openStream();
    ASSERT_TRUE(f.peer.conn->write(c.bytes));
    // The close happens in response to input, not to a call made here, so the test waits for it
    // before asking the reason.
    ASSERT_TRUE(f.sess->closedEvent().waitFor(5s));
    EXPECT_EQ(f.sess->closeReason()->text(), "invalid protocol");
    Bytes buf(4);
    EXPECT_FALSE(st->read(buf));
    EXPECT_FALSE(st->write(buf));
  }
}

// A client has nobody to accept streams its peer opens: they must hold neither a place nor
// any of the session's 4 MiB, or a peer could stop the client's own stream for good.
TEST(MuxInput, FramesForUnknownStreamsAndPeerOpenedStreamsOnAClientHoldNothing) {
  Fixture f(true, 8 << 20);
  auto st = *f.sess->openStream();
  (void)f.peer.next();
  f.peer.send(kCmdPsh, 99, Bytes(1000, 'x'));  // unknown stream: body skipped
  f.peer.upd(77, 5, 5);
  f.peer.send(kCmdFin, 55);
  f.peer.send(kCmdNop, 0, base::asBytes("pad"));  // a body on a NOP is skipped too
  for (std::uint32_t sid = 2; sid < 2 + 2 * 5000; sid += 2) f.peer.send(kCmdSyn, sid);
  Bytes chunk(32768, 'f');
  for (int i = 0; i < 160; ++i) f.peer.send(kCmdPsh, 2 + 2 * (i % 8), chunk);  // 5 MiB
  f.peer.send(kCmdPsh, 3, base::asBytes("still here"));
  Bytes buf(32);
  ASSERT_TRUE(st->setReadDeadline(base::deadlineIn(5s)));
  auto n = st->read(buf);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(base::asText(ByteSpan(buf.data(), *n)), "still here");
  EXPECT_EQ(f.sess->numStreams(), 1u);
  EXPECT_FALSE(f.sess->acceptStream(base::deadlineIn(10ms)));
  EXPECT_FALSE(f.sess->isClosed());
}

// A flood of SYNs nobody accepts fills the backlog to its ceiling; only once accepting has
// brought it down to half are new streams taken again.
TEST(MuxInput, UnacceptedStreamsStopAtTheCeilingAndResumeAtTheLowMark) {
  Fixture f(false, 8 << 20);
  Config cfg;
  const std::uint32_t high = static_cast<std::uint32_t>(cfg.acceptBacklog);
  auto own = *f.sess->openStream();
  (void)f.peer.next();
  std::uint32_t sid = 1;
  auto flood = [&](std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i, sid += 2) f.peer.send(kCmdSyn, sid);
    // Data on our own stream after the flood tells when the flood has been read.
    f.peer.send(kCmdPsh, own->id(), base::asBytes("."));
    Bytes b(1);
    ASSERT_TRUE(own->setReadDeadline(base::deadlineIn(5s)));
    ASSERT_TRUE(own->read(b));
  };
  auto accept = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(f.sess->acceptStream(base::deadlineIn(5s)));
  };
  auto accepted = 0u;
  auto waiting = [&] { return f.sess->numStreams() - 1 - accepted; };
  flood(3 * high);
  EXPECT_EQ(waiting(), high);
  accept(high / 4);
  accepted += high / 4;
  flood(high);
  EXPECT_EQ(waiting(), high - high / 4) << "taken again above the low mark";
  std::size_t down = waiting() - high / 2;
  accept(down);
  accepted += static_cast<unsigned>(down);
  flood(high / 4);
  EXPECT_EQ(waiting(), high / 2 + high / 4);
  EXPECT_FALSE(f.sess->isClosed());
}

TEST(MuxFlow, AWriteTheConnectionCannotTakeEndsAtItsDeadline) {
  Fixture f(true, 1024);  // the peer reads nothing: the pipe fills at once
  auto st = *f.sess->openStream();
  ASSERT_TRUE(st->setWriteDeadline(base::deadlineIn(200ms)));
  base::Event done;
  std::optional<base::Status> result;
  auto w = base::spawn([&] {
             result = st->write(Bytes(64 * 1024, 'w'));
             done.set();
           }).value();
  bool ended = done.waitFor(10s);
  if (!ended) (void)f.sess->close();
  w.join();
  ASSERT_TRUE(ended) << "the write ignored its deadline";
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().isTimeout()) << result->error().text();
}

TEST(MuxSession, CloseEndsStreamsAndTheConnection) {
  Fixture f;
  auto st = *f.sess->openStream();
  base::Event done;
  // The read may start before or after the close; it has to fail in both cases.
  auto t = base::spawn([&] {
             Bytes buf(4);
             EXPECT_FALSE(st->read(buf));
             done.set();
           }).value();
  EXPECT_TRUE(f.sess->close());
  EXPECT_TRUE(done.waitFor(5s));
  t.join();
  EXPECT_FALSE(f.sess->close());
  EXPECT_FALSE(f.sess->openStream());
  Bytes b(1);
  (void)f.peer.conn->setReadDeadline(base::deadlineIn(5s));
  // The peer sees the SYN, then the end of the connection.
  (void)f.peer.next();
  EXPECT_FALSE(f.peer.next());
}

// The end of our direction travels as FIN while the peer's bytes keep arriving.
TEST(MuxSession, CloseWriteSendsFinAndKeepsReading) {
  Fixture f;
  auto st = *f.sess->openStream();
  ASSERT_TRUE(st->write(base::asBytes("ab")));
  ASSERT_TRUE(st->closeWrite());
  EXPECT_FALSE(st->write(base::asBytes("c")));
  auto syn = f.peer.next();
  ASSERT_TRUE(syn);
  EXPECT_EQ(syn->h.cmd, kCmdSyn);
  auto psh = f.peer.next();
  ASSERT_TRUE(psh);
  EXPECT_EQ(psh->h.cmd, kCmdPsh);
  auto fin = f.peer.next();
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->h.cmd, kCmdFin);
  EXPECT_EQ(fin->h.sid, st->id());
  f.peer.send(kCmdPsh, st->id(), base::asBytes("late"));
  f.peer.send(kCmdFin, st->id());
  Bytes buf(16);
  (void)st->setReadDeadline(base::deadlineIn(5s));
  auto n = st->read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(*n)), "late");
  EXPECT_TRUE(st->read(buf).error().isEof());
  // Closing afterwards sends no second FIN.
  EXPECT_TRUE(st->close());
  auto upd = f.peer.next(200ms);
  while (upd && upd->h.cmd == kCmdUpd) upd = f.peer.next(200ms);
  // Passes when no frame is left, or when the next one is something other than a FIN.
  EXPECT_FALSE(upd && upd->h.cmd == kCmdFin);
}

}  // namespace
}  // namespace platform::mux
