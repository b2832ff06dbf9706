#pragma once
// The reproducible bytes kcp-echo-client sends, and the echo server's side, shared by the
// programs, their test and the benchmarks.

#include <cstdint>
#include <memory>

#include "base/bytes.hpp"
#include "platform/kcp/listener.hpp"

namespace testbed::kcp_echo {

// Byte i of the stream: a fixed function of i, so either end can check any stretch.
void fillPattern(std::uint64_t offset, base::MutByteSpan out);
bool matchesPattern(std::uint64_t offset, base::ByteSpan in);

// Accepts KCP sessions on l, runs the multiplexer's server side on each and echoes every
// stream, until l closes. Runs on threads of its own.
void serveEcho(std::shared_ptr<platform::kcp::Listener> l);

}  // namespace testbed::kcp_echo
