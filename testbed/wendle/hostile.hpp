#pragma once
// The ways the testbed volunteer proxy can turn against the client it serves. Each bends the
// bridge-to-client direction (and, for noread, stops taking the client's messages), so that a
// test can see what a stranger relaying the session can make the client hold or do.

#include <functional>
#include <optional>
#include <string_view>

#include "base/bytes.hpp"
#include "base/sync.hpp"
#include "platform/net/conn.hpp"

namespace testbed::wendle {

enum class Misbehaviour {
  none,
  junk,       // random bytes instead of the bridge's
  bigPrefix,  // a data record announcing 1 MiB, whose body then trickles
  oversize,   // the bridge's records, and between them 1 MiB data records of junk in the
              // largest messages the channel takes
  padding,    // padding records only, without end
  tiny,       // a flood of one-byte messages (empty padding records), nothing else
  blackHole,  // the client's messages reach the bridge; nothing comes back
  withhold,   // one of the bridge's data segments, and every resend of it, is dropped
  forge,      // withhold, and forged data segments after the hole, filling the window
  replay,     // the bridge's datagrams, and older ones sent again at random
  duplicate,  // every datagram of the bridge twice
  noRead,     // after a few messages the client's are no longer taken at all
};

std::optional<Misbehaviour> misbehaviourNamed(std::string_view name);

// Carries the bridge's bytes to the client as m bends them, until the bridge ends, a send
// fails or done is set. send takes one data channel message and waits while the channel is
// backed up; false ends the relay.
void relayToClient(Misbehaviour m, platform::net::Conn& bridge,
                   const std::function<bool(base::ByteSpan)>& send, base::Event& done);

}  // namespace testbed::wendle
