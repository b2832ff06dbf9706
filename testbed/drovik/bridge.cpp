#include "testbed/drovik/bridge.hpp"

#include <chrono>
#include <cstring>

#include "platform/crypto/crypto.hpp"
#include "zarn4/common/csrand/csrand.hpp"
#include "zarn4/common/drbg/drbg.hpp"
#include "zarn4/common/probdist/probdist.hpp"
#include "zarn4/common/uniformdh/uniformdh.hpp"
#include "zarn4/transports/drovik/ticket_store.hpp"

namespace testbed::drovik {

namespace crypto = platform::crypto;
namespace csrand = zarn4::common::csrand;
namespace uniformdh = zarn4::common::uniformdh;
using platform::net::ConnPtr;

namespace {

// Sealed ticket: nonce(16) || AES-256-CTR(key(32) || issuedAt(8) || zeros(24)) || HMAC(32).
constexpr std::size_t kNonce = 16, kPlain = 64, kTag = 32;
static_assert(kNonce + kPlain + kTag == dk::kTicketLength);

std::int64_t unixNow() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// The client may sit in the hour before or after ours.
std::string hourOffset(int delta) {
  return std::to_string(std::stoll(dk::epochHour()) + delta);
}

struct Found {
  dk::MarkedMessage msg;
  std::string epoch;
};

Found findAnyHour(base::ByteSpan r, std::size_t headLen, const crypto::HmacSha256& keyed,
                  base::ByteSpan mark) {
  bool incomplete = false;
  for (int d : {0, -1, 1}) {
    std::string e = hourOffset(d);
    auto m = dk::findMarkedMessage(r, headLen, keyed, mark, e);
    if (m.state == dk::MarkedMessage::complete) return {m, e};
    if (m.state == dk::MarkedMessage::incomplete) incomplete = true;
  }
  return {{incomplete ? dk::MarkedMessage::incomplete : dk::MarkedMessage::invalid}, {}};
}

}  // namespace

Bridge::Bridge(BridgeOptions opts) : opts_(opts) {
  crypto::randomBytes(sealKey_);
  crypto::randomBytes(sealMacKey_);
}

std::array<std::uint8_t, dk::kTicketLength> Bridge::sealTicket(
    const std::array<std::uint8_t, 32>& key) {
  std::array<std::uint8_t, dk::kTicketLength> t{};
  crypto::randomBytes(base::MutByteSpan(t).first(kNonce));
  std::uint8_t plain[kPlain] = {};
  std::memcpy(plain, key.data(), key.size());
  base::putU64be(plain + 32, static_cast<std::uint64_t>(unixNow()));
  crypto::AesCtr(sealKey_, base::ByteSpan(t).first(kNonce))
      .apply(plain, base::MutByteSpan(t).subspan(kNonce, kPlain));
  crypto::wipe(plain);
  auto tag = crypto::hmacSha256(sealMacKey_, base::ByteSpan(t).first(kNonce + kPlain));
  std::memcpy(t.data() + kNonce + kPlain, tag.data(), kTag);
  return t;
}

std::optional<std::array<std::uint8_t, 32>> Bridge::openTicket(base::ByteSpan t) {
  auto tag = crypto::hmacSha256(sealMacKey_, t.first(kNonce + kPlain));
  if (!crypto::ctEqual(tag, t.subspan(kNonce + kPlain, kTag))) return std::nullopt;
  std::uint8_t plain[kPlain];
  crypto::AesCtr(sealKey_, t.first(kNonce)).apply(t.subspan(kNonce, kPlain), plain);
  std::array<std::uint8_t, 32> key;
  std::memcpy(key.data(), plain, key.size());
  auto issued = static_cast<std::int64_t>(base::getU64be(plain + 32));
  crypto::wipe(plain);
  if (unixNow() >= issued + dk::kTicketLifetime) return std::nullopt;
  std::array<std::uint8_t, kNonce> nonce;
  std::memcpy(nonce.data(), t.data(), kNonce);
  std::lock_guard lk(mu_);
  if (!used_.insert(nonce).second) return std::nullopt;
  return key;
}

base::Result<std::shared_ptr<dk::DkConn>> Bridge::accept(ConnPtr conn, base::Duration timeout) {
  TRY(conn->setDeadline(base::deadlineIn(timeout)));

  base::Bytes r;
  std::uint8_t buf[dk::kMaxHandshakeLength];
  std::optional<std::optional<std::array<std::uint8_t, 32>>> ticketKey;  // outer: tried yet
  const crypto::HmacSha256 keyedB(opts_.kB);
  std::array<std::uint8_t, 32> master{};
  base::Bytes out;
  std::size_t used = 0;
  while (used == 0) {
    std::size_t n = TRY(conn->read(buf));
    r.insert(r.end(), buf, buf + n);

    if (!ticketKey && r.size() >= dk::kTicketLength) {
      ticketKey = openTicket(base::ByteSpan(r).first(dk::kTicketLength));
    }
    if (ticketKey && *ticketKey) {
      dk::KeySchedule ks = dk::keySchedule(**ticketKey);
      auto m = dk::mark(ks.c2sMacKey, base::ByteSpan(r).first(dk::kTicketLength));
      auto f = findAnyHour(r, dk::kTicketLength, crypto::HmacSha256(ks.c2sMacKey), m);
      if (f.msg.state == dk::MarkedMessage::invalid) return base::fail("invalid handshake");
      if (f.msg.state == dk::MarkedMessage::incomplete) continue;
      master = **ticketKey;
      used = f.msg.length;
      ++tickets_;
      break;
    }

    if (r.size() < dk::kServerMinHandshakeLength) continue;
    auto clientWire = base::ByteSpan(r).first(uniformdh::Size);
    auto m = dk::mark(opts_.kB, clientWire);
    auto f = findAnyHour(r, uniformdh::Size, keyedB, m);
    if (f.msg.state == dk::MarkedMessage::invalid) return base::fail("invalid handshake");
    if (f.msg.state == dk::MarkedMessage::incomplete) continue;

    uniformdh::PublicKey client;
    TRY(client.SetBytes(clientWire));
    auto key = TRY(uniformdh::GenerateKey(csrand::bytes));
    auto secret = TRY(uniformdh::Handshake(key, client));
    master = crypto::sha256(secret);
    auto padLen = static_cast<std::size_t>(csrand::intRange(0, dk::kClientMaxPadLength));
    out = TRY(dk::makeMarkedMessage(key.wire(), padLen, opts_.kB, f.epoch));
    used = f.msg.length;
    ++dh_;
  }

  zarn4::common::drbg::Seed seed;
  TRY(csrand::bytes(seed.bytes));
  auto lenDist = std::make_shared<zarn4::common::probdist::WeightedDist>(
      seed, dk::kMinBurstTarget, dk::kMaxBurstTarget, true);
  // The bridge reads in large pieces; only the client keeps to one segment per read.
  auto dc = std::make_shared<dk::DkConn>(conn, true, lenDist, nullptr, 64 * 1024);
  dc->initCrypto(master);
  crypto::wipe(master);
  dc->receiveBuffer().assign(r.begin() + static_cast<std::ptrdiff_t>(used), r.end());

  if (opts_.issueTickets) {
    std::array<std::uint8_t, 32> next;
    crypto::randomBytes(next);
    auto sealed = sealTicket(next);
    base::Bytes payload(next.begin(), next.end());
    payload.insert(payload.end(), sealed.begin(), sealed.end());
    auto burst = dc->makeBurst(dk::PacketType::newTicket, payload);
    out.insert(out.end(), burst.begin(), burst.end());
    crypto::wipe(next);
  }
  if (opts_.sendSeed) {
    std::uint8_t payload[dk::kSeedPacketPayload];
    std::memcpy(payload, seed.bytes.data(), seed.bytes.size());
    crypto::randomBytes(base::MutByteSpan(payload).subspan(seed.bytes.size()));
    auto burst = dc->makeBurst(dk::PacketType::prngSeed, payload);
    out.insert(out.end(), burst.begin(), burst.end());
  }
  if (!out.empty()) TRY(conn->write(out));
  TRY(conn->setDeadline(base::kNoDeadline));
  return dc;
}

}  // namespace testbed::drovik
