#pragma once
// A log writer that removes IPv4 and IPv6 addresses, with their ports, from every complete
// line before it reaches the output, so that a log file never records where the user or the
// proxies are.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace re2 {
class RE2;
}

namespace wendle::common::safelog {

// An address, optionally bracketed (IPv6), with an optional port.
extern const std::string_view kAddressPattern;
// The address standing between a start of text, a blank or a non-word character, and a
// blank, a colon and a blank, a non-word character or the end of text.
extern const std::string_view kFullPattern;
inline constexpr std::string_view kScrubbed = "[scrubbed]";

// The two patterns as Scrub runs them: over bytes, with a UTF-8 sequence taken as one
// character and any other byte (not UTF-8) as a character of its own, so that a stray byte
// next to an address cannot hide the address.
const re2::RE2& fullRegex();
const re2::RE2& addressRegex();

// Every non-overlapping match of the full pattern, left to right, with the addresses inside
// it replaced by "[scrubbed]". Two addresses one character apart share that character, so
// only the first of them is found.
std::string Scrub(std::string_view text);

class LogScrubber {
 public:
  using Output = std::function<base::Status(base::ByteSpan)>;
  explicit LogScrubber(Output output);

  // Buffers an incomplete last line; writes every complete line, scrubbed, with one write
  // of the output. Returns the full length given, or the output's error, in which case the
  // same lines are written again with the next call.
  base::Result<std::size_t> Write(base::ByteSpan p);
  base::Result<std::size_t> Write(std::string_view s) { return Write(base::asBytes(s)); }

  // Holds writes off, for callers that must write several pieces together.
  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }

 private:
  base::Result<std::size_t> writeLocked(base::ByteSpan p);

  Output output_;
  std::string buffer_;
  std::recursive_mutex mu_;
};

}  // namespace wendle::common::safelog
