/*
 * Builds and checks the two messages that open a connection, and yields the key seed on both
 * sides. Each message is a representative, random padding, a mark and a MAC, with the server's
 * auth value behind its representative. The mark, computed from the representative, tells the
 * reader where padding of unknown length ends. The client calls generateHandshake, then
 * parseServerHandshake on the growing reply; the server calls parseClientHandshake on the growing
 * request, then generateHandshake. epochHour_ ties the two together: the hour the client sent
 * under also goes into the reply's MAC.
 */
#include "zarn4/transports/zarn4/handshake/handshake.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/fatal.hpp"
#include "platform/encoding/encoding.hpp"
#include "zarn4/common/csrand/csrand.hpp"
#include "zarn4/internal/x25519ell2/x25519ell2.hpp"

namespace zarn4::transports::zarn4::handshake {
namespace {

namespace crypto = platform::crypto;
namespace skeld = common::skeld;
using Mark = std::array<std::uint8_t, kMarkLength>;


base::Error errNotFoundYet() {
  return base::Error::needInput(std::string(kErrMarkNotFoundYetText));
}
base::Error errInvalidHandshake() {
  return base::Error(std::string(kErrInvalidHandshakeText), base::ErrorKind::protocol);
}
base::Error errReplayed() {
  return base::Error(std::string(kErrReplayedHandshakeText), base::ErrorKind::protocol);
}
base::Error errSkeldFailed() {
  return base::Error(std::string(kErrSkeldFailedText), base::ErrorKind::protocol);
}

// Every mark and MAC is HMAC-SHA256 keyed with B || node ID, cut to 16 bytes.
crypto::HmacSha256 handshakeMac(const skeld::PublicKey& identity, const skeld::NodeID& nodeID) {
  // Both sides must build the same bytes: the client from the server identity it was given, the
  // server from its own public key. A client with other values sends a mark that the server does
  // not find.
  std::array<std::uint8_t, skeld::kKeyLength + skeld::kNodeIDLength> key;
  std::copy(identity.bytes.begin(), identity.bytes.end(), key.begin());
  std::copy(nodeID.bytes.begin(), nodeID.bytes.end(), key.begin() + skeld::kKeyLength);
  return crypto::HmacSha256(key);
}

Mark truncated(const crypto::Digest32& d) {
  Mark m;
  std::copy_n(d.begin(), m.size(), m.begin());
  return m;
}

// Takes h by value, so the keyed state in mac_ can be used again after final. a and b are hashed
// as one run of bytes.
Mark macOf(crypto::HmacSha256 h, base::ByteSpan a, std::string_view b = {}) {
  return truncated(h.update(a).update(base::asBytes(b)).final());
}

std::size_t padLength(int pinned, std::size_t min, std::size_t max) {
  // A negative value asks for random padding; a pinned one outside min..max stops the process.
  if (pinned < 0) {
    return static_cast<std::size_t>(
        common::csrand::intRange(static_cast<int>(min), static_cast<int>(max)));
  }
  const auto p = static_cast<std::size_t>(pinned);
  if (p < min || p > max) base::fatal(fmt::format("BUG: handshake padding {} outside {}..{}", p, min, max));
  return p;
}

const skeld::Representative& representativeOf(const skeld::Keypair& kp) {
  // Not every X25519 public key has a representative, so the key pair must have been generated
  // with one. The constructors call this to stop early instead of in the middle of a handshake.
  if (kp.representative() == nullptr) base::fatal("BUG: handshake session key without representative");
  return *kp.representative();
}

skeld::PublicKey publicKeyOf(const skeld::Representative& r) {
  skeld::PublicKey pk;
  internal::x25519ell2::RepresentativeToPublicKey(pk.bytes, r.bytes);
  return pk;
}

}  // namespace

bool isNotFoundYet(const base::Error& e) { return e.needsInput(); }

base::Error invalidMacError(base::ByteSpan derived, base::ByteSpan received) {
  return base::Error(fmt::format("handshake: MAC mismatch: Dervied: {} Received: {}.",
                                 platform::encoding::hexEncode(derived),
                                 platform::encoding::hexEncode(received)),
                     base::ErrorKind::protocol);
}

base::Error invalidAuthError(base::ByteSpan derived, base::ByteSpan received) {
  return base::Error(fmt::format("handshake: skeld AUTH mismatch: Derived: {} Received:{}.",
                                 platform::encoding::hexEncode(derived),
                                 platform::encoding::hexEncode(received)),
                     base::ErrorKind::protocol);
}

// The first clock gives the epoch hour, so it has to agree roughly with the peer's; the second one
// times the replay filter.
Clocks Clocks::system() {
  return Clocks{
      [] {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
      },
      [] { return base::Clock::now(); },
  };
}

// Whole hours since the Unix epoch: 7199 seconds give 1 and 7200 give 2.
std::int64_t getEpochHour(const Clocks& clocks) { return clocks.unixSeconds() / 3600; }

std::ptrdiff_t findMarkMac(base::ByteSpan mark, base::ByteSpan buf, std::size_t start,
                           std::size_t maxPos, bool fromTail) {
  if (mark.size() != kMarkLength) base::fatal(fmt::format("BUG: Invalid mark length: {}", mark.size()));
  const std::size_t end = std::min(buf.size(), maxPos);
  // The first two tests keep end - start from going below zero. Too few bytes for a mark and a MAC
  // count as not found, like a missing mark.
  if (start > buf.size() || end < start || end - start < kMarkLength + kMacLength) return -1;

  if (fromTail) {
    const std::size_t pos = end - kMarkLength - kMacLength;
    return crypto::ctEqual(buf.subspan(pos, kMarkLength), mark) ? static_cast<std::ptrdiff_t>(pos)
                                                                : -1;
  }
  // The client scans the whole window: the reply is followed by frames. This comparison is
  // not constant time, which is fine: the mark is public once it is on the wire.
  auto window = buf.subspan(start, end - start);
  auto it = std::search(window.begin(), window.end(), mark.begin(), mark.end());
  if (it == window.end()) return -1;
  const std::size_t pos = start + static_cast<std::size_t>(it - window.begin());
  // The mark may have arrived ahead of its full MAC; -1 then lets the caller wait for the rest.
  if (pos + kMarkLength + kMacLength > end) return -1;
  return static_cast<std::ptrdiff_t>(pos);
}

// Client.

ClientHandshake::ClientHandshake(const skeld::NodeID& nodeID,
                                 const skeld::PublicKey& serverIdentity,
                                 const skeld::Keypair& sessionKey, Options opts)
    : nodeID_(nodeID),
      serverIdentity_(serverIdentity),
      sessionKey_(sessionKey),
      opts_(std::move(opts)),
      padLen_(padLength(opts_.padLength, kClientMinPadLength, kClientMaxPadLength)),
      mac_(handshakeMac(serverIdentity, nodeID)) {
  (void)representativeOf(sessionKey_);
}

base::Result<base::Bytes> ClientHandshake::generateHandshake() {
  const auto& repr = representativeOf(sessionKey_);
  const Mark mark = macOf(mac_, repr.bytes);

  base::Bytes msg;
  msg.reserve(kClientMinHandshakeLength + padLen_);
  base::ByteWriter w(msg);
  w.bytes(repr.bytes);
  TRY(common::csrand::bytes(w.extend(padLen_)));
  w.bytes(mark);

  // Kept for parseServerHandshake, since the server answers under this hour even if the clock has
  // moved on by then.
  epochHour_ = std::to_string(getEpochHour(opts_.clocks));
  // The MAC is computed before w.bytes appends it, so it covers what msg holds so far,
  // representative, padding and mark, followed by the hour.
  w.bytes(macOf(mac_, msg, epochHour_));
  return msg;
}

base::Result<ClientHandshake::ServerMessage> ClientHandshake::parseServerHandshake(
    base::ByteSpan resp) {
  // resp must hold the reply from its first byte on every call, not just the new bytes: the
  // leading fields are read once, but the mark search and the MAC go over the message again.
  if (resp.size() < kServerMinHandshakeLength) return base::fail(errNotFoundYet());
  if (!seen_) {
    base::ByteReader r(resp);
    (void)r.copy(serverRepresentative_.bytes);
    (void)r.copy(serverAuth_);
    serverMark_ = macOf(mac_, serverRepresentative_.bytes);
    seen_ = true;
  }

  const std::ptrdiff_t found = findMarkMac(serverMark_, resp, kRepresentativeLength + kAuthLength,
                                           kMaxHandshakeLength, false);
  if (found < 0) {
    if (resp.size() >= kMaxHandshakeLength) return base::fail(errInvalidHandshake());
    return base::fail(errNotFoundYet());
  }
  const auto pos = static_cast<std::size_t>(found);

  const Mark derived = macOf(mac_, resp.first(pos + kMarkLength), epochHour_);
  const auto received = resp.subspan(pos + kMarkLength, kMacLength);
  if (!crypto::ctEqual(derived, received)) return base::fail(invalidMacError(derived, received));

  const skeld::PublicKey serverPublic = publicKeyOf(serverRepresentative_);
  auto hs = skeld::ClientHandshake(sessionKey_, serverPublic, serverIdentity_, nodeID_);
  if (!hs.ok) return base::fail(errSkeldFailed());
  if (!crypto::ctEqual(hs.auth, serverAuth_)) {
    return base::fail(invalidAuthError(hs.auth, serverAuth_));
  }
  // The first value is the length of the handshake; what follows it in resp belongs to the frames.
  return ServerMessage{pos + kMarkLength + kMacLength, hs.keySeed};
}

// Server.

ServerHandshake::ServerHandshake(const skeld::NodeID& nodeID, const skeld::Keypair& identityKey,
                                 const skeld::Keypair& sessionKey, Options opts)
    : nodeID_(nodeID),
      identityKey_(identityKey),
      sessionKey_(sessionKey),
      opts_(std::move(opts)),
      padLen_(padLength(opts_.padLength, kServerMinPadLength, kServerMaxPadLength)),
      mac_(handshakeMac(identityKey.publicKey(), nodeID)) {
  (void)representativeOf(sessionKey_);
}

base::Result<skeld::KeySeed> ServerHandshake::parseClientHandshake(
    common::replayfilter::ReplayFilter& filter, base::ByteSpan req) {
  if (req.size() < kClientMinHandshakeLength) return base::fail(errNotFoundYet());
  if (!seen_) {
    base::ByteReader r(req);
    (void)r.copy(clientRepresentative_.bytes);
    clientMark_ = macOf(mac_, clientRepresentative_.bytes);
    seen_ = true;
  }

  // The client sends nothing after its MAC until it has the reply, so only the tail can hold
  // the mark: one constant-time comparison per call.
  const std::ptrdiff_t found = findMarkMac(clientMark_, req, kRepresentativeLength + kClientMinPadLength,
                                           kMaxHandshakeLength, true);
  if (found < 0) {
    if (req.size() >= kMaxHandshakeLength) return base::fail(errInvalidHandshake());
    return base::fail(errNotFoundYet());
  }
  const auto pos = static_cast<std::size_t>(found);
  const auto received = req.subspan(pos + kMarkLength, kMacLength);
  const auto body = req.first(pos + kMarkLength);

  // All three hours are always tried, so the timing does not tell which one matched. The body
  // is hashed once; only the hour string differs.
  crypto::HmacSha256 bodyMac = mac_;
  bodyMac.update(body);
  const std::int64_t hour = getEpochHour(opts_.clocks);
  bool macFound = false;
  // Neighbouring hours are accepted to allow for clocks that differ: a client at hour 100 and a
  // server at 101 meet at hour - 1.
  for (std::int64_t h : {hour, hour - 1, hour + 1}) {
    std::string epoch = std::to_string(h);
    const Mark derived = macOf(bodyMac, base::asBytes(epoch));
    // ctEqual stands on the left of && so that it runs for each hour, even after a match.
    if (crypto::ctEqual(derived, received) && !macFound) {
      macFound = true;
      // The filter is given just MACs that verified, so junk does not fill it. As the MAC is
      // recorded here, parsing the same accepted message again would find it in the filter.
      if (filter.testAndSet(opts_.clocks.monotonic(), received)) return base::fail(errReplayed());
      // The reply must use the client's hour, which may differ from ours, or the client's MAC
      // check fails.
      epochHour_ = std::move(epoch);
    }
  }
  // The mark search ends at kMaxHandshakeLength, so bytes past the MAC turn up here just when req
  // is longer than that.
  if (!macFound || req.size() > pos + kMarkLength + kMacLength) {
    return base::fail(errInvalidHandshake());
  }

  const skeld::PublicKey clientPublic = publicKeyOf(clientRepresentative_);
  auto hs = skeld::ServerHandshake(clientPublic, sessionKey_, identityKey_, nodeID_);
  if (!hs.ok) return base::fail(errSkeldFailed());
  auth_ = hs.auth;
  done_ = true;
  return hs.keySeed;
}

base::Result<base::Bytes> ServerHandshake::generateHandshake() {
  // done_ is set once auth_ and epochHour_ are in place, and the reply needs both.
  if (!done_) base::fatal("BUG: server handshake reply built before the client's message was accepted");
  const auto& repr = representativeOf(sessionKey_);
  const Mark mark = macOf(mac_, repr.bytes);

  base::Bytes msg;
  // The capacity includes kInlineSeedFrameLength beyond this message, so that many bytes can be
  // appended to msg without a reallocation.
  msg.reserve(kServerMinHandshakeLength + padLen_ + kInlineSeedFrameLength);
  base::ByteWriter w(msg);
  w.bytes(repr.bytes).bytes(auth_);
  TRY(common::csrand::bytes(w.extend(padLen_)));
  w.bytes(mark);
  w.bytes(macOf(mac_, msg, epochHour_));
  return msg;
}

}  // namespace zarn4::transports::zarn4::handshake
