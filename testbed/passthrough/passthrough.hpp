#pragma once
// A test transport: the client sends kHello after connecting, the server checks it, then
// bytes pass unchanged.
//
// Client arguments: "reject" makes ParseArgs fail. Server options: "fail" makes
// ServerFactory fail. clientOnly transports refuse the server side like client-only methods.

#include <string>
#include <string_view>

#include "zarn4/transports/base/base.hpp"

namespace testbed::passthrough {

inline constexpr std::string_view kHello = "passthru";

zarn4::transports::TransportPtr make(std::string name, bool clientOnly = false);
// Registers "passthrough", "passthrough2" and the client-only "clientonly".
base::Status registerAll();

}  // namespace testbed::passthrough
