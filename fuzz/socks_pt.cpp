// The client listener's SOCKS5 handshake over a scripted peer that sends the input in reads
// of a size chosen by the first byte. The handshake must end (data or error), never read
// past what was sent, and a granted request must carry what the bytes said.
#include <string>

#include "fuzz/common/fuzz.hpp"
#include "pt/pt.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::size_t chunk = in.byte() % 17 + 1;
  auto script = in.rest();
  fuzz::ScriptConn conn(script, chunk);
  auto req = pt::socks5Handshake(conn);
  FUZZ_CHECK(conn.consumed() <= script.size());
  if (!req) return 0;
  // A version-5 greeting is the least a success needs.
  FUZZ_CHECK(script.size() >= 3 && script[0] == 5);
  FUZZ_CHECK(!req->Target.empty());
  FUZZ_CHECK(req->Target.find(':') != std::string::npos);
  // The replies so far: a method choice, plus an auth status if username/password ran.
  FUZZ_CHECK(conn.written.size() == 2 || conn.written.size() == 4);
  FUZZ_CHECK(conn.written[0] == 5);
  return 0;
}
