// zarn3 handshake (UniformDH keys, then a magic search), responder side, over a scripted initiator: a genuine initiator message
// (made once), cut short or with one byte changed, or arbitrary bytes. The handshake ends
// with a connection or an error value, and never reads past the script.
#include <memory>

#include "fuzz/common/fuzz.hpp"
#include "zarn4/common/uniformdh/uniformdh.hpp"
#include "zarn4/transports/zarn3/zarn3.hpp"

namespace z3 = zarn4::transports::zarn3;

namespace {

// What an initiator sends before it hears from the responder.
const base::Bytes& initiatorMessage() {
  static const base::Bytes msg = [] {
    auto conn = std::make_shared<fuzz::ScriptConn>(base::ByteSpan{}, 1);
    // The initiator finds the responder's magic only when it first reads.
    (void)z3::Zarn3Conn::newConn(conn, true, std::chrono::seconds(5));
    FUZZ_CHECK(!conn->written.empty());
    return conn->written;
  }();
  return msg;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t mode = in.byte() % 3;
  const std::size_t chunk = in.u16() % 2048 + 1;
  base::Bytes script;
  const base::Bytes& genuine = initiatorMessage();
  fuzz::restartRandom();  // the message's draws come first only in the run's first input
  if (mode == 0) {
    auto rest = in.rest();
    script.assign(rest.begin(), rest.end());
  } else {
    script = genuine;
    std::size_t at = in.u16() % script.size();
    std::uint8_t flip = in.byte();
    if (mode == 1) script.resize(at);
    else script[at] ^= flip;
    auto tail = in.rest();
    script.insert(script.end(), tail.begin(), tail.end());
  }
  auto conn = std::make_shared<fuzz::ScriptConn>(script, chunk);
  auto z = z3::Zarn3Conn::newConn(conn, false, std::chrono::seconds(5));
  FUZZ_CHECK(conn->consumed() <= script.size());
  if (mode == 1 && script.size() < zarn4::common::uniformdh::Size) {
    // The public key cut short and then the stream ends: no connection.
    FUZZ_CHECK(!z);
  }
  if (!z) return 0;
  // Whatever follows decrypts as data until the script ends.
  std::uint8_t buf[4096];
  for (int i = 0; i < 1000; ++i) {
    auto r = (*z)->read(buf);
    if (!r) break;
    FUZZ_CHECK(*r > 0 && *r <= sizeof buf);
  }
  return 0;
}
