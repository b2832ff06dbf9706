#pragma once
// Fixed key-derivation labels of zarn3; both ends must hold the same strings. zarn2 reuses the
// two data labels.

#include <string_view>

namespace zarn4::transports::zarn3 {

inline constexpr std::string_view kInitiatorDataLabel = "Initiator zarn stream key";
inline constexpr std::string_view kResponderDataLabel = "Responder zarn stream key";
inline constexpr std::string_view kInitiatorMagicLabel = "Initiator magic";
inline constexpr std::string_view kResponderMagicLabel = "Responder magic";

static_assert(kInitiatorDataLabel.size() == 25);
static_assert(kResponderDataLabel.size() == 25);
static_assert(kInitiatorMagicLabel.size() == 15);
static_assert(kResponderMagicLabel.size() == 15);

}  // namespace zarn4::transports::zarn3
