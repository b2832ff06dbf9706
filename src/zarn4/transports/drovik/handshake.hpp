#pragma once
// drovik handshakes. UniformDH: X || P_C || M_C || MAC_C, answered by Y || P_S || M_S || MAC_S,
// where M = HMAC(kB, key)[:16] marks the end of the padding and MAC covers everything before
// it plus the epoch hour. Ticket: T || P || M || MAC under a key derived from the ticket key,
// with no answer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "platform/crypto/crypto.hpp"
#include "zarn4/common/uniformdh/uniformdh.hpp"
#include "zarn4/transports/drovik/packet.hpp"
#include "zarn4/transports/drovik/ticket_store.hpp"

namespace zarn4::transports::drovik {

inline constexpr std::size_t kSharedSecretLength = 20;
inline constexpr std::size_t kMarkLength = 16;
inline constexpr std::size_t kMacLength = 16;
inline constexpr std::size_t kMaxHandshakeLength = 1532;
inline constexpr int kClientMaxPadLength =
    static_cast<int>(kMaxHandshakeLength - common::uniformdh::Size - kMarkLength - kMacLength);
inline constexpr int kTicketMaxPadLength =
    static_cast<int>(kMaxHandshakeLength - kTicketLength - kMarkLength - kMacLength);
inline constexpr std::size_t kServerMinHandshakeLength =
    common::uniformdh::Size + kMarkLength + kMacLength;
inline constexpr std::size_t kMarkSearchEnd = kMaxHandshakeLength - kMacLength;
inline constexpr base::Duration kHandshakeTimeout = std::chrono::seconds(60);
static_assert(kClientMaxPadLength == 1308 && kTicketMaxPadLength == 1388);

using SharedSecret = std::array<std::uint8_t, kSharedSecretLength>;

// The current Unix hour in decimal.
std::string epochHour();

// The result of looking for head || P || M || MAC at the start of r, where mark is M and
// MAC = HMAC(head || P || M || epochHour)[:16] under the key of keyed.
struct MarkedMessage {
  enum State { incomplete, invalid, complete } state;
  std::size_t length = 0;  // of the whole message, when complete
};
MarkedMessage findMarkedMessage(base::ByteSpan r, std::size_t headLen,
                                const platform::crypto::HmacSha256& keyed, base::ByteSpan mark,
                                std::string_view epochHour);

// head || P || M || MAC with P of padLen random bytes.
base::Result<base::Bytes> makeMarkedMessage(base::ByteSpan head, std::size_t padLen,
                                            base::ByteSpan macKey, std::string_view epochHour);

// First 16 bytes of HMAC(key, data).
std::array<std::uint8_t, kMarkLength> mark(base::ByteSpan key, base::ByteSpan data);

using MasterKey = std::array<std::uint8_t, kMasterKeyLength>;

// The steps of one client handshake, for the threaded and the loop connections alike.
class ClientHandshake {
 public:
  explicit ClientHandshake(const SharedSecret& kB) : kB_(kB), keyed_(kB) {}
  ~ClientHandshake();
  ClientHandshake(const ClientHandshake&) = delete;
  ClientHandshake& operator=(const ClientHandshake&) = delete;

  // The message of a ticket handshake, after which no reply comes and the ticket's key is the
  // master key; none when it cannot be built, which leaves UniformDH, needing no ticket.
  std::optional<base::Bytes> ticketHello(const Ticket& ticket);
  // The UniformDH message under sessionKey; its epoch hour is kept for the reply.
  base::Result<base::Bytes> dhHello(const common::uniformdh::PrivateKey& sessionKey);
  // Looks for the bridge's reply at the start of r, all bytes received since the hello: its
  // length once complete, 0 while more is needed.
  base::Result<std::size_t> findReply(base::ByteSpan r);
  // After findReply: the master key shared with the bridge (a modular exponentiation).
  base::Result<MasterKey> dhMasterKey(const common::uniformdh::PrivateKey& sessionKey) const;

 private:
  SharedSecret kB_;
  const platform::crypto::HmacSha256 keyed_;
  std::string epochHour_;
  common::uniformdh::PublicKey serverKey_;
  std::optional<std::array<std::uint8_t, kMarkLength>> serverMark_;
};

// The client's side on a fresh packet connection: a ticket for the remote address if the
// store holds one, else UniformDH with kB under sessionKey, or a key made here without one.
base::Status clientHandshake(DkConn& conn, const SharedSecret& kB,
                             const std::optional<common::uniformdh::PrivateKey>& sessionKey,
                             TicketStore& store);

}  // namespace zarn4::transports::drovik
