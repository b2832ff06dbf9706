// zarn2 handshake, responder side, over a scripted initiator: a genuine initiator message
// (made once), cut short or with one byte changed, or arbitrary bytes. The handshake ends
// with a connection or an error value, and never reads past the script.
//
// Nothing in the message is authenticated: bytes that take the place of a cut padding-length
// field may announce less padding and make a valid handshake out of a shorter script. So only
// a cut behind the header must fail, and only a changed magic value or a message's own end.
#include <memory>

#include "fuzz/common/fuzz.hpp"
#include "zarn4/transports/zarn2/zarn2.hpp"

namespace z2 = zarn4::transports::zarn2;

namespace {

constexpr std::size_t kSeedLength = 16;
constexpr std::size_t kHeaderEnd = kSeedLength + 8;  // seed, magic value, padding length

// What an initiator sends before it hears from the responder.
const base::Bytes& initiatorMessage() {
  static const base::Bytes msg = [] {
    auto conn = std::make_shared<fuzz::ScriptConn>(base::ByteSpan{}, 1);
    FUZZ_CHECK(!z2::Zarn2Conn::newConn(conn, true, std::chrono::seconds(5)));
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
  std::size_t at = 0;
  std::uint8_t flip = 0;
  const base::Bytes& genuine = initiatorMessage();
  fuzz::restartRandom();  // the message's draws come first only in the run's first input
  if (mode == 0) {
    auto rest = in.rest();
    script.assign(rest.begin(), rest.end());
  } else {
    script = genuine;
    at = in.u16() % script.size();
    flip = in.byte();
    if (mode == 1) script.resize(at);
    else script[at] ^= flip;
    auto tail = in.rest();
    script.insert(script.end(), tail.begin(), tail.end());
  }
  auto conn = std::make_shared<fuzz::ScriptConn>(script, chunk);
  auto z = z2::Zarn2Conn::newConn(conn, false, std::chrono::seconds(5));
  FUZZ_CHECK(conn->consumed() <= script.size());
  if (mode == 1 && at >= kHeaderEnd && script.size() < genuine.size()) {
    // The header as sent, then less padding than it announces before the stream ends.
    FUZZ_CHECK(!z);
  }
  if (mode == 2 && at >= kSeedLength && at < kSeedLength + 4 && flip != 0) FUZZ_CHECK(!z);
  // The padding is skipped, not checked.
  if (mode == 2 && at >= kHeaderEnd) FUZZ_CHECK(z.has_value());
  if (!z) return 0;
  FUZZ_CHECK(conn->consumed() >= kHeaderEnd);
  // Whatever follows decrypts as data until the script ends.
  std::uint8_t buf[4096];
  for (int i = 0; i < 1000; ++i) {
    auto r = (*z)->read(buf);
    if (!r) break;
    FUZZ_CHECK(*r > 0 && *r <= sizeof buf);
  }
  return 0;
}
