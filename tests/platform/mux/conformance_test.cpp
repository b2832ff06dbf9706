// A stream of one session to the stream it opened in another, over a pipe or over KCP with
// the sessions on loops: its blocking face and its face on an executor loop owe their callers
// what every connection does.

#include "tests/support/conn_conformance.hpp"

#include "platform/mux/mux.hpp"
#include "platform/net/pipe.hpp"
#include "tests/platform/mux/kcp_link.hpp"

namespace {

using conn_conformance::Pair;
using conn_conformance::Subject;
namespace mux = platform::mux;
namespace exec = platform::exec;

base::Result<Pair> streams(bool async) {
  auto [x, y] = platform::net::pipe();
  auto client = TRY(mux::Session::client(x));
  auto server = TRY(mux::Session::server(y));
  auto a = TRY(client->openStream());
  auto b = TRY(server->acceptStream(base::deadlineIn(std::chrono::seconds(10))));
  auto cleanup = [client, server] {
    (void)client->close();
    (void)server->close();
  };
  if (!async) return Pair{a, b, cleanup};
  auto& loop = exec::Executor::get().next();
  return Pair{exec::blocking(mux::asyncStream(a, loop)), exec::blocking(mux::asyncStream(b, loop)),
              cleanup};
}

// Each session reads and writes its KCP session as coroutines on a loop of its own.
base::Result<Pair> streamsOverKcp(bool async) {
  namespace kcp = platform::kcp;
  using platform::mux::loopkcp::kcpPair;
  auto& la = exec::Executor::get().loop(0);
  auto& lb = exec::Executor::get().loop(1);
  auto [ka, kb] = kcpPair(la, lb);
  auto client = TRY(mux::Session::client(ka, kcp::asyncConn(ka, la)));
  auto server = TRY(mux::Session::server(kb, kcp::asyncConn(kb, lb)));
  auto a = TRY(client->openStream());
  auto b = TRY(server->acceptStream(base::deadlineIn(std::chrono::seconds(10))));
  auto cleanup = [client, server] {
    (void)client->close();
    (void)server->close();
  };
  if (!async) return Pair{a, b, cleanup};
  return Pair{exec::blocking(mux::asyncStream(a, la)), exec::blocking(mux::asyncStream(b, lb)),
              cleanup};
}

// A stream hands out what it holds before it looks at the deadline, and a peer that got the
// stream's end may write no more: the protocol carries no half-close.
const Subject kSubjects[] = {
    {.name = "MuxStream",
     .make = [] { return streams(false); },
     .deadlineBeatsBufferedData = false,
     .halfClose = false},
    {.name = "MuxStreamOnALoop",
     .make = [] { return streams(true); },
     .deadlineBeatsBufferedData = false,
     .halfClose = false},
    {.name = "MuxStreamOverKcpSessionsOnLoops",
     .make = [] { return streamsOverKcp(false); },
     .deadlineBeatsBufferedData = false,
     .halfClose = false},
    {.name = "MuxStreamOnALoopOverKcpSessionsOnLoops",
     .make = [] { return streamsOverKcp(true); },
     .deadlineBeatsBufferedData = false,
     .halfClose = false},
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Mux, ConnConformance, testing::ValuesIn(kSubjects),
                         conn_conformance::subjectName);
