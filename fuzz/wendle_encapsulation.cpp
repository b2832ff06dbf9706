// Encapsulation records: reading arbitrary bytes ends in a datagram or a defined error, and
// whatever was read writes back to bytes that read the same.
#include "fuzz/common/fuzz.hpp"
#include "wendle/common/encapsulation/encapsulation.hpp"

namespace enc = wendle::common::encapsulation;

namespace {
struct Sink {
  base::Bytes out;
  base::Status write(base::ByteSpan b) {
    out.insert(out.end(), b.begin(), b.end());
    return {};
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::size_t chunk = in.byte() % 16 + 1;
  fuzz::ScriptConn conn(in.rest(), chunk);
  enc::BufferedReader<fuzz::ScriptConn> br(conn, 64);
  Sink sink;
  std::vector<base::Bytes> got;
  for (int i = 0; i < 10000; ++i) {
    auto d = enc::ReadData(br);
    if (!d) {
      const auto& e = d.error();
      FUZZ_CHECK(e.isEof() || e.kind() == base::ErrorKind::unexpected_eof ||
                 e.text() == "length prefix is too long");
      break;
    }
    FUZZ_CHECK(d->size() <= enc::kMaxRecordLength);
    FUZZ_CHECK(enc::WriteData(sink, *d).value() >= d->size() + 1);
    got.push_back(std::move(*d));
  }
  fuzz::ScriptConn again(sink.out, 5);
  for (const auto& want : got) FUZZ_CHECK(enc::ReadData(again).value() == want);
  FUZZ_CHECK(enc::ReadData(again).error().isEof());
  return 0;
}
