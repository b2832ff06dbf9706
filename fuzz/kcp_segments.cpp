// KCP segment input: datagrams cut from the input (a length byte each) go into an engine
// that also sends, reads and updates on a moving clock. Whatever arrives, every datagram it
// sends stays within one header and the MTU, the receive side stays within its bound, and
// reading never yields more than arrived.

#include <cstddef>
#include <cstdint>

#include "fuzz/common/fuzz.hpp"
#include "platform/kcp/kcp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace kcp = platform::kcp;
  fuzz::Input in(data, size);
  std::uint32_t conv = in.byte() | in.byte() << 8;
  kcp::Kcp k(conv, [](base::ByteSpan d) {
    FUZZ_CHECK(d.size() >= kcp::kOverhead);
    FUZZ_CHECK(d.size() <= kcp::kMtu);
  });
  std::uint32_t now = 0x7FFFFF00u;  // time wraps during the run
  std::uint8_t buf[4096];
  std::size_t readTotal = 0;
  int steps = 0;
  while (!in.empty() && ++steps < 2000) {
    std::uint8_t op = in.byte();
    switch (op % 5) {
      case 0: {
        auto d = in.bytes(in.byte() * 6);
        // A datagram with the session's conv in front, so more of it gets parsed.
        base::Bytes dg;
        base::ByteWriter(dg).u32le(conv).bytes(d);
        (void)k.input(dg, now);
        break;
      }
      case 1:
        (void)k.input(in.bytes(in.byte() * 6), now);
        break;
      case 2:
        k.send(in.bytes(in.byte() * 8));
        break;
      case 3:
        readTotal += k.recv(base::MutByteSpan(buf, 1 + in.byte() * 16));
        break;
      default:
        now += in.byte() * 37;
        k.update(now);
        break;
    }
    FUZZ_CHECK(k.rcvHeld() <= kcp::kRcvBufBytes);
  }
  FUZZ_CHECK(readTotal <= size);
  return 0;
}
