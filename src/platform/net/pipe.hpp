#pragma once
// An in-memory, full-duplex stream connection pair with deadlines, for tests and for
// joining two layers in one process.

#include <cstddef>
#include <utility>

#include "platform/net/conn.hpp"

namespace platform::net {

// Each direction buffers up to capacity bytes; a writer blocks while its direction is full.
// After one end closes, the other end reads what is buffered, then eof; writes to a closed
// pipe fail.
std::pair<ConnPtr, ConnPtr> pipe(std::size_t capacity = 64 * 1024);

}  // namespace platform::net
