#pragma once
// Fixed labels of zarn2; both ends must hold the same strings. The data labels are those of
// zarn3.

#include <string_view>

#include "zarn4/transports/zarn3/labels.hpp"

namespace zarn4::transports::zarn2 {

inline constexpr std::string_view kInitiatorPadLabel = "Initiator zarn2 handshake pad";
inline constexpr std::string_view kResponderPadLabel = "Responder zarn2 handshake pad";
inline constexpr std::string_view kInitiatorDataLabel = zarn3::kInitiatorDataLabel;
inline constexpr std::string_view kResponderDataLabel = zarn3::kResponderDataLabel;

static_assert(kInitiatorPadLabel.size() == 29);
static_assert(kResponderPadLabel.size() == 29);
static_assert(kInitiatorDataLabel.size() == 25);
static_assert(kResponderDataLabel.size() == 25);

}  // namespace zarn4::transports::zarn2
