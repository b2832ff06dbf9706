// zarn4 frames and packets. Packets encoded with one key come out of the decoder exactly as
// they went in, however the stream is cut into reads; arbitrary bytes end in "more data
// needed" or a fatal error, never in a packet, and the decoder never reads past its buffer.
#include <array>
#include <vector>

#include "fuzz/common/fuzz.hpp"
#include "zarn4/transports/zarn4/framing/framing.hpp"
#include "zarn4/transports/zarn4/framing/packet.hpp"

namespace framing = zarn4::transports::zarn4::framing;

namespace {

std::array<std::uint8_t, framing::kKeyMaterialLength> key() {
  std::array<std::uint8_t, framing::kKeyMaterialLength> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return k;
}

struct Sent {
  std::uint8_t type;
  base::Bytes payload;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const auto k = key();
  const bool garbage = in.flag();
  const std::size_t chunk = in.u16() % 3000 + 1;

  base::Bytes wire;
  std::vector<Sent> sent;
  if (garbage) {
    auto rest = in.rest();
    wire.assign(rest.begin(), rest.end());
  } else {
    auto enc = framing::newEncoder(k);
    while (!in.empty() && sent.size() < 64) {
      std::uint8_t type = in.byte() % 3;
      std::size_t len = in.u16() % (framing::kMaxPacketPayloadLength + 1);
      auto payload = in.bytes(len);
      std::size_t pad = in.u16() % (framing::kMaxPacketPayloadLength - payload.size() + 1);
      FUZZ_CHECK(framing::makePacket(enc, wire, type, payload, pad));
      sent.push_back({type, base::Bytes(payload.begin(), payload.end())});
    }
  }

  auto dec = framing::newDecoder(k);
  std::vector<Sent> got;
  base::Bytes buf;
  bool fatal = false;
  for (std::size_t off = 0; off < wire.size() && !fatal; off += chunk) {
    auto piece = base::ByteSpan(wire).subspan(off, std::min(chunk, wire.size() - off));
    buf.insert(buf.end(), piece.begin(), piece.end());
    auto st = framing::decodePackets(dec, buf, [&](const framing::Packet& p) {
      got.push_back({p.type, base::Bytes(p.payload.begin(), p.payload.end())});
    });
    if (st) {
      FUZZ_CHECK(buf.empty());
    } else if (!framing::isAgain(st.error())) {
      fatal = true;
    }
  }

  if (garbage) {
    // Forging a Poly1305 tag is not something a fuzzer does.
    FUZZ_CHECK(got.empty());
    return 0;
  }
  FUZZ_CHECK(!fatal);
  FUZZ_CHECK(buf.empty());
  FUZZ_CHECK(got.size() == sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    FUZZ_CHECK(got[i].type == sent[i].type);
    FUZZ_CHECK(got[i].payload == sent[i].payload);
  }
  return 0;
}
