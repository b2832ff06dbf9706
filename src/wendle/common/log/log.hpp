#pragma once
// The process log of wendle-client: every line stamped with the UTC date and time
// ("2006/01/02 15:04:05 "), ended with a line feed when the message has none, and written to
// the output in one piece. The output is standard error until the program replaces it (a file,
// a scrubber, or a sink that discards everything).

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace wendle::log {

// Receives each whole line, stamp included. Calls are serialised.
using Output = std::function<void(std::string_view line)>;

void setOutput(Output out);
// Back to standard error.
void resetOutput();
// Drops every line (cheaper than an output that ignores them).
void discard();

// Writes one line: the stamp, then msg.
void print(std::string_view msg);

// fmt-style formatting; "{}" inserts the plain text form of a value.
template <class... Args>
void printf(fmt::format_string<Args...> f, Args&&... args) {
  print(fmt::format(f, std::forward<Args>(args)...));
}

// The stamp for a point of wall-clock time, "YYYY/MM/DD HH:MM:SS " in UTC.
std::string stamp(std::int64_t unixSeconds);

}  // namespace wendle::log
