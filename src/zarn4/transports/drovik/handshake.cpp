/*
 * Opens a session by one of two routes, both ending in DkConn::initCrypto with a master key. With
 * a stored ticket the client sends one message and proceeds; otherwise it sends its UniformDH key
 * and reads until the server's reply is complete. Both messages come from makeMarkedMessage, whose
 * mark lets the receiver find the end of random padding whose length is not sent. Bytes behind the
 * reply stay in the connection's receive buffer for the packet decoder.
 */
#include "zarn4/transports/drovik/handshake.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include "zarn4/common/csrand/csrand.hpp"

namespace zarn4::transports::drovik {

namespace crypto = platform::crypto;
namespace csrand = common::csrand;
namespace uniformdh = common::uniformdh;

// Whole hours, rounded down: 7199 seconds after the epoch give "1", 7200 give "2".
std::string epochHour() {
  using namespace std::chrono;
  return std::to_string(duration_cast<hours>(system_clock::now().time_since_epoch()).count());
}

std::array<std::uint8_t, kMarkLength> mark(base::ByteSpan key, base::ByteSpan data) {
  auto d = crypto::hmacSha256(key, data);
  std::array<std::uint8_t, kMarkLength> m;
  std::copy_n(d.begin(), kMarkLength, m.begin());
  return m;
}

base::Result<base::Bytes> makeMarkedMessage(base::ByteSpan head, std::size_t padLen,
                                            base::ByteSpan macKey, std::string_view epochHour) {
  // With a 192-byte head and 100 bytes of padding, the mark starts at 292, the MAC at 308 and the
  // message is 324 bytes long.
  base::Bytes msg(head.size() + padLen + kMarkLength + kMacLength);
  std::copy(head.begin(), head.end(), msg.begin());
  base::MutByteSpan out(msg);
  TRY(csrand::bytes(out.subspan(head.size(), padLen)));
  auto m = mark(macKey, head);
  std::copy(m.begin(), m.end(), msg.begin() + static_cast<std::ptrdiff_t>(head.size() + padLen));
  crypto::HmacSha256 h(macKey);
  // The hour goes into the MAC but not onto the wire, so the receiver must supply the same string.
  h.update(out.first(head.size() + padLen + kMarkLength)).update(base::asBytes(epochHour));
  auto mac = h.final();
  std::copy_n(mac.begin(), kMacLength, msg.end() - kMacLength);
  return msg;
}

MarkedMessage findMarkedMessage(base::ByteSpan r, std::size_t headLen,
                                const crypto::HmacSha256& keyed, base::ByteSpan mark,
                                std::string_view epochHour) {
  if (r.size() < headLen + kMarkLength + kMacLength) return {MarkedMessage::incomplete};
  // The mark must end by byte 1516 to leave room for a MAC within the 1532-byte limit.
  std::size_t end = std::min(r.size(), kMarkSearchEnd);
  auto window = r.subspan(0, std::max(end, headLen)).subspan(headLen);
  auto it = std::search(window.begin(), window.end(), mark.begin(), mark.end());
  if (it == window.end()) {
    // At 1532 bytes even the longest message would have shown its mark, so more bytes cannot help.
    return {r.size() >= kMaxHandshakeLength ? MarkedMessage::invalid : MarkedMessage::incomplete};
  }
  std::size_t q = static_cast<std::size_t>(it - window.begin());
  std::size_t macAt = headLen + q + kMarkLength;
  if (r.size() < macAt + kMacLength) return {MarkedMessage::incomplete};
  crypto::HmacSha256 h = keyed;
  h.update(r.first(macAt)).update(base::asBytes(epochHour));
  auto mac = h.final();
  if (!crypto::ctEqual(base::ByteSpan(mac).first(kMacLength), r.subspan(macAt, kMacLength))) {
    return {MarkedMessage::invalid};
  }
  return {MarkedMessage::complete, macAt + kMacLength};
}

base::Status clientHandshake(DkConn& conn, const SharedSecret& kB,
                             const uniformdh::PrivateKey& sessionKey, TicketStore& store) {
  auto& net = *conn.inner();
  // The lookup uses the same address text under which decodePackets stores a received ticket.
  if (auto ticket = TRY(store.getTicket(conn.remoteAddr().text))) {
    // No answer comes: the first packets may follow at once.
    KeySchedule ks = keySchedule(ticket->key);
    auto padLen = static_cast<std::size_t>(csrand::intRange(0, kTicketMaxPadLength));
    // A message that cannot be built leaves UniformDH, which needs no ticket.
    if (auto msg = makeMarkedMessage(ticket->ticket, padLen, ks.c2sMacKey, epochHour())) {
      TRY(net.write(*msg));
      conn.initCrypto(ticket->key);
      crypto::wipe(ticket->key);
      return {};
    }
    crypto::wipe(ticket->key);
  }

  const std::string e = epochHour();  // checked against the reply too
  auto padLen = static_cast<std::size_t>(csrand::intRange(0, kClientMaxPadLength));
  auto msg = TRY(makeMarkedMessage(sessionKey.wire(), padLen, kB, e));
  TRY(net.write(msg));

  base::Bytes& r = conn.receiveBuffer();
  const crypto::HmacSha256 keyed(kB);
  uniformdh::PublicKey serverKey;
  std::optional<std::array<std::uint8_t, kMarkLength>> serverMark;
  std::uint8_t buf[kMaxHandshakeLength];
  std::size_t replyLen = 0;
  while (replyLen == 0) {
    std::size_t n = TRY(net.read(buf));
    r.insert(r.end(), buf, buf + n);
    // 224 bytes is a reply without padding: 192 of key, 16 of mark, 16 of MAC.
    if (r.size() < kServerMinHandshakeLength) continue;
    // The first 192 bytes do not change as more arrive, so key and mark are worked out once.
    if (!serverMark) {
      TRY(serverKey.SetBytes(base::ByteSpan(r).first(uniformdh::Size)));
      serverMark = mark(kB, serverKey.wire());
    }
    auto m = findMarkedMessage(r, uniformdh::Size, keyed, *serverMark, e);
    if (m.state == MarkedMessage::invalid) return base::fail(base::Error::protocol("invalid handshake"));
    if (m.state == MarkedMessage::complete) replyLen = m.length;
  }

  auto secret = TRY(uniformdh::Handshake(sessionKey, serverKey));
  auto master = crypto::sha256(secret);
  crypto::wipe(secret);
  // Drops exactly the reply: if 1000 bytes were read and it took 900, the other 100 already belong
  // to packets, and a wrong cut would put the decoder out of step.
  r.erase(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(replyLen));
  conn.initCrypto(master);
  crypto::wipe(master);
  return {};
}

}  // namespace zarn4::transports::drovik
