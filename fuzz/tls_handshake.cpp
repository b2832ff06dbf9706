// The TLS client's handshake against a scripted server that sends arbitrary bytes, cut into
// arbitrary reads. It ends with an error, never a crash or an over-read; when it reports a
// refusal of its own, the last thing it wrote is an alert.
#include "fuzz/common/fuzz.hpp"
#include "platform/tls/conn.hpp"

namespace tls = platform::tls;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  static const std::vector<tls::ClientHelloID> ids = [] {
    auto v = tls::fixedClientHelloIDs();
    v.push_back({"Randomized", "0", std::array<std::uint8_t, 32>{}});
    return v;
  }();
  tls::ClientHelloID id = ids[in.byte() % ids.size()];
  std::size_t chunk = in.byte() % 64 + 1;
  auto conn = std::make_shared<fuzz::ScriptConn>(in.rest(), chunk);
  tls::Config cfg;
  cfg.serverName = "peer.test";
  tls::SessionCache cache;
  cfg.sessionCache = &cache;
  std::uint8_t counter = 0;
  cfg.rand = [&](base::MutByteSpan b) {
    for (auto& x : b) x = ++counter;
  };
  auto c = tls::UConn::make(conn, id, cfg);
  FUZZ_CHECK(c.has_value());
  auto st = (*c)->handshake();
  // Without a real server key nothing can complete: the script cannot sign or finish.
  FUZZ_CHECK(!st.has_value());
  if (st.error().text().starts_with("tls: ") && conn->written.size() >= 7) {
    const std::uint8_t* a = conn->written.data() + conn->written.size() - 7;
    FUZZ_CHECK(a[0] == 21 || a[0] == 23);  // plaintext alert, or one sealed after the key change
  }
  return 0;
}
