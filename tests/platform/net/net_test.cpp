#include <gtest/gtest.h>

#include <dirent.h>

#include "base/sync.hpp"
#include "base/thread.hpp"
#include "platform/net/addr.hpp"
#include "platform/net/pipe.hpp"
#include "platform/net/tcp.hpp"
#include "platform/net/udp.hpp"

using namespace platform::net;
using namespace base;

TEST(Addr, SplitHostPort) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    // When set, the split must fail with exactly this text, and host and port are not looked at.
    const char* err;
  } cases[] = {
      {"1.2.3.4:80", "1.2.3.4", "80", nullptr},
      {"[::1]:443", "::1", "443", nullptr},
      {"example.com:", "example.com", "", nullptr},
      {":9", "", "9", nullptr},
      {"1.2.3.4", nullptr, nullptr, "address 1.2.3.4: missing port in address"},
      {"::1:443", nullptr, nullptr, "address ::1:443: too many colons in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1:80", nullptr, nullptr, "address [::1:80: missing ']' in address"},
      {"a]:80", nullptr, nullptr, "address a]:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = splitHostPort(c.in);
    if (c.err) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().text(), c.err);
      EXPECT_EQ(r.error().kind(), ErrorKind::address);
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    }
  }
  // Joining restores the brackets that splitting removes; a host without colons gets none.
  EXPECT_EQ(joinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(joinHostPort("a.b", "80"), "a.b:80");
}

// Checks that parsing and printing give one standard form. The longest run of zero groups is
// shortened, and the first when two are equal: 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1. An
// IPv4 address mapped into IPv6 prints as plain IPv4, while leading zeros, zones and host names
// are refused.
TEST(Addr, IpTextForms) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"::1", "::1"},
      {"2001:0db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:0:0:0:2:1", "2001:db8::2:1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"::", "::"},
      {"fe80:0:0:1::", "fe80:0:0:1::"},
      {"01.2.3.4", nullptr},
      {"1.2.3", nullptr},
      {"256.1.1.1", nullptr},
      {"example.com", nullptr},
      {"", nullptr},
      {"fe80::1%eth0", nullptr},
  };
  for (const auto& c : cases) {
    auto ip = IpAddr::parse(c.in);
    if (!c.out) {
      EXPECT_FALSE(ip) << c.in;
      continue;
    }
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(ip->toString(), c.out) << c.in;
  }
  EXPECT_EQ(parsePort("70000").error().text(), "parsing \"70000\": value out of range");
  EXPECT_FALSE(parsePort(""));
  EXPECT_FALSE(parsePort("+1"));
}

namespace {
// The count includes the "." and ".." entries and the descriptor opendir itself uses. Those extras
// are the same on each call, so only the difference between two counts means anything.
int openFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

struct Pair {
  ListenerPtr ln;
  ConnPtr client, server;
};

// The dial finishes while the connection waits in the listener's queue, so no second thread is
// needed. The listener stays open in the pair for tests that use it.
Pair tcpPair() {
  Pair p;
  p.ln = listen("tcp", "127.0.0.1:0").value();
  p.client = dial("tcp", p.ln->addr().text).value();
  p.server = p.ln->accept().value();
  return p;
}
}  // namespace

TEST(Tcp, RoundTripAndAddresses) {
  Pair p = tcpPair();
  ASSERT_TRUE(p.client->write(asBytes("hello")));
  std::uint8_t buf[5];
  ASSERT_TRUE(readFull(*p.server, buf));
  EXPECT_EQ(asText(buf), "hello");
  // One end's remote address is the other end's local one.
  EXPECT_EQ(p.server->remoteAddr().text, p.client->localAddr().text);
  ASSERT_TRUE(p.client->close());
  auto r = p.server->read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isEof());
}

TEST(Tcp, TryReadNeverWaits) {
  Pair p = tcpPair();
  std::uint8_t buf[16];
  // Nothing to read yet is a success with 0 bytes, which differs from the end of the stream,
  // reported as an error.
  EXPECT_EQ(p.server->tryRead(buf).value(), 0u);
  ASSERT_TRUE(p.client->write(asBytes("ahead")));
  std::size_t got = 0;
  // Delivery takes a moment even on loopback, so the test polls for up to 5 s.
  for (auto until = base::Clock::now() + 5s; got == 0 && base::Clock::now() < until;) {
    got = p.server->tryRead(buf).value();
  }
  EXPECT_EQ(asText(ByteSpan(buf, got)), "ahead");
  ASSERT_TRUE(p.client->close());
  // Starts as a success so that the loop runs; it ends at the first error or when time is up.
  Result<std::size_t> r = 0;
  for (auto until = base::Clock::now() + 5s; r && base::Clock::now() < until;) r = p.server->tryRead(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isEof()) << r.error().text();
  ASSERT_TRUE(p.server->close());
  EXPECT_TRUE(p.server->tryRead(buf).error().is(ErrorKind::closed));
}

TEST(Tcp, CloseFromAnotherThreadWakesBlockedReaderAndAccept) {
  Pair p = tcpPair();
  std::optional<Error> readErr, acceptErr;
  Thread reader = spawn([&] {
    std::uint8_t b[16];
    auto r = p.server->read(b);
    if (!r) readErr = r.error();
  }).value();
  Thread acceptor = spawn([&] {
    auto r = p.ln->accept();
    if (!r) acceptErr = r.error();
  }).value();
  // Gives both threads time to block. If one is late, its call meets an already closed socket and
  // must report the same error.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(p.server->close());
  ASSERT_TRUE(p.ln->close());
  reader.join();
  acceptor.join();
  // Both are safe to read only after the joins above.
  ASSERT_TRUE(readErr && acceptErr);
  EXPECT_TRUE(readErr->is(ErrorKind::closed)) << readErr->text();
  EXPECT_TRUE(acceptErr->is(ErrorKind::closed)) << acceptErr->text();
  EXPECT_FALSE(p.server->close());
}

TEST(Tcp, DeadlinesExpireAndMovingThemWakesTheReader) {
  Pair p = tcpPair();
  std::uint8_t b[4];
  ASSERT_TRUE(p.server->setReadDeadline(deadlineIn(20ms)));
  auto r = p.server->read(b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isTimeout());
  EXPECT_NE(r.error().text().find("i/o timeout"), std::string::npos);

  // A reader blocked with no deadline returns once a deadline in the past is set.
  ASSERT_TRUE(p.server->setReadDeadline(kNoDeadline));
  std::optional<Error> err;
  Thread t = spawn([&] {
    auto rr = p.server->read(b);
    if (!rr) err = rr.error();
  }).value();
  std::this_thread::sleep_for(20ms);
  // The current time counts as passed, so the waiting read must end now.
  ASSERT_TRUE(p.server->setReadDeadline(Clock::now()));
  t.join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->isTimeout());

  // Clearing the deadline lets reads work again.
  ASSERT_TRUE(p.server->setReadDeadline(kNoDeadline));
  ASSERT_TRUE(p.client->write(asBytes("ok")));
  EXPECT_TRUE(p.server->read(b));
}

// A passed deadline fails the call even when it could proceed at once: data is waiting to be
// read and the send buffer has room.
TEST(Tcp, PassedDeadlineFailsEvenWhenReady) {
  Pair p = tcpPair();
  ASSERT_TRUE(p.client->write(asBytes("waiting")));
  std::uint8_t b[7];
  // Waiting for one byte proves the message has arrived, so the failure below cannot be blamed on
  // missing data. Six of the seven bytes remain for the last check.
  ASSERT_TRUE(readFull(*p.server, std::span(b).first(1)));
  ASSERT_TRUE(p.server->setDeadline(Clock::now() - 1ms));
  auto r = p.server->read(b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isTimeout()) << r.error().text();
  auto w = p.server->write(asBytes("x"));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().isTimeout()) << w.error().text();
  ASSERT_TRUE(p.server->setDeadline(kNoDeadline));
  // The failed read took nothing from the stream.
  EXPECT_EQ(p.server->read(b).value(), 6u);
}

TEST(Tcp, RefusedDialCarriesErrnoAndLeaksNothing) {
  // Taken before any socket exists; the last line compares against it.
  int before = openFds();
  auto ln = listen("tcp", "127.0.0.1:0").value();
  std::string at = ln->addr().text;
  // Closing the listener leaves a port that nobody listens on, so the dial is refused at once.
  ASSERT_TRUE(ln->close());
  auto c = dial("tcp", at);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), ErrorKind::net_op);
  EXPECT_EQ(c.error().op(), "dial");
  EXPECT_EQ(c.error().errnum(), ECONNREFUSED);
  // The outer error names the operation and carries the errno; the system call's own message is in
  // its cause.
  EXPECT_EQ(c.error().cause()->text(), "connect: connection refused");
  EXPECT_EQ(dial("udpx", at).error().kind(), ErrorKind::unknown_network);
  { Pair p = tcpPair(); }
  EXPECT_EQ(openFds(), before);
}

TEST(Pipe, BuffersThenEofAndHonoursDeadlines) {
  auto [a, b] = pipe(4);
  // Ten bytes through a pipe of four: the writer has to wait for the reader, hence the thread. Its
  // close comes after the write, so the reader must get all ten bytes before the end.
  Thread w = spawn([a = a] { ASSERT_TRUE(a->write(asBytes("0123456789"))); (void)a->close(); }).value();
  Bytes got;
  std::uint8_t buf[3];
  for (;;) {
    auto r = b->read(buf);
    if (!r) {
      EXPECT_TRUE(r.error().isEof());
      break;
    }
    got.insert(got.end(), buf, buf + *r);
  }
  w.join();
  EXPECT_EQ(asText(got), "0123456789");
  // The other end is closed, so nobody could read this.
  EXPECT_FALSE(b->write(asBytes("x")));

  auto [c, d] = pipe();
  ASSERT_TRUE(d->setReadDeadline(deadlineIn(10ms)));
  EXPECT_TRUE(d->read(buf).error().isTimeout());
}

TEST(Udp, DatagramsKeepBoundariesAndSenders) {
  auto a = listenPacket("udp", "127.0.0.1:0").value();
  auto b = listenPacket("udp4", "127.0.0.1:0").value();
  EXPECT_EQ(a->localAddr().network, "udp");
  ASSERT_EQ(a->writeTo(asBytes("first"), b->localAddr()).value(), 5u);
  // An empty datagram is a real message and must arrive as its own read of 0 bytes, not as an end
  // of stream.
  ASSERT_EQ(a->writeTo(asBytes(""), b->localAddr()).value(), 0u);
  ASSERT_EQ(a->writeTo(asBytes("a longer datagram"), b->localAddr()).value(), 17u);
  std::uint8_t buf[8];
  Addr from;
  ASSERT_TRUE(b->setReadDeadline(deadlineIn(30s)));
  // The sender's address is filled in through the pointer; passing null, as in the next read,
  // leaves it out.
  EXPECT_EQ(b->readFrom(buf, &from).value(), 5u);
  EXPECT_EQ(asText(std::span(buf).first(5)), "first");
  EXPECT_EQ(from.text, a->localAddr().text);
  EXPECT_EQ(b->readFrom(buf, nullptr).value(), 0u);
  // A datagram longer than the buffer is cut, and the rest of it is gone.
  EXPECT_EQ(b->readFrom(buf, &from).value(), 8u);
  EXPECT_EQ(asText(buf), "a longer");
  ASSERT_TRUE(b->setReadDeadline(deadlineIn(20ms)));
  EXPECT_TRUE(b->readFrom(buf, &from).error().isTimeout());

  // Dual-stack socket answers an IPv4 sender.
  auto any = listenPacket("udp", ":0").value();
  // The socket is bound to all addresses on a port the system picked, so only the port is taken
  // and joined to the loopback address.
  auto port = parseTcpAddr(any->localAddr().text).value().port;
  Addr to{"udp", "127.0.0.1:" + std::to_string(port)};
  ASSERT_TRUE(b->writeTo(asBytes("hi"), to));
  ASSERT_TRUE(any->setReadDeadline(deadlineIn(30s)));
  ASSERT_EQ(any->readFrom(buf, &from).value(), 2u);
  // The IPv4 sender appears in plain IPv4 form, not as a mapped IPv6 address, and can be used as
  // it is for the reply.
  EXPECT_EQ(from.text, b->localAddr().text);
  ASSERT_TRUE(any->writeTo(asBytes("back"), from));
  ASSERT_TRUE(b->setReadDeadline(deadlineIn(30s)));
  EXPECT_EQ(b->readFrom(buf, nullptr).value(), 4u);
}

TEST(Udp, BatchesKeepOrderBoundariesAndSendersAndWaitOnlyForTheFirst) {
  auto a = listenPacket("udp", "127.0.0.1:0").value();
  auto b = listenPacket("udp", "127.0.0.1:0").value();
  // More than one system call's worth, of lengths that differ, one empty and one too long.
  std::vector<Bytes> sent;
  for (int i = 0; i < 150; ++i) sent.emplace_back(static_cast<std::size_t>(i % 7 == 3 ? 0 : i), i);
  sent.emplace_back(100, 0xEE);
  std::vector<ByteSpan> pkts(sent.begin(), sent.end());
  ASSERT_TRUE(a->writeBatch(pkts, b->localAddr()));
  EXPECT_FALSE(a->writeBatch(pkts, Addr{"udp", "[::1]:80"}));  // IPv4-only socket

  constexpr std::size_t kSize = 64;
  std::vector<Bytes> store(40, Bytes(kSize));
  std::vector<MutByteSpan> bufs(store.begin(), store.end());
  std::vector<std::size_t> lens(bufs.size());
  std::vector<Addr> froms(bufs.size());
  std::size_t next = 0;
  ASSERT_TRUE(b->setReadDeadline(deadlineIn(30s)));
  while (next < sent.size()) {
    auto n = b->readBatch(bufs, lens, froms);
    ASSERT_TRUE(n) << n.error().text();
    ASSERT_GE(*n, 1u);
    ASSERT_LE(*n, bufs.size());
    for (std::size_t i = 0; i < *n; ++i, ++next) {
      std::size_t want = std::min(sent[next].size(), kSize);
      ASSERT_EQ(lens[i], want) << "datagram " << next;
      EXPECT_TRUE(std::equal(sent[next].begin(), sent[next].begin() + want, bufs[i].begin()));
      EXPECT_EQ(froms[i].text, a->localAddr().text);
    }
  }
  // Without senders' addresses; and nothing waiting: the deadline, not a short batch.
  ASSERT_TRUE(a->writeBatch(std::span(pkts).first(3), b->localAddr()));
  std::size_t got = 0;
  while (got < 3) got += b->readBatch(bufs, lens, {}).value();
  EXPECT_EQ(got, 3u);
  ASSERT_TRUE(b->setReadDeadline(deadlineIn(20ms)));
  EXPECT_TRUE(b->readBatch(bufs, lens, froms).error().isTimeout());
  ASSERT_TRUE(b->close());
  EXPECT_TRUE(b->readBatch(bufs, lens, froms).error().is(ErrorKind::closed));
}

TEST(Udp, ErrorsAndCloseWakingAReader) {
  EXPECT_EQ(listenPacket("udpx", ":0").error().kind(), ErrorKind::unknown_network);
  // Host names are not looked up here, not even localhost; the write to example.com below fails
  // likewise.
  EXPECT_FALSE(listenPacket("udp", "localhost:0"));
  auto a = listenPacket("udp", "127.0.0.1:0").value();
  auto bad = a->writeTo(asBytes("x"), Addr{"udp", "example.com:80"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().op(), "write");
  EXPECT_FALSE(a->writeTo(asBytes("x"), Addr{"udp", "[::1]:80"}));  // IPv4-only socket

  std::optional<Error> err;
  Event entered;
  Thread reader = spawn([&] {
    std::uint8_t b[4];
    entered.set();
    auto r = a->readFrom(b, nullptr);
    if (!r) err = r.error();
  }).value();
  // The reader may not be inside readFrom yet; a close that comes first must give the same closed
  // error.
  ASSERT_TRUE(entered.waitFor(30s));
  ASSERT_TRUE(a->close());
  reader.join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->is(ErrorKind::closed)) << err->text();
  EXPECT_FALSE(a->close());
  std::uint8_t b[1];
  EXPECT_TRUE(a->readFrom(b, nullptr).error().is(ErrorKind::closed));
}
