#pragma once
// What the end-to-end tests and the demo check with: digests of reproducible bulk streams,
// and the descriptors and threads a process holds.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/error.hpp"
#include "base/time.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/net/conn.hpp"

namespace testbed::kelvo {

// Writes n bytes of a pseudo-random stream fixed by seed and returns their SHA-256.
base::Result<platform::crypto::Digest32> sendStream(platform::net::Conn& c, std::uint64_t seed,
                                                    std::size_t n);
// Reads exactly n bytes and returns their SHA-256.
base::Result<platform::crypto::Digest32> recvStream(platform::net::Conn& c, std::size_t n);

std::size_t openFds(pid_t pid);
std::size_t threadCount(pid_t pid);
// Resident memory (VmRSS) in KiB, and CPU time (user and system) in seconds; 0 when the
// process is gone.
long residentKiB(pid_t pid);
double cpuSeconds(pid_t pid);

class Child;
// The allocator's own account of a child, asked through gdb (which must be on the machine):
// what it holds from the system against what the program still uses. A leak shows in inUse;
// memory freed but kept (retention) only in held and in the resident figure.
struct HeapStats {
  int arenas = 0;
  long heldKiB = 0, inUseKiB = 0;
};
base::Result<HeapStats> heapStats(Child& c);
// Asks the child's allocator to give back what it holds and does not use.
base::Status trimHeap(Child& c);

// Waits, within limit, for pred to hold.
bool eventually(const std::function<bool()>& pred, base::Duration limit);

}  // namespace testbed::kelvo
