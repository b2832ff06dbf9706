// Multiplexer frame input: the input is what the peer sends after the session opened stream
// 3. The session must end (end of input or "invalid protocol") without a crash, with its
// threads and memory bounded, and never deliver more stream bytes than the input held.

#include <cstddef>
#include <cstdint>

#include "fuzz/common/fuzz.hpp"
#include "platform/mux/mux.hpp"
#include "platform/sched/sched.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static platform::sched::ManualScheduler clock;  // keep-alives never fire
  auto conn = std::make_shared<fuzz::ScriptConn>(base::ByteSpan(data, size), 1 + size % 97);
  platform::mux::Config cfg;
  cfg.scheduler = &clock;
  cfg.acceptBacklog = 8;
  auto sess = platform::mux::Session::client(conn, cfg);
  if (!sess) return 0;
  auto st = (*sess)->openStream();
  std::size_t got = 0;
  if (st) {
    (void)(*st)->setReadDeadline(base::deadlineIn(std::chrono::seconds(5)));
    std::uint8_t buf[65536];
    for (;;) {
      auto n = (*st)->read(buf);
      if (!n) break;
      got += *n;
    }
  }
  FUZZ_CHECK((*sess)->closedEvent().waitFor(std::chrono::seconds(5)));
  FUZZ_CHECK(got <= size);
  FUZZ_CHECK((*sess)->numStreams() <= 1 + 8);
  (void)(*sess)->close();
  return 0;
}
