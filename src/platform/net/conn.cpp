#include "platform/net/conn.hpp"

namespace platform::net {

base::Result<std::size_t> PacketConn::readBatch(std::span<const base::MutByteSpan> bufs,
                                                std::span<std::size_t> lens,
                                                std::span<Addr> froms) {
  if (bufs.empty()) return std::size_t{0};
  lens[0] = TRY(readFrom(bufs[0], froms.empty() ? nullptr : &froms[0]));
  return std::size_t{1};
}

base::Status PacketConn::writeBatch(std::span<const base::ByteSpan> pkts, const Addr& to) {
  for (auto p : pkts) TRY(writeTo(p, to));
  return {};
}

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
