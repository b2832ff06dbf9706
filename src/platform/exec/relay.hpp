#pragma once
// The two-way relay between two connections of one loop.

#include "platform/exec/conn.hpp"
#include "platform/net/relay.hpp"

namespace platform::exec {

// As net::relay: copies both ways until both directions have ended; a clean end of one
// direction is passed on with closeWrite while the other keeps going, for at most the
// linger time of silence; an error closes both. Returns the result of the direction that
// ended first and closes both connections. An idle direction holds no buffer.
// Both must belong to the calling coroutine's loop.
Task<base::Status> relay(AsyncConnPtr a, AsyncConnPtr b, net::RelayOptions opts = {});

}  // namespace platform::exec
