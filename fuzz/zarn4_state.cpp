// The bridge state file and certificate texts: the reader takes any text without harm, what
// it accepts is written back in a form it reads the same way, and certificates round-trip.
#include <string>

#include "fuzz/common/fuzz.hpp"
#include "zarn4/transports/zarn4/state.hpp"

namespace z4 = zarn4::transports::zarn4;

namespace {

bool same(const z4::JsonServerState& a, const z4::JsonServerState& b) {
  return a.nodeID == b.nodeID && a.privateKey == b.privateKey && a.publicKey == b.publicKey &&
         a.drbgSeed == b.drbgSeed && a.iatMode == b.iatMode;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t mode = in.byte() % 3;
  if (mode == 0) {
    auto text = in.restString();
    if (auto st = z4::decodeJsonServerState(text)) {
      auto again = z4::decodeJsonServerState(z4::encodeJsonServerState(*st));
      FUZZ_CHECK(again && same(*again, *st));
    }
  } else if (mode == 1) {
    // Any ASCII member values, including those JSON must escape. (The program writes only
    // hex and base64 there.)
    auto ascii = [&] {
      std::string s = in.shortString();
      for (char& c : s) c = static_cast<char>(c & 0x7F);
      return s;
    };
    z4::JsonServerState st;
    st.nodeID = ascii();
    st.privateKey = ascii();
    st.publicKey = ascii();
    st.drbgSeed = ascii();
    st.iatMode = static_cast<std::int8_t>(in.byte());
    auto text = z4::encodeJsonServerState(st);
    auto back = z4::decodeJsonServerState(text);
    FUZZ_CHECK(back && same(*back, st));
  } else {
    auto text = in.restString();
    if (auto cert = z4::ServerCert::fromText(text)) {
      auto again = z4::ServerCert::fromText(cert->text());
      FUZZ_CHECK(again && again->raw == cert->raw);
      FUZZ_CHECK(cert->text().size() == 70);
    }
  }
  return 0;
}
