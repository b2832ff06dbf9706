#pragma once
// Fixed labels of the skeld key exchange. Client and bridge must hold identical bytes; changing
// any of them splits the deployment.

#include <string_view>

namespace zarn4::common::skeld::labels {

inline constexpr std::string_view kProtocol = "zarn4-skeld-x25519-hmac1";
// The protocol label with a suffix, built at compile time so the parts cannot drift apart.
inline constexpr char kMacBytes[] = "zarn4-skeld-x25519-hmac1|tag";
inline constexpr char kSeedKeyBytes[] = "zarn4-skeld-x25519-hmac1|seed-derive";
inline constexpr char kVerifyBytes[] = "zarn4-skeld-x25519-hmac1|verify-val";
inline constexpr char kExpandBytes[] = "zarn4-skeld-x25519-hmac1|expand-key";

// HMAC key of Auth.
inline constexpr std::string_view kMac{kMacBytes, sizeof kMacBytes - 1};
// HMAC key of KeySeed and the HKDF salt of Kdf.
inline constexpr std::string_view kSeedKey{kSeedKeyBytes, sizeof kSeedKeyBytes - 1};
// HMAC key of the intermediate verify value.
inline constexpr std::string_view kVerify{kVerifyBytes, sizeof kVerifyBytes - 1};
// HKDF info of Kdf.
inline constexpr std::string_view kExpand{kExpandBytes, sizeof kExpandBytes - 1};
// Last field of the auth input: the role that proves its identity.
inline constexpr std::string_view kServerRole = "bridge";

static_assert(kProtocol.size() == 24);
static_assert(kMac.size() == 28 && kMac.starts_with(kProtocol));
static_assert(kSeedKey.size() == 36 && kSeedKey.starts_with(kProtocol));
static_assert(kVerify.size() == 35 && kVerify.starts_with(kProtocol));
static_assert(kExpand.size() == 35 && kExpand.starts_with(kProtocol));
static_assert(kServerRole.size() == 6);

}  // namespace zarn4::common::skeld::labels
