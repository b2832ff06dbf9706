#pragma once
// The two-way relay between a local and a remote connection.

#include "base/error.hpp"
#include "platform/net/conn.hpp"

namespace zarn4::zarn4proxy {

// Copies a->b and b->a until both directions have ended. Whichever direction ends first
// closes both connections, so the other ends promptly; its result (a clean end of input is
// success) is returned and the teardown error of the other direction is dropped.
base::Status copyLoop(const platform::net::ConnPtr& a, const platform::net::ConnPtr& b);

}  // namespace zarn4::zarn4proxy
