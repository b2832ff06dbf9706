#pragma once
// The two-way byte relay between two connections, shared by every program that joins a
// local connection to a remote one.

#include "base/error.hpp"
#include "base/time.hpp"
#include "platform/net/conn.hpp"

namespace platform::net {

struct RelayOptions {
  // Once one direction has ended, how long the other may stay silent (no byte read or
  // written) before both connections are closed: a peer that never ends its side cannot
  // hold the connection forever.
  base::Duration linger = std::chrono::seconds(60);
};

// Copies a->b and b->a, on the calling thread and one more, until both directions have
// ended. A clean end of one direction's input is passed on with closeWrite of its
// destination while the other direction keeps running (bytes still on their way back are
// not lost); an error in either direction closes both connections, so the other ends at
// once. Returns the result of the direction that ended first; a clean end is success. Both
// connections are closed on return. Fails without relaying when no thread can be started.
base::Status relay(const ConnPtr& a, const ConnPtr& b, const RelayOptions& opts = {});

}  // namespace platform::net
