#pragma once
// The end-to-end benchmarks stop at the first thing that fails, saying what it was.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/error.hpp"

namespace bench {

[[noreturn]] inline void die(const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, why.c_str());
  std::exit(1);
}

template <class T>
T must(base::Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().text());
  return std::move(*r);
}
inline void must(base::Status s, const char* what) {
  if (!s) die(std::string(what) + ": " + s.error().text());
}

}  // namespace bench
