#pragma once
// The connection to the daemon for connections that run on the executor's loops.

#include "platform/exec/conn.hpp"
#include "pt/pt.hpp"

namespace pt {

// DialOr from a coroutine on a loop, where the connection stays. info must outlive it.
platform::exec::Task<base::Result<platform::exec::AsyncConnPtr>> dialOrAsync(const ServerInfo& info,
                                                                             std::string clientAddr,
                                                                             std::string methodName);

}  // namespace pt
