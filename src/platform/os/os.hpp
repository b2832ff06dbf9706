#pragma once
// Process-level facilities: environment, signals, the parent process and its death.

#include <csignal>
#include <initializer_list>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/time.hpp"

namespace platform::os {

// The variable's value as set, empty text included; nullopt when unset.
std::optional<std::string> getenv(const char* name);

int parentPid();
// Asks the kernel to send sig to this process when the thread that forked it exits.
base::Status setParentDeathSignal(int sig);

// Ignores SIGPIPE so that writes to a closed pipe or socket fail with EPIPE instead.
void ignoreSigpipe();

// Blocks the signals in the calling thread; threads started afterwards inherit the mask, so
// call it in main before spawning anything, then take the signals with waitSignal.
void blockSignals(std::initializer_list<int> sigs);
// Waits for one of the (blocked) signals until the deadline; nullopt on timeout.
std::optional<int> waitSignal(std::initializer_list<int> sigs,
                              base::Deadline deadline = base::kNoDeadline);

// Reads fd and discards everything until end of file; returns the read error if one ended it.
base::Status drainUntilEof(int fd);

}  // namespace platform::os
