#pragma once
// The pieces of wendle-client's entry that tests drive directly: options, the configuration
// a SOCKS connection's arguments make, the log file's place, the relay and the program itself.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/exec/conn.hpp"
#include "pt/pt.hpp"
#include "wendle/client/lib/transport.hpp"

namespace wendle::client {

using lib::ClientConfig;

// The ICE option or argument: white space trimmed at both ends, then split at every ",".
std::vector<std::string> splitIceList(std::string_view text);

// Applies the per-connection SOCKS arguments, in the order ampcache, front, ice, max, url.
// A "max" that is not a decimal integer is the error "Invalid SOCKS arg: max= <value>".
base::Status applySocksArgs(ClientConfig& cfg, const pt::Args& args);

// Where the log file goes: the name itself, or with toStateDir the cleaned join of the state
// directory and the name (an absolute name still lands under the state directory).
std::string logFilePath(const std::string& name, const std::string& stateDir, bool toStateDir);

// Lexical path cleaning: repeated separators and "." dropped, ".." resolved.
std::string cleanPath(std::string_view p);

// Relays both ways until both directions ended, passing an end of stream on (closeWrite) and
// giving the other direction at most `linger` of silence after that; an error in either
// direction ends both at once and is logged with its direction. The SOCKS side's end counts
// even while the relay is blocked writing into the transport. Both connections are closed
// on return. The linger is short: the session cannot tell the far end about a half-close, so
// an application that has closed for good keeps its session only for that long.
// Both belong to the caller's loop.
platform::exec::Task<void> copyLoop(platform::exec::AsyncConnPtr socks,
                                    platform::exec::AsyncConnPtr wendle,
                                    base::Duration linger = std::chrono::seconds(10));

// The whole program; returns the exit status.
int run(int argc, char** argv);

}  // namespace wendle::client
