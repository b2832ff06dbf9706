#include "testbed/wendle/hostile.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "base/thread.hpp"
#include "platform/kcp/kcp.hpp"
#include "wendle/common/encapsulation/encapsulation.hpp"

namespace testbed::wendle {

namespace encap = ::wendle::common::encapsulation;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kChunk = 16 * 1024;
// The largest message either end announces.
constexpr std::size_t kLargestMessage = 256 * 1024;
// Past the first handshake and a few round trips, so the session is under way when it bites.
constexpr std::uint32_t kVictimSn = 32;

struct Rng {
  std::uint64_t x = 0x2545F4914F6CDD1DULL;
  std::uint64_t next() {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  }
  void fill(base::MutByteSpan b) {
    for (auto& v : b) v = static_cast<std::uint8_t>(next());
  }
};

base::Bytes record(base::ByteSpan body, bool data = true) {
  std::uint8_t prefix[3];
  std::size_t n = encap::encodePrefix(body.size(), data, prefix);
  base::Bytes out(prefix, prefix + n);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

struct Segment {
  std::uint32_t conv = 0, sn = 0, una = 0;
  std::uint8_t cmd = 0;
  base::ByteSpan bytes;  // header and payload
};

// The whole segments of one datagram; a torn tail is left out.
std::vector<Segment> segmentsOf(base::ByteSpan d) {
  std::vector<Segment> out;
  base::ByteReader r(d);
  while (r.remaining() >= platform::kcp::kOverhead) {
    base::ByteSpan start = r.rest();
    Segment s;
    std::uint8_t frg;
    std::uint16_t wnd;
    std::uint32_t ts, len;
    (void)r.u32le(s.conv), (void)r.u8(s.cmd), (void)r.u8(frg), (void)r.u16le(wnd), (void)r.u32le(ts),
        (void)r.u32le(s.sn), (void)r.u32le(s.una), (void)r.u32le(len);
    if (!r.skip(len)) break;
    s.bytes = start.first(platform::kcp::kOverhead + len);
    out.push_back(s);
  }
  return out;
}

base::Bytes forgedSegment(std::uint32_t conv, std::uint32_t sn, std::uint32_t una, Rng& rng) {
  base::Bytes payload(platform::kcp::kMss);
  rng.fill(payload);
  base::ByteWriter w;
  w.u32le(conv).u8(platform::kcp::kCmdPush).u8(0).u16le(0xffff).u32le(0).u32le(sn).u32le(una)
      .u32le(static_cast<std::uint32_t>(payload.size())).bytes(payload);
  return w.take();
}

// Runs fn on a thread of its own beside the relay; joined when this ends.
class Beside {
 public:
  template <class Fn>
  void start(Fn fn) {
    if (auto t = base::spawn(std::move(fn))) t_ = std::move(*t);
  }
  ~Beside() {
    over.set();
    if (t_.joinable()) t_.join();
  }
  base::Event over;

 private:
  base::Thread t_;
};

// The bridge's datagrams, one record per message, as mode bends them.
void relayDatagrams(Misbehaviour m, platform::net::Conn& bridge,
                    const std::function<bool(base::ByteSpan)>& send, base::Event& done) {
  encap::BufferedReader<platform::net::Conn> in(bridge);
  Rng rng;
  base::Bytes junk;
  auto lastJunk = base::Clock::now();
  if (m == Misbehaviour::oversize) {
    junk.resize(encap::kMaxRecordLength);
    rng.fill(junk);
    junk = record(junk);
  }
  std::optional<std::uint32_t> victim;
  std::atomic<std::uint32_t> una{0};
  std::deque<base::Bytes> seen;
  // Last, so that its thread is joined before what it uses goes.
  Beside beside;
  while (!done.isSet()) {
    auto d = encap::ReadData(in);
    if (!d) break;
    switch (m) {
      case Misbehaviour::withhold:
      case Misbehaviour::forge: {
        base::Bytes kept;
        for (const auto& s : segmentsOf(*d)) {
          una = s.una;
          if (s.cmd == platform::kcp::kCmdPush && !victim && s.sn >= kVictimSn) {
            victim = s.sn;
            if (m == Misbehaviour::forge) {
              // Everything after the hole, as far as a window of 65535 segments reaches.
              beside.start([&, conv = s.conv, first = s.sn + 1] {
                Rng frng;
                for (std::uint32_t k = 0; k < 65000 && !done.isSet() && !beside.over.isSet(); ++k) {
                  if (!send(record(forgedSegment(conv, first + k, una, frng)))) break;
                }
              });
            }
          }
          if (s.cmd == platform::kcp::kCmdPush && victim && s.sn == *victim) continue;
          kept.insert(kept.end(), s.bytes.begin(), s.bytes.end());
        }
        if (!kept.empty() && !send(record(kept))) return;
        break;
      }
      case Misbehaviour::replay: {
        if (!send(record(*d))) return;
        seen.push_back(std::move(*d));
        if (seen.size() > 256) seen.pop_front();
        if (rng.next() % 2 == 0 && !send(record(seen[rng.next() % seen.size()]))) return;
        break;
      }
      case Misbehaviour::duplicate: {
        auto r = record(*d);
        if (!send(r) || !send(r)) return;
        break;
      }
      case Misbehaviour::oversize: {
        if (!send(record(*d))) return;
        if (base::Clock::now() - lastJunk >= 250ms) {
          lastJunk = base::Clock::now();
          for (std::size_t at = 0; at < junk.size(); at += kLargestMessage) {
            if (!send(base::ByteSpan(junk).subspan(at, std::min(kLargestMessage, junk.size() - at)))) return;
          }
        }
        break;
      }
      default:
        if (!send(record(*d))) return;
    }
  }
}

}  // namespace

std::optional<Misbehaviour> misbehaviourNamed(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, Misbehaviour>, 12> kNames{{
      {"none", Misbehaviour::none},
      {"junk", Misbehaviour::junk},
      {"bigprefix", Misbehaviour::bigPrefix},
      {"oversize", Misbehaviour::oversize},
      {"padding", Misbehaviour::padding},
      {"tiny", Misbehaviour::tiny},
      {"blackhole", Misbehaviour::blackHole},
      {"withhold", Misbehaviour::withhold},
      {"forge", Misbehaviour::forge},
      {"replay", Misbehaviour::replay},
      {"duplicate", Misbehaviour::duplicate},
      {"noread", Misbehaviour::noRead},
  }};
  for (const auto& [n, m] : kNames) {
    if (n == name) return m;
  }
  return std::nullopt;
}

void relayToClient(Misbehaviour m, platform::net::Conn& bridge,
                   const std::function<bool(base::ByteSpan)>& send, base::Event& done) {
  Rng rng;
  std::vector<std::uint8_t> buf(kChunk);
  switch (m) {
    case Misbehaviour::junk:
      while (!done.isSet()) {
        rng.fill(buf);
        if (!send(base::ByteSpan(buf.data(), 1000))) return;
        done.waitFor(50ms);
      }
      return;
    case Misbehaviour::bigPrefix: {
      // 1 MiB announced, five bytes a second: fresh enough never to look silent.
      const std::uint8_t prefix[] = {0xff, 0xff, 0x7f};
      if (!send(prefix)) return;
      while (!done.waitFor(200ms)) {
        std::uint8_t b = static_cast<std::uint8_t>(rng.next());
        if (!send(base::ByteSpan(&b, 1))) return;
      }
      return;
    }
    case Misbehaviour::tiny: {
      const std::uint8_t emptyPadding = 0x00;
      while (!done.isSet() && send(base::ByteSpan(&emptyPadding, 1))) {
      }
      return;
    }
    case Misbehaviour::padding: {
      base::Bytes body(kChunk - 3);
      rng.fill(body);
      auto pad = record(body, false);
      while (!done.isSet() && send(pad)) done.waitFor(10ms);
      return;
    }
    case Misbehaviour::none:
    case Misbehaviour::blackHole:
    case Misbehaviour::noRead:
      for (;;) {
        auto n = bridge.read(buf);
        if (!n) return;
        if (m != Misbehaviour::blackHole && !send(base::ByteSpan(buf.data(), *n))) return;
      }
    default:
      relayDatagrams(m, bridge, send, done);
  }
}

}  // namespace testbed::wendle
