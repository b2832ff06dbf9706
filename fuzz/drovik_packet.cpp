// drovik packets. Bursts made by one end read back at the other end as the same bytes,
// however the network cuts them; arbitrary bytes never pass the tag.
#include <array>
#include <memory>

#include "fuzz/common/fuzz.hpp"
#include "zarn4/transports/drovik/packet.hpp"

namespace dk = zarn4::transports::drovik;
namespace probdist = zarn4::common::probdist;

namespace {

// Stands in for the client's ticket storage: it checks each payload's size and keeps only a tally,
// which the end of the run compares with the number of ticket packets built.
class CountingSink final : public dk::TicketSink {
 public:
  void storeTicket(const std::string&, base::ByteSpan payload) override {
    FUZZ_CHECK(payload.size() == dk::kTicketPacketPayload);
    ++count;
  }
  int count = 0;
};

// Equal bytes give equal seeds and settings, so both ends of a run are built with matching
// distributions.
std::shared_ptr<probdist::WeightedDist> dist(std::uint8_t b) {
  zarn4::common::drbg::Seed seed;
  seed.bytes.fill(b);
  return std::make_shared<probdist::WeightedDist>(seed, dk::kMinBurstTarget, dk::kMaxBurstTarget,
                                                  b & 1);
}

}  // namespace

// The first four input bytes are settings: one for the mode (odd means garbage), two for the read
// size, one for the distribution. The rest is either the raw wire or a list of burst commands.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const bool garbage = in.flag();
  const std::size_t chunk = in.u16() % 3000 + 1;
  const std::uint8_t distByte = in.byte();
  std::array<std::uint8_t, dk::kMasterKeyLength> master{};
  for (std::size_t i = 0; i < master.size(); ++i) master[i] = static_cast<std::uint8_t>(i * 3);

  base::Bytes wire, sent;
  int ticketsSent = 0;
  if (garbage) {
    auto rest = in.rest();
    wire.assign(rest.begin(), rest.end());
  } else {
    // The server's connection has an empty script because its bursts are taken from makeBurst's
    // return value and collected in wire.
    auto serverSide = std::make_shared<fuzz::ScriptConn>(base::ByteSpan{}, 1);
    dk::DkConn server(serverSide, true, dist(distByte), nullptr);
    server.initCrypto(master);
    for (int i = 0; i < 16 && !in.empty(); ++i) {
      std::uint8_t kind = in.byte() % 4;
      if (kind == 0) {
        // A ticket packet, as the bridge sends after a handshake.
        base::Bytes ticket(dk::kTicketPacketPayload, static_cast<std::uint8_t>(i));
        auto b = server.makeBurst(dk::PacketType::newTicket, ticket);
        wire.insert(wire.end(), b.begin(), b.end());
        ++ticketsSent;
        continue;
      }
      // The length is 0 to 4999 but is cut to what the input still holds: a u16 of 12000 asks for
      // 2000 bytes and yields 50 if only 50 remain. Hence sent grows by the span's real size.
      auto payload = in.bytes(in.u16() % 5000);
      auto b = server.makeBurst(dk::PacketType::payload, payload);
      wire.insert(wire.end(), b.begin(), b.end());
      sent.insert(sent.end(), payload.begin(), payload.end());
    }
  }

  auto clientSide = std::make_shared<fuzz::ScriptConn>(wire, chunk);
  auto sink = std::make_shared<CountingSink>();
  dk::DkConn client(clientSide, false, dist(distByte), sink);
  client.initCrypto(master);
  base::Bytes got;
  std::uint8_t buf[2000];
  base::Status last;
  // Each successful read must yield at least one byte, so this bound leaves room for the final
  // error; a reader that never ends leaves last as success and fails the check below.
  for (std::size_t i = 0; i < wire.size() + 2; ++i) {
    auto r = client.read(buf);
    if (!r) {
      last = base::fail(r.error());
      break;
    }
    FUZZ_CHECK(*r > 0 && *r <= sizeof buf);
    got.insert(got.end(), buf, buf + *r);
  }
  FUZZ_CHECK(!last);
  if (garbage) {
    FUZZ_CHECK(got.empty() && sink->count == 0);
    return 0;
  }
  // Everything was read and then the stream ended cleanly.
  FUZZ_CHECK(last.error().isEof());
  // Ticket payloads were never added to sent, so equality also shows that they do not leak into
  // the stream.
  FUZZ_CHECK(got == sent);
  FUZZ_CHECK(sink->count == ticketsSent);
  return 0;
}
