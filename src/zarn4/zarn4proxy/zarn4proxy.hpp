#pragma once
// The host program's entry: flags, version, log, mode, state directory, transports, the
// client or server set-up, then the termination monitor decides when to exit.

#include <functional>
#include <string>

#include "base/error.hpp"

namespace zarn4::zarn4proxy {

inline constexpr const char* kVersion = "0.0.12";

// "zarn4proxy-0.0.12"
std::string getVersion();
// Writes "ENV-ERROR <msg>" and returns an error with msg as its text.
base::Error ptEnvError(const std::string& msg);
// Client mode (true) or server mode (false), from which transport variable is set.
base::Result<bool> ptIsClient();

// Runs the program; never returns. registerExtra, when given, registers transports after the
// built-in ones (test programs use it).
[[noreturn]] void Main(int argc, char** argv,
                       const std::function<base::Status()>& registerExtra = {});

}  // namespace zarn4::zarn4proxy
