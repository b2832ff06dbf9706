/*
 * Loops over short reads, each into the unfilled rest of buf, until it is full; an empty buf
 * succeeds without reading.
 */
#include "platform/net/conn.hpp"

namespace platform::net {

base::Status readFull(Conn& c, base::MutByteSpan buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = c.read(buf.subspan(got));
    if (!n) {
      if (n.error().isEof() && got > 0) return base::fail(base::Error::unexpectedEof());
      return base::fail(n.error());
    }
    got += *n;
  }
  return {};
}

}  // namespace platform::net
