/*
 * Prints a last message, which needs no terminating null, then aborts the process.
 */
#include "base/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace base {

void fatal(std::string_view msg) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(msg.size()), msg.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace base
