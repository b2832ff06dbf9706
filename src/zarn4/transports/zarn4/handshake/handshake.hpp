#pragma once
// The two zarn4 handshake messages. Each looks like random bytes of random length: a 32-byte
// Elligator 2 representative, random padding, a 16-byte mark that only someone who knows the
// bridge's identity key and node ID can compute (it tells where the padding ends), and a
// 16-byte MAC bound to the current hour. The server's reply also carries skeld's Auth.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "platform/crypto/crypto.hpp"
#include "zarn4/common/replayfilter/replayfilter.hpp"
#include "zarn4/common/skeld/skeld.hpp"

namespace zarn4::transports::zarn4::handshake {

inline constexpr std::size_t kMaxHandshakeLength = 8192;
inline constexpr std::size_t kMarkLength = 16;
inline constexpr std::size_t kMacLength = 16;
inline constexpr std::size_t kRepresentativeLength = 32;
inline constexpr std::size_t kAuthLength = 32;
inline constexpr std::size_t kClientMinHandshakeLength =
    kRepresentativeLength + kMarkLength + kMacLength;
inline constexpr std::size_t kServerMinHandshakeLength =
    kRepresentativeLength + kAuthLength + kMarkLength + kMacLength;
// The seed frame the server sends right behind its message: frame 18 + packet 3 + seed 24.
inline constexpr std::size_t kInlineSeedFrameLength = 45;
inline constexpr std::size_t kClientMinPadLength =
    (kServerMinHandshakeLength + kInlineSeedFrameLength) - kClientMinHandshakeLength;
inline constexpr std::size_t kClientMaxPadLength = kMaxHandshakeLength - kClientMinHandshakeLength;
inline constexpr std::size_t kServerMinPadLength = 0;
inline constexpr std::size_t kServerMaxPadLength =
    kMaxHandshakeLength - (kServerMinHandshakeLength + kInlineSeedFrameLength);
static_assert(kClientMinPadLength == 77 && kClientMaxPadLength == 8128);
static_assert(kServerMaxPadLength == 8051);

inline constexpr std::string_view kErrMarkNotFoundYetText = "handshake: M_[C,S] not found yet";
inline constexpr std::string_view kErrInvalidHandshakeText = "handshake: Failed to find M_[C,S]";
inline constexpr std::string_view kErrReplayedHandshakeText = "handshake: Replay detected";
inline constexpr std::string_view kErrSkeldFailedText = "handshake: skeld handshake failure";

// Not fatal: the caller reads more bytes and parses the whole buffer again.
bool isNotFoundYet(const base::Error& e);
// "handshake: MAC mismatch: Dervied: %s Received: %s." (sic), lower-case hex.
base::Error invalidMacError(base::ByteSpan derived, base::ByteSpan received);
// "handshake: skeld AUTH mismatch: Derived: %s Received:%s.", lower-case hex.
base::Error invalidAuthError(base::ByteSpan derived, base::ByteSpan received);

// Where the handshake reads the time: the wall clock for the epoch hour that both ends mix into
// their MACs, the monotonic clock for the replay filter. Tests replace either.
struct Clocks {
  std::function<std::int64_t()> unixSeconds;
  std::function<base::Clock::time_point()> monotonic;

  static Clocks system();
};

// Unix time divided by 3600.
std::int64_t getEpochHour(const Clocks& clocks);

// The position of mark in buf between start and min(buf.size(), maxPos), with room for the
// 16-byte MAC behind it, or -1. fromTail: only the position just before the final 16 bytes is
// compared, in constant time; otherwise the first occurrence counts. A mark of another length
// than 16 stops the process.
std::ptrdiff_t findMarkMac(base::ByteSpan mark, base::ByteSpan buf, std::size_t start,
                           std::size_t maxPos, bool fromTail);

struct Options {
  Clocks clocks = Clocks::system();
  // Padding length; negative draws it from the side's range (tests pin it).
  int padLength = -1;
};

// One per outgoing connection; one thread.
class ClientHandshake {
 public:
  // The session key pair must have a representative.
  ClientHandshake(const common::skeld::NodeID& nodeID,
                  const common::skeld::PublicKey& serverIdentity,
                  const common::skeld::Keypair& sessionKey, Options opts = {});

  // The client message; the random source's error if padding cannot be drawn.
  base::Result<base::Bytes> generateHandshake();

  struct ServerMessage {
    std::size_t length;  // bytes of the server message; what follows belongs to the frames
    common::skeld::KeySeed keySeed;
  };
  // Given all bytes received so far.
  base::Result<ServerMessage> parseServerHandshake(base::ByteSpan resp);

 private:
  common::skeld::NodeID nodeID_;
  common::skeld::PublicKey serverIdentity_;
  common::skeld::Keypair sessionKey_;
  Options opts_;
  std::size_t padLen_;
  platform::crypto::HmacSha256 mac_;  // keyed with B || node ID; copied for each use
  std::string epochHour_;
  bool seen_ = false;
  common::skeld::Representative serverRepresentative_;
  common::skeld::Auth serverAuth_{};
  std::array<std::uint8_t, kMarkLength> serverMark_{};
};

// One per incoming connection; one thread. The filter is shared by the factory.
class ServerHandshake {
 public:
  // The session key pair must have a representative.
  ServerHandshake(const common::skeld::NodeID& nodeID, const common::skeld::Keypair& identityKey,
                  const common::skeld::Keypair& sessionKey, Options opts = {});

  // Given all bytes received so far. A MAC that matches is recorded in the filter even if the
  // message fails later on.
  base::Result<common::skeld::KeySeed> parseClientHandshake(
      common::replayfilter::ReplayFilter& filter, base::ByteSpan req);
  // The reply; only after parseClientHandshake succeeded.
  base::Result<base::Bytes> generateHandshake();

 private:
  common::skeld::NodeID nodeID_;
  common::skeld::Keypair identityKey_;
  common::skeld::Keypair sessionKey_;
  Options opts_;
  std::size_t padLen_;
  platform::crypto::HmacSha256 mac_;
  std::string epochHour_;  // the hour string that validated the client's MAC
  common::skeld::Auth auth_{};
  bool seen_ = false;
  bool done_ = false;
  common::skeld::Representative clientRepresentative_;
  std::array<std::uint8_t, kMarkLength> clientMark_{};
};

}  // namespace zarn4::transports::zarn4::handshake
