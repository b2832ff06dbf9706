#pragma once
// The end of the process for a broken invariant: a caller's bug, or a library that cannot
// work at all. Never for bad input from outside, which is an Error.

#include <string_view>

namespace base {

// Writes msg and a newline to standard error and aborts.
[[noreturn]] void fatal(std::string_view msg);

}  // namespace base
