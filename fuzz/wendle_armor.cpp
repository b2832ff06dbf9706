// Armor pages: any page ends in a payload or a defined error, read in any piece size, and a
// payload armored as the broker does it decodes back.
#include "fuzz/common/fuzz.hpp"
#include "platform/encoding/encoding.hpp"
#include "wendle/common/amp/amp.hpp"

namespace amp = wendle::common::amp;

namespace {

std::string drain(amp::ArmorDecoder& d, std::size_t piece, std::string* err) {
  std::string out;
  std::uint8_t buf[64];
  for (int i = 0; i < 1 << 20; ++i) {
    auto n = d.read(base::MutByteSpan(buf, piece));
    if (!n) {
      *err = n.error().text();
      return out;
    }
    FUZZ_CHECK(*n > 0 && *n <= piece);
    out.append(reinterpret_cast<char*>(buf), *n);
  }
  FUZZ_CHECK(false);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::size_t piece = in.byte() % 64 + 1;
  const std::string page = in.restString();
  std::string err1, err2;
  auto a = amp::NewArmorDecoder(page);
  fuzz::ScriptConn conn(base::asBytes(page), piece);
  auto b = amp::NewArmorDecoder(
      [&conn](base::MutByteSpan out) { return conn.read(out); });
  FUZZ_CHECK(a.has_value() == b.has_value());
  if (!a) {
    FUZZ_CHECK(a.error().text() == b.error().text());
  } else {
    std::string out1 = drain(**a, 64, &err1), out2 = drain(**b, piece, &err2);
    FUZZ_CHECK(out1 == out2 && err1 == err2);
  }

  // The page's bytes as a payload, armored in elements of at most 32 KiB.
  std::string armored = "0" + platform::encoding::base64Encode(base::asBytes(page));
  std::string html = "<html><body>";
  for (std::size_t i = 0; i < armored.size(); i += 1000) html += "<pre>\n" + armored.substr(i, 1000) + "\n</pre>";
  auto c = amp::NewArmorDecoder(html + "</body></html>");
  FUZZ_CHECK(c.has_value());
  std::string err3;
  FUZZ_CHECK(drain(**c, piece, &err3) == page && err3 == "EOF");
  return 0;
}
