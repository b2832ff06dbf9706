#pragma once
// Shared pieces of the TLS client tests: fixed randomness and a ClientHello mask that blanks
// what differs between connections (random, session ID, GREASE values, key share data).

#include <cstdint>
#include <string>

#include "base/bytes.hpp"
#include "platform/encoding/encoding.hpp"
#include "platform/tls/hello.hpp"

namespace tests::tls {

// A counter stream: deterministic, and different for every draw.
struct CountingRand {
  std::uint8_t next = 1;
  void operator()(base::MutByteSpan b) {
    for (auto& x : b) x = next++;
  }
};

inline base::Bytes fromHex(std::string hex) {
  std::string clean;
  for (char c : hex)
    if (std::isxdigit(static_cast<unsigned char>(c))) clean += c;
  base::Bytes out;
  for (std::size_t i = 0; i + 1 < clean.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(clean.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::uint16_t maskGrease(std::uint16_t v) {
  return platform::tls::isGrease(v) ? platform::tls::kGreasePlaceholder : v;
}

// Returns the message with the per-connection fields blanked, or empty if it does not parse.
inline base::Bytes maskHello(base::ByteSpan msg) {
  base::ByteReader r(msg);
  base::Bytes out;
  base::ByteWriter w(out);
  std::uint8_t type;
  std::uint32_t len;
  std::uint16_t ver;
  base::ByteSpan random, sid, suites, comp;
  if (!r.u8(type) || !r.u24be(len) || !r.u16be(ver) || !r.bytes(32, random) ||
      !r.prefixedBytes8(sid) || !r.prefixedBytes16(suites) || !r.prefixedBytes8(comp))
    return {};
  w.u8(type).u24be(len).u16be(ver).zeros(32).u8(static_cast<std::uint8_t>(sid.size())).zeros(sid.size());
  w.u16be(static_cast<std::uint16_t>(suites.size()));
  for (std::size_t i = 0; i + 1 < suites.size(); i += 2) w.u16be(maskGrease(base::getU16be(&suites[i])));
  w.u8(static_cast<std::uint8_t>(comp.size())).bytes(comp);
  if (r.empty()) return out;
  base::ByteReader exts;
  if (!r.prefixed16(exts) || !r.empty()) return {};
  w.u16be(static_cast<std::uint16_t>(exts.remaining()));
  while (!exts.empty()) {
    std::uint16_t t;
    base::ByteSpan body;
    if (!exts.u16be(t) || !exts.prefixedBytes16(body)) return {};
    w.u16be(maskGrease(t)).u16be(static_cast<std::uint16_t>(body.size()));
    base::ByteReader b(body);
    if (t == 10) {  // groups
      std::uint16_t n, g;
      if (!b.u16be(n)) return {};
      w.u16be(n);
      while (b.u16be(g)) w.u16be(maskGrease(g));
    } else if (t == 43) {  // versions
      std::uint8_t n;
      std::uint16_t v;
      if (!b.u8(n)) return {};
      w.u8(n);
      while (b.u16be(v)) w.u16be(maskGrease(v));
    } else if (t == 51) {  // key shares: groups kept (GREASE masked), keys blanked
      std::uint16_t n, g;
      base::ByteSpan key;
      if (!b.u16be(n)) return {};
      w.u16be(n);
      while (b.u16be(g) && b.prefixedBytes16(key)) {
        w.u16be(maskGrease(g)).u16be(static_cast<std::uint16_t>(key.size())).zeros(key.size());
      }
    } else {
      w.bytes(body);
    }
  }
  return out;
}

}  // namespace tests::tls
