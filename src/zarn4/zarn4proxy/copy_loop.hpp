#pragma once
// The two-way relay between a local and a remote connection.

#include "base/error.hpp"
#include "platform/net/conn.hpp"
#include "platform/net/relay.hpp"

namespace zarn4::zarn4proxy {

// Copies a->b and b->a until both directions have ended. The end of one direction is passed
// on as a half-close and the other keeps running, up to a minute of silence; an error in
// either closes both connections. The result of the direction that ended first is returned
// (a clean end of input is success); the other is dropped.
base::Status copyLoop(const platform::net::ConnPtr& a, const platform::net::ConnPtr& b,
                      const platform::net::RelayOptions& opts = {});

}  // namespace zarn4::zarn4proxy
