#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>

#include "base/sync.hpp"
#include "platform/exec/conn.hpp"
#include "platform/exec/exec.hpp"
#include "platform/exec/relay.hpp"
#include "platform/net/tcp.hpp"
#include "tests/support/conn_conformance.hpp"

namespace {

using namespace std::chrono_literals;

base::MutByteSpan mutBytes(std::string& s) {
  return {reinterpret_cast<std::uint8_t*>(s.data()), s.size()};
}
using platform::exec::AsyncConnPtr;
using platform::exec::Executor;
using platform::exec::Loop;
using platform::exec::Task;

constexpr auto kLimit = 20s;

// Runs a coroutine on a loop of the process's executor and waits for its result here.
template <class T>
T runOn(Loop& loop, Task<T> task) {
  base::Event done;
  std::optional<T> out;
  asio::co_spawn(loop.context(), std::move(task), [&](std::exception_ptr, T r) {
    out.emplace(std::move(r));
    done.set();
  });
  EXPECT_TRUE(done.waitFor(kLimit));
  return std::move(*out);
}

// Sets a flag from its destructor, to see where and when a callback is destroyed.
struct Sentinel {
  std::shared_ptr<std::atomic<int>> destroyedOn;  // 1: on the loop, 2: elsewhere
  Loop* loop;
  ~Sentinel() {
    if (destroyedOn) destroyedOn->store(loop->inLoop() ? 1 : 2);
  }
  Sentinel(std::shared_ptr<std::atomic<int>> d, Loop* l) : destroyedOn(std::move(d)), loop(l) {}
  Sentinel(Sentinel&& o) noexcept : destroyedOn(std::move(o.destroyedOn)), loop(o.loop) {}
};

TEST(Loop, TimersRunOnTheLoopInDeadlineOrderAndPeriodicOnesRepeat) {
  Loop loop;
  std::mutex mu;
  std::vector<int> order;
  base::Event done;
  auto now = base::Clock::now();
  for (int i : {3, 1, 2}) {
    loop.at(now + i * 10ms, [&, i] {
      EXPECT_TRUE(loop.inLoop());
      std::lock_guard lk(mu);
      order.push_back(i);
      if (order.size() == 3) done.set();
    });
  }
  ASSERT_TRUE(done.waitFor(kLimit));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

  std::atomic<int> ticks{0};
  base::Event three;
  auto id = loop.every(1ms, [&] {
    if (++ticks == 3) three.set();
  });
  ASSERT_TRUE(three.waitFor(kLimit));
  loop.cancel(id);
  base::Event drained;
  loop.post([&] { drained.set(); });
  ASSERT_TRUE(drained.waitFor(kLimit));
  const int after = ticks.load();
  std::this_thread::sleep_for(20ms);  // a canceled periodic timer must stay quiet
  EXPECT_EQ(ticks.load(), after);
  EXPECT_EQ(loop.timers(), 0u);
}

TEST(Loop, CancelNeverWaitsAndDestroysTheCallbackOnTheLoop) {
  Loop loop;
  // A callback that is running while another thread cancels it: cancel returns at once.
  base::Event running, release, finished;
  auto destroyed = std::make_shared<std::atomic<int>>(0);
  auto id = loop.after(0ms, [&, s = std::make_shared<Sentinel>(destroyed, &loop)] {
    running.set();
    (void)release.waitFor(kLimit);
    finished.set();
  });
  ASSERT_TRUE(running.waitFor(kLimit));
  loop.cancel(id);  // would deadlock here if it waited for the callback
  release.set();
  ASSERT_TRUE(finished.waitFor(kLimit));

  // Canceled from another thread before it is due: never runs, destroyed on the loop.
  auto destroyed2 = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool> ran{false};
  auto id2 = loop.after(1h, [&, s = std::make_shared<Sentinel>(destroyed2, &loop)] { ran = true; });
  loop.cancel(id2);
  base::Event drained;
  loop.post([&] { drained.set(); });
  ASSERT_TRUE(drained.waitFor(kLimit));
  EXPECT_FALSE(ran);
  EXPECT_EQ(destroyed2->load(), 1);
  EXPECT_EQ(destroyed->load(), 1);

  // A periodic timer that cancels itself from its own callback runs once.
  std::atomic<int> runs{0};
  std::atomic<platform::exec::TimerId> self{0};
  base::Event once;
  loop.post([&] {
    self = loop.every(1ms, [&] {
      ++runs;
      loop.cancel(self);
      once.set();
    });
  });
  ASSERT_TRUE(once.waitFor(kLimit));
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(runs.load(), 1);
}

TEST(Executor, PostsAcrossLoopsAndOffloadsToWorkers) {
  Executor& e = Executor::get();
  ASSERT_GE(e.size(), 1u);
  Loop& a = e.loop(0);
  Loop& b = e.loop(1);
  auto r = runOn(a, [](Loop& a, Loop& b) -> Task<int> {
    EXPECT_TRUE(a.inLoop());
    const auto home = std::this_thread::get_id();
    auto worker = co_await platform::exec::offload([] { return std::this_thread::get_id(); });
    EXPECT_NE(worker, home);
    EXPECT_EQ(std::this_thread::get_id(), home);  // resumed on its own loop
    std::atomic<bool> onB{false};
    base::Event hop;
    b.post([&] {
      onB = b.inLoop();
      hop.set();
    });
    EXPECT_TRUE(hop.waitFor(kLimit));
    co_return onB ? 1 : 0;
  }(a, b));
  EXPECT_EQ(r, 1);
}

// ---- connections ---------------------------------------------------------------------------

struct AsyncPair {
  AsyncConnPtr a, b;
};

base::Result<AsyncPair> asyncPair() {
  Loop& loop = Executor::get().next();
  auto ln = TRY(platform::exec::listen("tcp", "127.0.0.1:0", loop));
  auto addr = TRY(platform::net::parseTcpAddr(ln->addr().text));
  return runOn(loop, [](platform::exec::AsyncListenerPtr ln, platform::net::TcpAddr addr)
                         -> Task<base::Result<AsyncPair>> {
    auto a = co_await platform::exec::dialTcp(addr);
    CO_TRY(a);
    auto b = co_await ln->accept();
    CO_TRY(b);
    (void)ln->close();
    co_return AsyncPair{*a, *b};
  }(ln, addr));
}

// Each end names the other, whether it was dialled or accepted and whichever thread asks
// first; an address asked for before the close is still given after it.
TEST(AsyncTcp, EndsNameEachOtherAndKeepTheirAddressesPastTheClose) {
  auto p = asyncPair().value();
  std::string aLocal;
  std::thread other([&] { aLocal = platform::exec::blocking(p.a)->localAddr().text; });
  other.join();
  EXPECT_EQ(aLocal, p.b->remoteAddr().text);
  EXPECT_EQ(p.b->localAddr().text, p.a->remoteAddr().text);
  EXPECT_NE(aLocal.find("127.0.0.1:"), std::string::npos);
  (void)p.a->close();
  (void)p.b->close();
  EXPECT_EQ(p.a->localAddr().text, aLocal);
  EXPECT_EQ(p.b->localAddr().text, p.a->remoteAddr().text);
}

// Pieces of every size, zero included, and more of them than one system call takes.
TEST(AsyncTcp, GatheredWritesArriveWholePastAFullSocketAndKeepTheirDeadline) {
  std::vector<std::uint8_t> data(1 << 20);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + i / 7);
  const std::size_t sizes[] = {0, 1, 7, 1427, 16384, 0, 300, 4096};
  std::vector<base::ByteSpan> pieces;
  for (std::size_t at = 0, k = 0; at < data.size(); ++k) {
    const std::size_t n = std::min(sizes[k % std::size(sizes)], data.size() - at);
    pieces.emplace_back(data.data() + at, n);
    at += n;
  }
  ASSERT_GT(pieces.size(), 300u);
  auto gather = [&](AsyncConnPtr c) {
    // Small socket buffers, so that the write waits for room many times.
    int small = 4096;
    (void)::setsockopt(c->socketHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    return [](AsyncConnPtr c, std::span<const base::ByteSpan> p) -> Task<base::Status> {
      co_return co_await c->writeGather(p);
    }(c, pieces);
  };

  auto p = asyncPair().value();
  base::Event wrote;
  std::optional<base::Status> st;
  asio::co_spawn(p.a->loop().context(), gather(p.a), [&](std::exception_ptr, base::Status r) {
    st = std::move(r);
    wrote.set();
  });
  auto reader = platform::exec::blocking(p.b);
  std::vector<std::uint8_t> got(data.size());
  ASSERT_TRUE(platform::net::readFull(*reader, got));
  ASSERT_TRUE(wrote.waitFor(kLimit));
  EXPECT_TRUE(*st);
  EXPECT_TRUE(got == data);

  // Nobody reads: the write's deadline ends its wait for room.
  auto q = asyncPair().value();
  ASSERT_TRUE(q.a->setWriteDeadline(base::deadlineIn(200ms)));
  base::Event timedOut;
  std::optional<base::Status> st2;
  asio::co_spawn(q.a->loop().context(), gather(q.a), [&](std::exception_ptr, base::Status r) {
    st2 = std::move(r);
    timedOut.set();
  });
  ASSERT_TRUE(timedOut.waitFor(kLimit));
  ASSERT_FALSE(*st2);
  EXPECT_TRUE(st2->error().isTimeout()) << st2->error().text();
  (void)q.b->close();
  (void)reader->close();
}

using conn_conformance::Pair;
using conn_conformance::Subject;

const Subject kSubjects[] = {
    {.name = "AsyncTcp",
     .make = []() -> base::Result<Pair> {
       auto p = TRY(asyncPair());
       return Pair{platform::exec::blocking(p.a), platform::exec::blocking(p.b), {}};
     }},
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Exec, ConnConformance, testing::ValuesIn(kSubjects),
                         conn_conformance::subjectName);

namespace {

TEST(AsyncTcp, DialTimesOutAtItsDeadlineAndRefusalIsReported) {
  Loop& loop = Executor::get().next();
  // Nothing listens on a port just released: refused.
  auto ln = platform::net::listen("tcp", "127.0.0.1:0").value();
  auto addr = platform::net::parseTcpAddr(ln->addr().text).value();
  (void)ln->close();
  auto r = runOn(loop, platform::exec::dialTcp(addr, base::deadlineIn(5s)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().errnum(), ECONNREFUSED) << r.error().text();
  // A deadline already passed fails as a timeout; a connect in flight cannot outlive it.
  auto t = runOn(loop, platform::exec::dialTcp(addr, base::Clock::now() - 1s));
  ASSERT_FALSE(t);
}

// The loops' dial by name or address ends as the blocking dial does, error texts included.
TEST(AsyncTcp, DialByNameEndsAsTheBlockingDialDoes) {
  auto ln = platform::net::listen("tcp", "127.0.0.1:0").value();
  const std::string port = ln->addr().text.substr(ln->addr().text.rfind(':') + 1);
  auto closed = platform::net::listen("tcp", "127.0.0.1:0").value();
  const std::string refused = closed->addr().text;
  (void)closed->close();
  struct Case {
    std::string network, address;
    bool connects;
  } cases[] = {
      {"tcp", "localhost:" + port, true},
      {"tcp4", "127.0.0.1:" + port, true},
      {"tcp", refused, false},
      {"tcp6", "127.0.0.1:" + port, false},
      {"tcp", "localhost:http0", false},
      {"tcp", "localhost", false},
      {"udp", "127.0.0.1:" + port, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network + " " + c.address);
    auto blocking = platform::net::dial(c.network, c.address, base::deadlineIn(5s));
    Loop& loop = Executor::get().next();
    auto onLoop = runOn(loop, platform::exec::dial(c.network, c.address, base::deadlineIn(5s)));
    ASSERT_EQ(onLoop.has_value(), c.connects) << (onLoop ? "" : onLoop.error().text());
    ASSERT_EQ(blocking.has_value(), c.connects);
    if (c.connects) {
      EXPECT_EQ((*onLoop)->remoteAddr().text, (*blocking)->remoteAddr().text);
      EXPECT_EQ(&(*onLoop)->loop(), &loop);
      (void)(*onLoop)->close();
      (void)(*blocking)->close();
    } else {
      EXPECT_EQ(onLoop.error().text(), blocking.error().text());
    }
  }
}

TEST(AsyncTcp, AcceptedConnectionsSpreadOverLoopsAndCloseEndsAPendingAccept) {
  Executor& e = Executor::get();
  Loop& loop = e.loop(0);
  auto ln = platform::exec::listen("tcp", "127.0.0.1:0", loop).value();
  std::vector<platform::net::ConnPtr> dialed;
  std::set<Loop*> loops;
  for (std::size_t i = 0; i < std::min<std::size_t>(e.size(), 4); ++i) {
    dialed.push_back(platform::net::dial("tcp", ln->addr().text).value());
    auto c = runOn(loop, ln->accept());
    ASSERT_TRUE(c) << c.error().text();
    loops.insert(&(*c)->loop());
    (void)(*c)->close();
  }
  EXPECT_EQ(loops.size(), std::min<std::size_t>(e.size(), 4));

  base::Event done;
  std::optional<base::Error> err;
  asio::co_spawn(loop.context(), ln->accept(), [&](std::exception_ptr, base::Result<AsyncConnPtr> r) {
    if (!r) err = r.error();
    done.set();
  });
  (void)ln->close();
  ASSERT_TRUE(done.waitFor(kLimit));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->is(base::ErrorKind::closed)) << err->text();
}

TEST(AsyncTcp, ListenersOnEveryLoopShareOneAddressAndKeepTheirConnections) {
  Executor& e = Executor::get();
  auto lns = platform::exec::listenTcpOnEveryLoop(platform::net::parseTcpAddr("127.0.0.1:0").value()).value();
  ASSERT_EQ(lns.size(), e.size());
  const std::string addr = lns[0]->addr().text;
  std::set<Loop*> loops;
  for (auto& ln : lns) {
    EXPECT_EQ(ln->addr().text, addr);
    loops.insert(&ln->loop());
  }
  EXPECT_EQ(loops.size(), e.size());

  // Each listener takes what the kernel gives it onto its own loop, small writes unbatched as
  // for any connection; together they take all.
  constexpr int kDials = 64;
  std::atomic<int> accepted{0}, elsewhere{0};
  base::Event all;
  for (auto& ln : lns) {
    ln->loop().spawn([](platform::exec::AsyncListenerPtr ln, std::atomic<int>& accepted, std::atomic<int>& elsewhere,
                        base::Event& all) -> Task<void> {
      for (;;) {
        auto c = co_await ln->accept();
        if (!c) co_return;
        int noDelay = 0;
        socklen_t len = sizeof noDelay;
        (void)::getsockopt((*c)->socketHandle(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &len);
        if (&(*c)->loop() != &ln->loop() || noDelay == 0) ++elsewhere;
        (void)(*c)->close();
        if (++accepted == kDials) all.set();
      }
    }(ln, accepted, elsewhere, all));
  }
  std::vector<platform::net::ConnPtr> dialed;
  for (int i = 0; i < kDials; ++i) dialed.push_back(platform::net::dial("tcp", addr).value());
  ASSERT_TRUE(all.waitFor(kLimit));
  EXPECT_EQ(elsewhere, 0);

  // While they listen, the address is taken, for a group as for one listener.
  auto again = platform::exec::listenTcpOnEveryLoop(platform::net::parseTcpAddr(addr).value());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().errnum(), EADDRINUSE) << again.error().text();
  EXPECT_FALSE(platform::net::listen("tcp", addr));
  for (auto& ln : lns) (void)ln->close();
}

// The relay over two TCP pairs: client <-> [a | b] <-> server, all on one loop.
struct RelayFixture {
  platform::net::ConnPtr client, server;
  AsyncConnPtr a, b;
  base::Event done;
  std::optional<base::Status> result;

  explicit RelayFixture(base::Duration linger = 60s) {
    Loop& loop = Executor::get().next();
    auto ln = platform::exec::listen("tcp", "127.0.0.1:0", loop).value();
    auto up = platform::net::listen("tcp", "127.0.0.1:0").value();
    client = platform::net::dial("tcp", ln->addr().text).value();
    auto upAddr = platform::net::parseTcpAddr(up->addr().text).value();
    a = runOn(loop, ln->accept()).value();
    // Dialled from a's loop, so both ends of the relay share it.
    b = runOn(a->loop(), platform::exec::dialTcp(upAddr)).value();
    server = up->accept().value();
    (void)ln->close();
    (void)up->close();
    asio::co_spawn(a->loop().context(), platform::exec::relay(a, b, {.linger = linger}),
                   [this](std::exception_ptr, base::Status st) {
                     result = std::move(st);
                     done.set();
                   });
  }
};

TEST(AsyncRelay, HalfCloseKeepsTheOtherDirectionUntilItEnds) {
  RelayFixture f;
  const std::string up = "request", down(1 << 20, 'x');
  ASSERT_TRUE(f.client->write(base::asBytes(up)));
  ASSERT_TRUE(f.client->closeWrite());
  std::string got(up.size(), 0);
  ASSERT_TRUE(platform::net::readFull(*f.server, mutBytes(got)));
  EXPECT_EQ(got, up);
  std::uint8_t one;
  auto eof = f.server->read({&one, 1});
  ASSERT_FALSE(eof);
  EXPECT_TRUE(eof.error().isEof());
  // The reply travels after the request's direction has ended.
  ASSERT_TRUE(f.server->write(base::asBytes(down)));
  ASSERT_TRUE(f.server->close());
  std::string back(down.size(), 0);
  ASSERT_TRUE(platform::net::readFull(*f.client, mutBytes(back)));
  EXPECT_EQ(back, down);
  ASSERT_TRUE(f.done.waitFor(kLimit));
  EXPECT_TRUE(*f.result);
}

TEST(AsyncRelay, SilenceAfterOneSideEndedIsCutAtTheLinger) {
  RelayFixture f(100ms);
  ASSERT_TRUE(f.client->closeWrite());
  // The server never ends its side: the relay ends by itself and closes both.
  ASSERT_TRUE(f.done.waitFor(kLimit));
  std::uint8_t one;
  EXPECT_FALSE(f.client->read({&one, 1}));
}

TEST(AsyncRelay, AFailedWriteEndsBothDirectionsWithTheError) {
  RelayFixture f;
  // The client goes away while the server keeps sending: writing to it fails, and the
  // relay closes the server's side too instead of waiting for it to end.
  ASSERT_TRUE(f.client->close());
  const std::string chunk(64 * 1024, 'y');
  for (int i = 0; i < 1000 && !f.done.isSet(); ++i) {
    if (!f.server->write(base::asBytes(chunk))) break;
  }
  // Long before the 60 s linger: the write error ended it.
  ASSERT_TRUE(f.done.waitFor(kLimit));
  std::uint8_t buf[4096];
  auto r = f.server->read({buf, sizeof buf});
  ASSERT_FALSE(r);
}

}  // namespace
