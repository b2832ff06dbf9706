#include "platform/tls/hello.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <fmt/format.h>

#include "platform/crypto/crypto.hpp"
#include "platform/net/addr.hpp"
#include "platform/tls/alert.hpp"
#include "platform/tls/record.hpp"

namespace platform::tls {

bool isGrease(std::uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

std::uint16_t greaseValue(std::uint16_t seed) {
  std::uint16_t b = (seed & 0xf0) | 0x0a;
  return static_cast<std::uint16_t>((b << 8) | b);
}

std::string sniHostName(std::string_view name) {
  std::string_view host = name;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (platform::net::IpAddr::parse(host.substr(0, host.find('%')))) return "";
  if (host.ends_with('.')) host.remove_suffix(1);
  return std::string(host);
}

namespace {

base::Error helloError(const std::string& what) {
  return base::Error("tls: " + what, base::ErrorKind::generic);
}

using W = base::ByteWriter;
using WriteFn = base::Status (*)(const Extension&, W&);

base::Status none(const Extension&, W&) { return {}; }
base::Status raw(const Extension& e, W& w) {
  w.bytes(e.bytes);
  return {};
}
base::Status list16With16(const Extension& e, W& w) {
  return w.prefixed16([&](W& l) {
    for (std::uint16_t v : e.values) l.u16be(v);
  }) ? base::Status{} : w.status();
}
base::Status list16With8(const Extension& e, W& w) {
  return w.prefixed8([&](W& l) {
    for (std::uint16_t v : e.values) l.u16be(v);
  }) ? base::Status{} : w.status();
}
base::Status list8With8(const Extension& e, W& w) {
  return w.prefixedBytes8(e.bytes) ? base::Status{} : w.status();
}
base::Status serverName(const Extension& e, W& w) {
  // RFC 6066 section 3: one host_name entry.
  return w.prefixed16([&](W& l) {
    l.u8(0);
    return l.prefixedBytes16(base::asBytes(e.serverName));
  }) ? base::Status{} : w.status();
}
base::Status statusRequest(const Extension&, W& w) {
  w.u8(1).u16be(0).u16be(0);
  return {};
}
base::Status alpnList(const Extension& e, W& w) {
  return w.prefixed16([&](W& l) {
    for (const std::string& p : e.protocols) {
      if (p.empty() || !l.prefixedBytes8(base::asBytes(p))) return false;
    }
    return true;
  }) ? base::Status{} : base::fail(helloError("invalid ALPN protocol list"));
}
base::Status padding(const Extension& e, W& w) {
  w.zeros(e.bytes.size());
  return {};
}
base::Status recordSizeLimit(const Extension& e, W& w) {
  w.u16be(e.limit);
  return {};
}
base::Status cookie(const Extension& e, W& w) {
  return w.prefixedBytes16(e.bytes) ? base::Status{} : w.status();
}
base::Status keyShare(const Extension& e, W& w) {
  return w.prefixed16([&](W& l) {
    for (const KeyShareEntry& s : e.shares) {
      l.u16be(s.group);
      if (!l.prefixedBytes16(s.data)) return false;
    }
    return true;
  }) ? base::Status{} : w.status();
}
base::Status renegotiationInfo(const Extension&, W& w) {
  w.u8(0);
  return {};
}

struct ExtWriter {
  Ext kind;
  std::uint16_t type;
  WriteFn write;
};
// Indexed by Ext.
constexpr ExtWriter kWriters[] = {
    {Ext::server_name, 0, serverName},
    {Ext::status_request, 5, statusRequest},
    {Ext::supported_groups, 10, list16With16},
    {Ext::ec_point_formats, 11, list8With8},
    {Ext::signature_algorithms, 13, list16With16},
    {Ext::alpn, 16, alpnList},
    {Ext::signed_certificate_timestamp, 18, none},
    {Ext::padding, 21, padding},
    {Ext::extended_master_secret, 23, none},
    {Ext::compress_certificate, 27, list16With8},
    {Ext::record_size_limit, 28, recordSizeLimit},
    {Ext::session_ticket, 35, raw},
    {Ext::supported_versions, 43, list16With8},
    {Ext::cookie, 44, cookie},
    {Ext::psk_key_exchange_modes, 45, list8With8},
    {Ext::key_share, 51, keyShare},
    {Ext::next_protocol_negotiation, 13172, none},
    {Ext::channel_id, 30032, none},
    {Ext::renegotiation_info, 0xff01, renegotiationInfo},
    {Ext::grease, 0, raw},
    {Ext::generic, 0, raw},
};
static_assert(std::size(kWriters) == static_cast<std::size_t>(Ext::generic) + 1);

const ExtWriter& writerOf(Ext k) { return kWriters[static_cast<std::size_t>(k)]; }

std::uint16_t wireType(const Extension& e) {
  const ExtWriter& w = writerOf(e.kind);
  return (e.kind == Ext::grease || e.kind == Ext::generic) ? e.type : w.type;
}

base::Result<base::Bytes> body(const Extension& e) {
  base::Bytes b;
  W w(b);
  TRY(writerOf(e.kind).write(e, w));
  TRY(w.status());
  return b;
}

}  // namespace

std::uint16_t extType(Ext k) { return writerOf(k).type; }

bool ClientHelloID::isRandomized() const {
  return client == "Randomized" || client == "Randomized-ALPN" || client == "Randomized-NoALPN";
}

bool ClientHello::offersSuite(std::uint16_t s) const {
  return std::find(cipherSuites.begin(), cipherSuites.end(), s) != cipherSuites.end();
}

const Extension* ClientHello::find(Ext k) const {
  for (const Extension& e : extensions)
    if (e.kind == k) return &e;
  return nullptr;
}

std::vector<std::uint16_t> ClientHello::signatureSchemes() const {
  const Extension* e = find(Ext::signature_algorithms);
  return e ? e->values : std::vector<std::uint16_t>{};
}

std::vector<std::uint16_t> ClientHello::groups() const {
  const Extension* e = find(Ext::supported_groups);
  return e ? e->values : std::vector<std::uint16_t>{};
}

std::size_t unpaddedLength(const ClientHello& h) {
  std::size_t n = 44 + h.sessionId.size() + 2 * h.cipherSuites.size() +
                  (h.compressionMethods.empty() ? 1 : h.compressionMethods.size());
  for (const Extension& e : h.extensions) {
    if (e.kind == Ext::padding) continue;
    auto b = body(e);
    n += 4 + (b ? b->size() : 0);
  }
  return n;
}

base::Result<base::Bytes> MarshalClientHello(const ClientHello& h) {
  int paddings = 0;
  for (const Extension& e : h.extensions) paddings += e.kind == Ext::padding;
  if (paddings > 1) return base::fail(helloError("multiple padding extensions"));
  std::size_t unpadded = unpaddedLength(h);
  // The padding rule: hellos of 256 to 511 bytes are padded to 512, which some servers
  // need to avoid a hang; others send no padding extension at all.
  std::optional<std::size_t> padLen;
  if (unpadded >= 256 && unpadded <= 511) padLen = (512 - unpadded >= 5) ? 508 - unpadded : 1;
  std::vector<base::Bytes> bodies;
  std::size_t expected = unpadded;
  for (const Extension& e : h.extensions) {
    if (e.kind == Ext::padding) {
      bodies.emplace_back(padLen.value_or(0), 0);
      if (padLen) expected += 4 + *padLen;
      continue;
    }
    bodies.push_back(TRY(body(e)));
    if (bodies.back().size() > 0xffff) return base::fail(helloError("extension too long"));
  }
  bool anyExt = false;
  for (std::size_t i = 0; i < h.extensions.size(); ++i)
    if (h.extensions[i].kind != Ext::padding || padLen) anyExt = true;
  if (!anyExt) expected -= 2;

  base::Bytes out;
  W w(out);
  w.u8(1);
  base::Status st = w.prefixed24([&](W& m) -> base::Status {
    m.u16be(kVersion12).bytes(h.random);
    if (!m.prefixedBytes8(h.sessionId)) return m.status();
    if (!m.prefixed16([&](W& l) {
          for (std::uint16_t s : h.cipherSuites) l.u16be(s);
        }))
      return m.status();
    base::Bytes comp = h.compressionMethods.empty() ? base::Bytes{0} : h.compressionMethods;
    if (!m.prefixedBytes8(comp)) return m.status();
    if (!anyExt) return {};
    return m.prefixed16([&](W& l) {
      for (std::size_t i = 0; i < h.extensions.size(); ++i) {
        const Extension& e = h.extensions[i];
        if (e.kind == Ext::padding && !padLen) continue;
        l.u16be(wireType(e));
        if (!l.prefixedBytes16(bodies[i])) return false;
      }
      return true;
    }) ? base::Status{} : m.status();
  });
  TRY(st);
  if (out.size() != expected) return base::fail(helloError("ClientHello length mismatch"));
  return out;
}

base::Status ApplyPreset(const ClientHelloSpec& spec, HelloContext& ctx, ClientHello& out) {
  // 1. Versions.
  std::uint16_t lo = spec.tlsVersMin, hi = spec.tlsVersMax;
  if (lo == 0 && hi == 0) {
    int found = 0;
    for (const Extension& e : spec.extensions) {
      if (e.kind != Ext::supported_versions) continue;
      if (++found > 1) return base::fail(helloError("multiple supported_versions extensions"));
      lo = 0xffff;
      hi = 0;
      for (std::uint16_t v : e.values) {
        if (isGrease(v)) continue;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
      if (hi == 0) return base::fail(helloError("supported_versions lists no real version"));
    }
    if (found == 0) {
      lo = kVersion10;
      hi = kVersion12;
    }
  }
  if (lo < kVersion10 || lo > kVersion12)
    return base::fail(helloError(fmt::format("unsupported lowest version {:#06x}", lo)));
  if (hi < kVersion10 || hi > kVersion13 || hi < lo)
    return base::fail(helloError(fmt::format("unsupported highest version {:#06x}", hi)));
  out.minVersion = lo;
  out.maxVersion = hi;
  out.supportedVersions.clear();
  for (std::uint16_t v = hi; v >= lo; --v) out.supportedVersions.push_back(v);

  // 2. The base hello: the X25519 key pair every fingerprint may share (P-256 and the others
  // are made when a key share names them), and the session ID.
  out.keys.clear();
  out.keys.emplace(kX25519, TRY(KeyShare::generate(kX25519, ctx.rand)));
  out.sessionId.clear();
  bool offersTicket = false;
  for (const Extension& e : spec.extensions) offersTicket |= e.kind == Ext::session_ticket;
  out.resumingTicket = offersTicket && !ctx.sessionTicket.empty();
  if (out.resumingTicket && spec.getSessionID) {
    out.sessionId = spec.getSessionID(ctx.sessionTicket);
  } else if (hi >= kVersion13 || out.resumingTicket) {
    // Compatibility mode (RFC 8446 appendix D.4); for a resumed ticket, the echo of the
    // session ID tells the client the server accepted it (RFC 5077 section 3.4).
    out.sessionId.resize(32);
    ctx.rand(out.sessionId);
  }

  // 3. Random.
  ctx.rand(out.random);

  // 4. Suites and compression.
  out.cipherSuites = spec.cipherSuites;
  if (out.cipherSuites.empty())
    for (const Suite& s : implementedSuites()) out.cipherSuites.push_back(s.id);
  out.compressionMethods = spec.compressionMethods.empty() ? base::Bytes{0} : spec.compressionMethods;

  // 5. GREASE seeds.
  std::uint8_t seeds[10];
  ctx.rand(seeds);
  for (int i = 0; i < 5; ++i)
    out.greaseSeed[i] = static_cast<std::uint16_t>(seeds[2 * i] | (seeds[2 * i + 1] << 8));
  if (greaseValue(out.greaseSeed[2]) == greaseValue(out.greaseSeed[3])) out.greaseSeed[3] ^= 0x1010;

  // 6. GREASE suites.
  for (std::uint16_t& s : out.cipherSuites)
    if (s == kGreasePlaceholder) s = greaseValue(out.greaseSeed[0]);

  // 7. Extensions.
  out.extensions.clear();
  int greaseExts = 0;
  for (Extension e : spec.extensions) {
    switch (e.kind) {
      case Ext::grease:
        if (greaseExts == 0) {
          e.type = greaseValue(out.greaseSeed[2]);
          e.bytes.clear();
        } else if (greaseExts == 1) {
          e.type = greaseValue(out.greaseSeed[3]);
          e.bytes = {0};
        } else {
          return base::fail(helloError("at most 2 grease extensions are supported"));
        }
        ++greaseExts;
        break;
      case Ext::supported_groups:
        for (std::uint16_t& g : e.values)
          if (g == kGreasePlaceholder) g = greaseValue(out.greaseSeed[1]);
        break;
      case Ext::key_share:
        for (KeyShareEntry& s : e.shares) {
          if (s.group == kGreasePlaceholder || isGrease(s.group)) {
            s.group = greaseValue(out.greaseSeed[1]);
            continue;
          }
          if (s.data.size() > 1) continue;
          auto it = out.keys.find(s.group);
          if (it == out.keys.end()) {
            if (!groupSupported(s.group))
              return base::fail(helloError(fmt::format("unsupported key share group {}", s.group)));
            it = out.keys.emplace(s.group, TRY(KeyShare::generate(s.group, ctx.rand))).first;
          }
          s.data = it->second.publicValue();
        }
        break;
      case Ext::supported_versions:
        for (std::uint16_t& v : e.values)
          if (v == kGreasePlaceholder) v = greaseValue(out.greaseSeed[4]);
        break;
      case Ext::server_name:
        if (e.serverName.empty()) e.serverName = ctx.serverName;
        // IP literals and empty names are not sent (RFC 6066 section 3).
        if (e.serverName.empty()) continue;
        break;
      case Ext::session_ticket:
        if (e.bytes.empty() && out.resumingTicket) e.bytes = ctx.sessionTicket;
        break;
      case Ext::alpn:
        if (!ctx.alpn.empty()) e.protocols = ctx.alpn;
        break;
      default:
        break;
    }
    out.extensions.push_back(std::move(e));
  }
  return {};
}

// ---- the randomized generator ----

HelloPrng::HelloPrng(const std::array<std::uint8_t, 32>& seed) : seed_(seed) {}

std::uint64_t HelloPrng::uint64() {
  std::lock_guard lock(mu_);
  if (pos_ + 8 > out_.size()) {
    // A longer SHAKE256 output starts with the shorter one, so squeezing more is a re-run.
    std::size_t n = std::max<std::size_t>(2048, out_.size() * 2);
    out_.assign(n, 0);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_shake256(), nullptr);
    EVP_DigestUpdate(ctx, seed_.data(), seed_.size());
    EVP_DigestFinalXOF(ctx, out_.data(), n);
    EVP_MD_CTX_free(ctx);
  }
  std::uint64_t v = base::getU64be(out_.data() + pos_);
  pos_ += 8;
  return v;
}

std::int64_t HelloPrng::intn(std::int64_t n) {
  if (n <= 1) return 0;
  const std::uint64_t range = 1ULL << 63;
  const std::uint64_t limit = range - (range % static_cast<std::uint64_t>(n));
  for (;;) {
    std::uint64_t v = static_cast<std::uint64_t>(int63());
    if (v < limit) return static_cast<std::int64_t>(v % static_cast<std::uint64_t>(n));
  }
}

std::vector<int> HelloPrng::perm(int n) {
  std::vector<int> m(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) m[i] = i;
  shuffle(m);
  return m;
}

bool HelloPrng::FlipWeightedCoin(double w) {
  double x = static_cast<double>(int63()) / 9223372036854775808.0;
  return x > 1.0 - std::min(w, 1.0);
}

base::Result<ClientHelloSpec> generateRandomizedSpec(ClientHelloID& id,
                                                     const std::vector<std::string>& alpn) {
  if (!id.seed) {
    std::array<std::uint8_t, 32> s;
    platform::crypto::randomBytes(s);
    id.seed = s;
  }
  HelloPrng prng(*id.seed);
  bool withAlpn;
  if (id.client == "Randomized") withAlpn = prng.FlipWeightedCoin(0.7);
  else if (id.client == "Randomized-ALPN") withAlpn = true;
  else if (id.client == "Randomized-NoALPN") withAlpn = false;
  else return base::fail(helloError(fmt::format("using non-randomized ClientHelloID {} to generate randomized spec", id.str())));

  ClientHelloSpec spec;
  // 3. Every TLS 1.2 suite, TLS 1.2-only ones first, each part in a random order.
  std::vector<const Suite*> suites;
  for (const Suite& s : implementedSuites())
    if (s.kx != KeyExchange::tls13) suites.push_back(&s);
  std::vector<int> tags = prng.perm(static_cast<int>(suites.size()));
  std::vector<std::pair<int, const Suite*>> tagged;
  for (std::size_t i = 0; i < suites.size(); ++i) tagged.emplace_back(tags[i], suites[i]);
  std::sort(tagged.begin(), tagged.end(), [](const auto& a, const auto& b) {
    if (a.second->modern != b.second->modern) return a.second->modern;
    return a.first < b.first;
  });
  std::vector<std::uint16_t> shuffled;
  for (auto& [tag, s] : tagged) shuffled.push_back(s->id);

  // 4. TLS 1.3 or not. This client implements no RC4 suite, so there is none to remove.
  bool tls13 = prng.FlipWeightedCoin(0.4);
  if (tls13) {
    spec.tlsVersMin = kVersion10;
    spec.tlsVersMax = kVersion13;
    std::vector<std::uint16_t> t13 = {0x1301, 0x1302, 0x1303};
    prng.shuffle(t13);
    spec.cipherSuites = t13;
    for (std::uint16_t s : shuffled)
      if (s != 0x0005 && s != 0xc007 && s != 0xc011) spec.cipherSuites.push_back(s);
  } else {
    spec.tlsVersMin = kVersion10;
    spec.tlsVersMax = kVersion12;
    spec.cipherSuites = shuffled;
  }

  // 5. Thinning; the first suite stays.
  double n = static_cast<double>(spec.cipherSuites.size());
  for (std::size_t i = 1; i < spec.cipherSuites.size();) {
    if (prng.FlipWeightedCoin(0.4 * static_cast<double>(i) / n)) {
      spec.cipherSuites.erase(spec.cipherSuites.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }

  // 6. Signature algorithms.
  std::vector<std::uint16_t> sigs = {0x0403, 0x0401, 0x0503, 0x0501, 0x0201, 0x0601};
  if (prng.FlipWeightedCoin(0.63)) sigs.push_back(0x0203);
  if (prng.FlipWeightedCoin(0.59)) sigs.push_back(0x0603);
  if (prng.FlipWeightedCoin(0.51) || tls13) {
    sigs.push_back(0x0804);
    if (prng.FlipWeightedCoin(0.9)) {
      sigs.push_back(0x0805);
      sigs.push_back(0x0806);
    }
  }
  prng.shuffle(sigs);

  // 7. Groups.
  std::vector<std::uint16_t> groups;
  if (prng.FlipWeightedCoin(0.71) || tls13) groups.push_back(kX25519);
  groups.push_back(kP256);
  groups.push_back(kP384);
  if (prng.FlipWeightedCoin(0.46)) groups.push_back(kP521);

  // 8. Extensions.
  auto& ex = spec.extensions;
  ex.push_back(Extension::of(Ext::server_name));
  ex.push_back(Extension::of(Ext::session_ticket));
  ex.push_back(Extension::list16(Ext::signature_algorithms, sigs));
  ex.push_back(Extension::list8(Ext::ec_point_formats, {0}));
  ex.push_back(Extension::list16(Ext::supported_groups, groups));
  if (withAlpn) {
    Extension a = Extension::of(Ext::alpn);
    a.protocols = alpn.empty() ? std::vector<std::string>{"h2", "http/1.1"} : alpn;
    ex.push_back(a);
  }
  if (prng.FlipWeightedCoin(0.62) || tls13) ex.push_back(Extension::of(Ext::padding));
  if (prng.FlipWeightedCoin(0.74)) ex.push_back(Extension::of(Ext::status_request));
  if (prng.FlipWeightedCoin(0.46)) ex.push_back(Extension::of(Ext::signed_certificate_timestamp));
  if (prng.FlipWeightedCoin(0.75)) ex.push_back(Extension::of(Ext::renegotiation_info));
  if (prng.FlipWeightedCoin(0.77)) ex.push_back(Extension::of(Ext::extended_master_secret));
  if (tls13) {
    Extension ks = Extension::of(Ext::key_share);
    ks.shares.push_back({kX25519, {}});
    if (prng.FlipWeightedCoin(0.25)) ks.shares.push_back({kP256, {}});
    ex.push_back(ks);
    ex.push_back(Extension::list8(Ext::psk_key_exchange_modes, {1}));
    std::vector<std::uint16_t> versions;
    for (std::uint16_t v = spec.tlsVersMax; v >= spec.tlsVersMin; --v) versions.push_back(v);
    ex.push_back(Extension::list16(Ext::supported_versions, versions));
  }
  // 9.
  prng.shuffle(ex);
  return spec;
}

// ---- fixed tables ----

namespace {
constexpr std::uint16_t G = kGreasePlaceholder;

Extension alpnOf(std::vector<std::string> p) {
  Extension e = Extension::of(Ext::alpn);
  e.protocols = std::move(p);
  return e;
}
Extension keyShareOf(std::vector<KeyShareEntry> s) {
  Extension e = Extension::of(Ext::key_share);
  e.shares = std::move(s);
  return e;
}
Extension greaseExt() { return Extension::of(Ext::grease); }
Extension sizeLimit(std::uint16_t l) {
  Extension e = Extension::of(Ext::record_size_limit);
  e.limit = l;
  return e;
}
Extension e0(Ext k) { return Extension::of(k); }

const std::vector<std::uint16_t> kChromeSigs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805,
                                                0x0501, 0x0806, 0x0601, 0x0201};
const std::vector<std::uint16_t> kChromeSuites12 = {G,      0xc02b, 0xc02f, 0xc02c, 0xc030,
                                                    0xcca9, 0xcca8, 0xc013, 0xc014, 0x009c,
                                                    0x009d, 0x002f, 0x0035, 0x000a};
const std::vector<std::uint16_t> kFirefoxSigs = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806,
                                                 0x0401, 0x0501, 0x0601, 0x0203, 0x0201};
const std::vector<std::string> kAlpn = {"h2", "http/1.1"};
const std::vector<std::string> kAppleAlpn = {"h2", "h2-16", "h2-15", "h2-14",
                                             "spdy/3.1", "spdy/3", "http/1.1"};

std::vector<std::uint16_t> chromeSuites13() {
  std::vector<std::uint16_t> s = {G, 0x1301, 0x1302, 0x1303};
  s.insert(s.end(), kChromeSuites12.begin() + 1, kChromeSuites12.end());
  return s;
}

base::Bytes sha256Of(base::ByteSpan t) {
  auto d = platform::crypto::sha256(t);
  return base::Bytes(d.begin(), d.end());
}

ClientHelloSpec chrome58() {
  ClientHelloSpec s;
  s.cipherSuites = kChromeSuites12;
  s.compressionMethods = {0};
  s.extensions = {greaseExt(),
                  e0(Ext::renegotiation_info),
                  e0(Ext::server_name),
                  e0(Ext::extended_master_secret),
                  e0(Ext::session_ticket),
                  Extension::list16(Ext::signature_algorithms, kChromeSigs),
                  e0(Ext::status_request),
                  e0(Ext::signed_certificate_timestamp),
                  alpnOf(kAlpn),
                  e0(Ext::channel_id),
                  Extension::list8(Ext::ec_point_formats, {0}),
                  Extension::list16(Ext::supported_groups, {G, kX25519, kP256, kP384}),
                  greaseExt(),
                  e0(Ext::padding)};
  s.getSessionID = sha256Of;
  return s;
}

ClientHelloSpec chrome70() {
  ClientHelloSpec s;
  s.cipherSuites = chromeSuites13();
  s.compressionMethods = {0};
  s.extensions = {greaseExt(),
                  e0(Ext::renegotiation_info),
                  e0(Ext::server_name),
                  e0(Ext::extended_master_secret),
                  e0(Ext::session_ticket),
                  Extension::list16(Ext::signature_algorithms, kChromeSigs),
                  e0(Ext::status_request),
                  e0(Ext::signed_certificate_timestamp),
                  alpnOf(kAlpn),
                  e0(Ext::channel_id),
                  Extension::list8(Ext::ec_point_formats, {0}),
                  keyShareOf({{G, {0}}, {kX25519, {}}}),
                  Extension::list8(Ext::psk_key_exchange_modes, {1}),
                  Extension::list16(Ext::supported_versions, {G, 0x0304, 0x0303, 0x0302, 0x0301}),
                  Extension::list16(Ext::supported_groups, {G, kX25519, kP256, kP384}),
                  Extension::list16(Ext::compress_certificate, {2}),
                  greaseExt(),
                  e0(Ext::padding)};
  s.getSessionID = sha256Of;
  return s;
}

// Chrome 72 and 83: the extension order of the Chrome 71 reorder, no channel_id.
ClientHelloSpec chrome72() {
  ClientHelloSpec s;
  s.cipherSuites = chromeSuites13();
  s.compressionMethods = {0};
  s.extensions = {greaseExt(),
                  e0(Ext::server_name),
                  e0(Ext::extended_master_secret),
                  e0(Ext::renegotiation_info),
                  Extension::list16(Ext::supported_groups, {G, kX25519, kP256, kP384}),
                  Extension::list8(Ext::ec_point_formats, {0}),
                  e0(Ext::session_ticket),
                  alpnOf(kAlpn),
                  e0(Ext::status_request),
                  Extension::list16(Ext::signature_algorithms, kChromeSigs),
                  e0(Ext::signed_certificate_timestamp),
                  keyShareOf({{G, {0}}, {kX25519, {}}}),
                  Extension::list8(Ext::psk_key_exchange_modes, {1}),
                  Extension::list16(Ext::supported_versions, {G, 0x0304, 0x0303, 0x0302, 0x0301}),
                  Extension::list16(Ext::compress_certificate, {2}),
                  greaseExt(),
                  e0(Ext::padding)};
  s.getSessionID = sha256Of;
  return s;
}

ClientHelloSpec firefox55() {
  ClientHelloSpec s;
  s.cipherSuites = {0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030, 0xc00a, 0xc009,
                    0xc013, 0xc014, 0x0033, 0x0039, 0x002f, 0x0035, 0x000a};
  s.compressionMethods = {0};
  s.extensions = {e0(Ext::server_name),
                  e0(Ext::extended_master_secret),
                  e0(Ext::renegotiation_info),
                  Extension::list16(Ext::supported_groups, {kX25519, kP256, kP384, kP521}),
                  Extension::list8(Ext::ec_point_formats, {0}),
                  e0(Ext::session_ticket),
                  alpnOf(kAlpn),
                  e0(Ext::status_request),
                  Extension::list16(Ext::signature_algorithms, kFirefoxSigs),
                  e0(Ext::padding)};
  return s;
}

ClientHelloSpec firefox63() {
  ClientHelloSpec s;
  s.cipherSuites = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030,
                    0xc00a, 0xc009, 0xc013, 0xc014, 0x0033, 0x0039, 0x002f, 0x0035, 0x000a};
  s.compressionMethods = {0};
  s.extensions = {e0(Ext::server_name),
                  e0(Ext::extended_master_secret),
                  e0(Ext::renegotiation_info),
                  Extension::list16(Ext::supported_groups,
                                    {kX25519, kP256, kP384, kP521, 0x0100, 0x0101}),
                  Extension::list8(Ext::ec_point_formats, {0}),
                  e0(Ext::session_ticket),
                  alpnOf(kAlpn),
                  e0(Ext::status_request),
                  keyShareOf({{kX25519, {}}, {kP256, {}}}),
                  Extension::list16(Ext::supported_versions, {0x0304, 0x0303, 0x0302, 0x0301}),
                  Extension::list16(Ext::signature_algorithms, kFirefoxSigs),
                  Extension::list8(Ext::psk_key_exchange_modes, {1}),
                  sizeLimit(0x4001),
                  e0(Ext::padding)};
  return s;
}

ClientHelloSpec ios(bool v12) {
  ClientHelloSpec s;
  s.cipherSuites = {0xc02c, 0xc02b, 0xc024, 0xc023, 0xc00a, 0xc009, 0xcca9, 0xc030, 0xc02f, 0xc028,
                    0xc027, 0xc014, 0xc013, 0xcca8, 0x009d, 0x009c, 0x003d, 0x003c, 0x0035, 0x002f};
  if (v12) s.cipherSuites.insert(s.cipherSuites.end(), {0xc008, 0xc012, 0x000a});
  s.compressionMethods = {0};
  std::vector<std::uint16_t> sigs =
      v12 ? std::vector<std::uint16_t>{0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805,
                                       0x0805, 0x0501, 0x0806, 0x0601, 0x0201}
          : kChromeSigs;
  s.extensions = {e0(Ext::renegotiation_info),
                  e0(Ext::server_name),
                  e0(Ext::extended_master_secret),
                  Extension::list16(Ext::signature_algorithms, sigs),
                  e0(Ext::status_request),
                  e0(Ext::next_protocol_negotiation),
                  e0(Ext::signed_certificate_timestamp),
                  alpnOf(kAppleAlpn),
                  Extension::list8(Ext::ec_point_formats, {0}),
                  Extension::list16(Ext::supported_groups, {kX25519, kP256, kP384, kP521}),
                  e0(Ext::padding)};
  return s;
}

struct Named {
  const char* name;
  const char* client;
  const char* version;
};
constexpr Named kNames[] = {
    {"hellorandomized", "Randomized", "0"},
    {"hellorandomizedalpn", "Randomized-ALPN", "0"},
    {"hellorandomizednoalpn", "Randomized-NoALPN", "0"},
    {"hellofirefox_auto", "Firefox", "65"},
    {"hellofirefox_55", "Firefox", "55"},
    {"hellofirefox_56", "Firefox", "56"},
    {"hellofirefox_63", "Firefox", "63"},
    {"hellofirefix_65", "Firefox", "65"},
    {"hellochrome_auto", "Chrome", "83"},
    {"hellochrome_58", "Chrome", "58"},
    {"hellochrome_62", "Chrome", "62"},
    {"hellochrome_70", "Chrome", "70"},
    {"hellochrome_72", "Chrome", "72"},
    {"hellochrome_83", "Chrome", "83"},
    {"helloios_auto", "iOS", "12.1"},
    {"helloios_11_1", "iOS", "111"},
    {"helloios_12_1", "iOS", "12.1"},
};
}  // namespace

std::optional<ClientHelloID> clientHelloIDByName(std::string_view name) {
  for (const Named& n : kNames)
    if (name == n.name) return ClientHelloID{n.client, n.version, std::nullopt};
  return std::nullopt;
}

base::Result<std::optional<ClientHelloID>> parseClientHelloName(std::string_view text,
                                                                const ClientHelloID& dflt) {
  std::string s(text);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (s.empty()) return std::optional<ClientHelloID>(dflt);
  if (s == "none" || s == kPlatformHelloName) return std::optional<ClientHelloID>();
  if (auto id = clientHelloIDByName(s)) return id;
  return base::fail(fmt::format("invalid ClientHelloID: '{}'", s));
}

std::vector<ClientHelloID> fixedClientHelloIDs() {
  return {{"Chrome", "58", {}},  {"Chrome", "62", {}},  {"Chrome", "70", {}},
          {"Chrome", "72", {}},  {"Chrome", "83", {}},  {"Firefox", "55", {}},
          {"Firefox", "56", {}}, {"Firefox", "63", {}}, {"Firefox", "65", {}},
          {"iOS", "111", {}},    {"iOS", "12.1", {}}};
}

base::Result<ClientHelloSpec> fixedSpec(const ClientHelloID& id) {
  const std::string& c = id.client;
  const std::string& v = id.version;
  if (c == "Chrome" && (v == "58" || v == "62")) return chrome58();
  if (c == "Chrome" && v == "70") return chrome70();
  if (c == "Chrome" && (v == "72" || v == "83")) return chrome72();
  if (c == "Firefox" && (v == "55" || v == "56")) return firefox55();
  if (c == "Firefox" && (v == "63" || v == "65")) return firefox63();
  if (c == "iOS" && v == "111") return ios(false);
  if (c == "iOS" && v == "12.1") return ios(true);
  return base::fail(helloError(fmt::format("unknown ClientHelloID: {}", id.str())));
}

}  // namespace platform::tls
