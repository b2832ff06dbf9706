/*
 * Runs the shared connection tests against loopback TCP and the in-memory pipe, each supplying a
 * function that makes a connected pair.
 */
#include "tests/support/conn_conformance.hpp"

#include "platform/net/pipe.hpp"
#include "platform/net/tcp.hpp"

namespace {

using conn_conformance::Pair;
using conn_conformance::Subject;

const Subject kSubjects[] = {
    {.name = "Tcp",
     .make = []() -> base::Result<Pair> {
       auto ln = TRY(platform::net::listen("tcp", "127.0.0.1:0"));
       auto a = TRY(platform::net::dial("tcp", ln->addr().text));
       // The system completes the dial before accept is called, so one thread can make both ends.
       auto b = TRY(ln->accept());
       (void)ln->close();
       return Pair{a, b, {}};
     }},
    {.name = "Pipe",
     .make = []() -> base::Result<Pair> {
       auto [a, b] = platform::net::pipe();
       return Pair{a, b, {}};
     }},
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Net, ConnConformance, testing::ValuesIn(kSubjects),
                         conn_conformance::subjectName);
