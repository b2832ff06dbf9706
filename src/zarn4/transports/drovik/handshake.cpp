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

ClientHandshake::~ClientHandshake() { crypto::wipe(kB_); }

std::optional<base::Bytes> ClientHandshake::ticketHello(const Ticket& ticket) {
  KeySchedule ks = keySchedule(ticket.key);
  auto padLen = static_cast<std::size_t>(csrand::intRange(0, kTicketMaxPadLength));
  auto msg = makeMarkedMessage(ticket.ticket, padLen, ks.c2sMacKey, epochHour());
  if (!msg) return std::nullopt;
  return std::move(*msg);
}

base::Result<base::Bytes> ClientHandshake::dhHello(const uniformdh::PrivateKey& sessionKey) {
  epochHour_ = epochHour();  // checked against the reply too
  auto padLen = static_cast<std::size_t>(csrand::intRange(0, kClientMaxPadLength));
  return makeMarkedMessage(sessionKey.wire(), padLen, kB_, epochHour_);
}

base::Result<std::size_t> ClientHandshake::findReply(base::ByteSpan r) {
  if (r.size() < kServerMinHandshakeLength) return 0;
  if (!serverMark_) {
    TRY(serverKey_.SetBytes(r.first(uniformdh::Size)));
    serverMark_ = mark(kB_, serverKey_.wire());
  }
  auto m = findMarkedMessage(r, uniformdh::Size, keyed_, *serverMark_, epochHour_);
  if (m.state == MarkedMessage::invalid) return base::fail(base::Error::protocol("invalid handshake"));
  return m.state == MarkedMessage::complete ? m.length : 0;
}

base::Result<MasterKey> ClientHandshake::dhMasterKey(const uniformdh::PrivateKey& sessionKey) const {
  auto secret = TRY(uniformdh::Handshake(sessionKey, serverKey_));
  MasterKey master = crypto::sha256(secret);
  crypto::wipe(secret);
  return master;
}

base::Status clientHandshake(DkConn& conn, const SharedSecret& kB,
                             const std::optional<uniformdh::PrivateKey>& sessionKey, TicketStore& store) {
  auto& net = *conn.inner();
  ClientHandshake hs(kB);
  if (auto ticket = TRY(store.getTicket(conn.remoteAddr().text))) {
    auto msg = hs.ticketHello(*ticket);
    if (msg) {
      // No answer comes: the first packets may follow at once.
      TRY(net.write(*msg));
      conn.initCrypto(ticket->key);
    }
    crypto::wipe(ticket->key);
    if (msg) return {};
  }

  const uniformdh::PrivateKey key = sessionKey ? *sessionKey : TRY(uniformdh::GenerateKey(csrand::bytes));
  TRY(net.write(TRY(hs.dhHello(key))));
  base::Bytes& r = conn.receiveBuffer();
  std::uint8_t buf[kMaxHandshakeLength];
  std::size_t replyLen = 0;
  while (replyLen == 0) {
    std::size_t n = TRY(net.read(buf));
    r.insert(r.end(), buf, buf + n);
    replyLen = TRY(hs.findReply(r));
  }
  auto master = TRY(hs.dhMasterKey(key));
  r.erase(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(replyLen));
  conn.initCrypto(master);
  crypto::wipe(master);
  return {};
}

}  // namespace zarn4::transports::drovik
