#pragma once
// The host's log: off unless enabled, a level threshold, a level prefix on every line, and
// scrubbing of addresses and network errors unless unsafe logging was asked for.

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"

namespace zarn4::common::log {

enum class Level { kError = 1, kWarn = 2, kInfo = 3, kDebug = 4 };

// "invalid log level '%s'" with the text as given.
base::Status SetLogLevel(std::string_view level);
Level level();

// Points the process logger at path (append, created 0600) or, when disabled, at nothing.
// On an open failure nothing changes.
base::Status Init(bool enable, const std::string& path, bool unsafe);
bool enabled();
bool unsafe();

// Writes one time-stamped line through the process logger, with no filtering. Before Init the
// logger writes to standard error.
void Print(std::string_view msg);
// Print, then exit with status 1.
[[noreturn]] void Fatal(std::string_view msg);

namespace detail {
void emit(std::string_view prefix, std::string_view msg);
inline bool allows(Level l) { return enabled() && static_cast<int>(level()) >= static_cast<int>(l); }
// Redirects the logger (tests); -1 discards.
void setFd(int fd);
}  // namespace detail

template <class... A>
void Noticef(fmt::format_string<A...> f, A&&... a) {
  if (enabled()) detail::emit("[NOTICE]: ", fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void Errorf(fmt::format_string<A...> f, A&&... a) {
  if (detail::allows(Level::kError)) detail::emit("[ERROR]: ", fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void Warnf(fmt::format_string<A...> f, A&&... a) {
  if (detail::allows(Level::kWarn)) detail::emit("[WARN]: ", fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void Infof(fmt::format_string<A...> f, A&&... a) {
  if (detail::allows(Level::kInfo)) detail::emit("[INFO]: ", fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void Debugf(fmt::format_string<A...> f, A&&... a) {
  if (detail::allows(Level::kDebug)) detail::emit("[DEBUG]: ", fmt::format(f, std::forward<A>(a)...));
}

// "[scrubbed]:PORT", or "[scrubbed]" when the text has no port.
std::string ElideAddr(std::string_view addr);
// The error's text with addresses removed when it is a network error.
std::string ElideError(const base::Error& err);

}  // namespace zarn4::common::log
