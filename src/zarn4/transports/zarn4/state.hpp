#pragma once
// The bridge's long-term identity, kept in "zarn4_state.json" in the state directory, and the
// bridge line for the operator in "zarn4_bridgeline.txt".

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "pt/pt.hpp"
#include "zarn4/common/drbg/drbg.hpp"
#include "zarn4/common/skeld/skeld.hpp"

namespace zarn4::transports::zarn4 {

inline constexpr std::string_view kStateFile = "zarn4_state.json";
inline constexpr std::string_view kBridgeFile = "zarn4_bridgeline.txt";
inline constexpr std::size_t kCertLength = 52;

// NodeID followed by the identity public key; its text is standard base64 without the
// final "==" (70 characters).
struct ServerCert {
  std::array<std::uint8_t, kCertLength> raw{};

  static ServerCert from(const common::skeld::NodeID& id, const common::skeld::PublicKey& pk);
  // "failed to decode cert: %s", "cert length %d is invalid"
  static base::Result<ServerCert> fromText(std::string_view text);
  std::string text() const;
  common::skeld::NodeID nodeID() const;
  common::skeld::PublicKey publicKey() const;
};

// The members of the state file, as text, before they are checked.
struct JsonServerState {
  std::string nodeID, privateKey, publicKey, drbgSeed;
  std::int64_t iatMode = 0;
};

struct ServerState {
  common::skeld::NodeID nodeID;
  common::skeld::Keypair identityKey;
  common::drbg::Seed drbgSeed;
  int iatMode = 0;
  ServerCert cert;
};

// Identity from the options when "private-key" is given, else from the state file (created
// on first use); both files are then rewritten atomically.
base::Result<ServerState> serverStateFromArgs(const std::string& stateDir,
                                              const std::optional<pt::Args>& options);

// Compact JSON in the fixed member order, no spaces, no final line feed.
std::string encodeJsonServerState(const JsonServerState& st);
// Member names match without regard to case; unknown members are ignored.
base::Result<JsonServerState> decodeJsonServerState(std::string_view text);
std::string bridgeLineText(const ServerCert& cert, int iatMode);

}  // namespace zarn4::transports::zarn4
