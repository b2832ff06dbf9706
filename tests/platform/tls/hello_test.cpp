#include <gtest/gtest.h>

#include <set>

#include <openssl/evp.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/crypto/crypto.hpp"
#include "tests/platform/tls/helpers.hpp"
#include "platform/net/pipe.hpp"
#include "platform/tls/conn.hpp"
#include "platform/tls/hello.hpp"
#include "platform/tls/record.hpp"

using namespace platform::tls;
using tests::tls::CountingRand;
using tests::tls::fromHex;
using tests::tls::maskHello;

namespace {

// Chrome 70 on Windows 10, record layer included.
const char* kChrome70Record =
    "1603010200010001fc0303a4ae4c9839623356a42a2a977373dcefc5920611a46c549eca42959de9e2dab220d6c32762"
    "06e9c756685d96687302864815ed0e8496472898e86b30b694ee994300229a9a130113021303c02bc02fc02cc030cca9"
    "cca8c013c014009c009d002f0035000a010001913a3a0000ff0100010000000014001200000f6465762e73736c6c6162"
    "732e636f6d0017000000230000000d001400120403080404010503080505010806060102010005000501000000000012"
    "00000010000e000c02683208687474702f312e3175500000000b000201000033002b00291a1a000100001d00205672b3"
    "2aa464a7b8513f37108290ab0dd39e317d2b0db8fe0d77c147b324fe29002d00020101002b000b0a0a0a030403030302"
    "0301000a000a00081a1a001d00170018001b00030200022a2a000100001500c500000000000000000000000000000000"
    "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "00000000000000000000000000000000000000000000000000000000000000000000000000";
// Chrome 58.0.3029.110 on macOS, handshake message only.
const char* kChrome58Message =
    "010000c203034166c97e2016046e0c88ad867c410d0aee470f4d9b4ec8fe41a751d2a6348e3100001c4a4ac02bc02fc0"
    "2cc030cca9cca8c013c014009c009d002f0035000a0100007dcaca0000ff0100010000000014001200000f66696e6572"
    "706978656c732e636f6d0017000000230000000d00140012040308040401050308050501080606010201000500050100"
    "000000001200000010000e000c02683208687474702f312e3175500000000b00020100000a000a00086a6a001d001700"
    "187a7a000100";

struct Built {
  ClientHello hello;
  base::Bytes msg;
};

base::Result<Built> build(const ClientHelloSpec& spec, const std::string& sni,
                          std::function<void(base::MutByteSpan)> rand = CountingRand{}) {
  Built b;
  HelloContext ctx;
  ctx.serverName = sni;
  ctx.rand = std::move(rand);
  TRY(ApplyPreset(spec, ctx, b.hello));
  b.msg = TRY(MarshalClientHello(b.hello));
  return b;
}

base::Result<Built> buildId(const std::string& client, const std::string& version,
                            const std::string& sni) {
  return build(TRY(fixedSpec({client, version, {}})), sni);
}

std::vector<std::uint16_t> extTypes(const ClientHello& h) {
  std::vector<std::uint16_t> t;
  for (const Extension& e : h.extensions) t.push_back(e.kind == Ext::grease ? kGreasePlaceholder : extType(e.kind));
  return t;
}

}  // namespace

// The two captures with raw bytes match ours exactly once the per-connection fields are
// blanked: same suites, extensions, order, contents and padding.
TEST(ClientHello, ChromeCapturesMatchByteForByte) {
  base::Bytes rec = fromHex(kChrome70Record);
  base::Bytes c70(rec.begin() + 5, rec.end());
  auto ours70 = buildId("Chrome", "70", "dev.ssllabs.com");
  ASSERT_TRUE(ours70) << ours70.error().text();
  EXPECT_EQ(maskHello(ours70->msg), maskHello(c70));
  EXPECT_EQ(ours70->msg.size(), 512u);

  base::Bytes c58 = fromHex(kChrome58Message);
  auto ours58 = buildId("Chrome", "58", "finerpixels.com");
  ASSERT_TRUE(ours58) << ours58.error().text();
  ASSERT_FALSE(maskHello(c58).empty());
  EXPECT_EQ(maskHello(ours58->msg), maskHello(c58));
}

// Bytes pinned with injected randomness: the GREASE seeds come from the random source in
// little-endian pairs, and the client random follows the session ID.
TEST(ClientHello, GreaseAndRandomComeFromTheSourceInOrder) {
  auto b = buildId("Chrome", "70", "peer.test");
  ASSERT_TRUE(b);
  // Draws: X25519 key (32: 1..32), session ID (32: 33..64), random (32: 65..96), seeds (10: 97..106).
  for (int i = 0; i < 32; ++i) EXPECT_EQ(b->hello.sessionId[i], 33 + i);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(b->hello.random[i], 65 + i);
  EXPECT_EQ(b->hello.greaseSeed[0], 97 | (98 << 8));
  EXPECT_EQ(b->hello.cipherSuites[0], greaseValue(97));  // 0x6a6a
  EXPECT_EQ(b->hello.cipherSuites[0], 0x6a6a);
  // Seeds 2 (101) and 3 (103) give 0x6a6a both; the second is XORed with 0x1010: 0x7a7a.
  EXPECT_EQ(b->hello.extensions.front().type, 0x6a6a);
  EXPECT_EQ(b->hello.extensions[16].kind, Ext::grease);
  EXPECT_EQ(b->hello.extensions[16].type, 0x7a7a);
  EXPECT_EQ(b->hello.extensions[16].bytes, base::Bytes{0});
}

TEST(ClientHello, ChromeHellosDifferOnlyInGreaseAndTheirGreaseExtensionsNeverCollide) {
  auto first = buildId("Chrome", "70", "peer.test");
  ASSERT_TRUE(first);
  std::set<std::uint16_t> firstSuites;
  for (int i = 0; i < 64; ++i) {
    HelloContext ctx;
    ctx.serverName = "peer.test";
    ctx.rand = [](base::MutByteSpan b) { platform::crypto::randomBytes(b); };
    ClientHello h;
    ASSERT_TRUE(ApplyPreset(*fixedSpec({"Chrome", "70", {}}), ctx, h));
    auto msg = MarshalClientHello(h);
    ASSERT_TRUE(msg);
    EXPECT_EQ(maskHello(*msg), maskHello(first->msg));
    ASSERT_EQ(h.cipherSuites.size(), first->hello.cipherSuites.size());
    EXPECT_TRUE(std::equal(h.cipherSuites.begin() + 1, h.cipherSuites.end(), first->hello.cipherSuites.begin() + 1));
    firstSuites.insert(h.cipherSuites[0]);
    EXPECT_NE(h.extensions.front().type, h.extensions[16].type);
  }
  EXPECT_GT(firstSuites.size(), 1u);
}

// The padding rule on the unpadded length L: 256..511 reach 512 (at least one byte), others
// get no padding extension at all. L is moved by the server name's length.
TEST(ClientHello, PaddingRule) {
  auto base = buildId("Chrome", "70", "");
  ASSERT_TRUE(base);
  // With a name of n bytes, server_name adds 9 + n to L.
  std::size_t without = unpaddedLength(base->hello);
  struct Case {
    std::size_t unpadded;
    std::size_t total;
    bool padded;
    std::size_t padBytes;
  };
  const Case cases[] = {
      {300, 512, true, 208}, {507, 512, true, 1}, {510, 515, true, 1},
      {511, 516, true, 1},   {600, 600, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unpadded);
    ASSERT_GT(c.unpadded, without + 9);
    std::string name(c.unpadded - without - 9, 'a');
    auto b = buildId("Chrome", "70", name);
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(unpaddedLength(b->hello), c.unpadded);
    EXPECT_EQ(b->msg.size(), c.total);
    // The padding extension is the last one when present.
    base::ByteSpan tail(b->msg.data() + b->msg.size() - c.padBytes - 4, 4);
    if (c.padded) {
      EXPECT_EQ(base::getU16be(tail.data()), 21);
      EXPECT_EQ(base::getU16be(tail.data() + 2), c.padBytes);
    }
  }
  // Below 256 there is no padding either: Chrome 58 to a short name.
  auto small = buildId("Chrome", "58", "a.test");
  ASSERT_TRUE(small);
  EXPECT_LT(small->msg.size(), 256u);
  EXPECT_EQ(small->msg.size(), unpaddedLength(small->hello));
}

TEST(ClientHello, EveryFixedFingerprintBuildsWithItsOrderAndNoServerNameForIpLiterals) {
  for (const ClientHelloID& id : fixedClientHelloIDs()) {
    SCOPED_TRACE(id.str());
    auto b = buildId(id.client, id.version, "peer.test");
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_FALSE(maskHello(b->msg).empty());
    auto spec = fixedSpec(id);
    std::vector<std::uint16_t> want;
    for (const Extension& e : spec->extensions) want.push_back(e.kind == Ext::grease ? kGreasePlaceholder : extType(e.kind));
    EXPECT_EQ(extTypes(b->hello), want);
    // An empty server name (IP literal) leaves server_name out.
    auto ip = buildId(id.client, id.version, "");
    ASSERT_TRUE(ip);
    EXPECT_FALSE(ip->hello.offers(Ext::server_name));
  }
}

namespace {
// The hello as text, read from the bytes alone: legacy version, session ID length, suites,
// then each extension as type:body in hex. G stands for any GREASE value; key shares show
// group/key length, server_name the name it carries, padding only its type.
std::string hexOf(base::ByteSpan b) { return fmt::format("{:02x}", fmt::join(b, "")); }

std::string describe(base::ByteSpan msg) {
  auto hex16 = [](std::uint16_t v) { return isGrease(v) ? std::string("G") : fmt::format("{:04x}", v); };
  auto words = [&](base::ByteReader r) {
    std::string s;
    std::uint16_t v;
    while (r.u16be(v)) s += hex16(v);
    return s;
  };
  base::ByteReader r(msg);
  std::uint8_t type;
  std::uint32_t len;
  std::uint16_t ver;
  base::ByteSpan random, sid, suites, comp;
  base::ByteReader exts;
  if (!r.u8(type) || !r.u24be(len) || !r.u16be(ver) || !r.bytes(32, random) || !r.prefixedBytes8(sid) ||
      !r.prefixedBytes16(suites) || !r.prefixedBytes8(comp) || !r.prefixed16(exts) || !r.empty() ||
      type != 1 || len + 4 != msg.size())
    return "unparsed";
  std::string out = fmt::format("{:04x} sid{} comp{} |", ver, sid.size(), hexOf(comp));
  for (std::size_t i = 0; i + 1 < suites.size(); i += 2) out += " " + hex16(base::getU16be(&suites[i]));
  out += " |";
  while (!exts.empty()) {
    std::uint16_t t;
    base::ByteSpan body;
    if (!exts.u16be(t) || !exts.prefixedBytes16(body)) return "unparsed";
    out += " " + hex16(t) + ":";
    base::ByteReader b(body);
    if (t == 0) {
      base::ByteReader list;
      std::uint8_t kind;
      base::ByteSpan name;
      if (b.prefixed16(list) && list.u8(kind) && kind == 0 && list.prefixedBytes16(name) && list.empty() && b.empty())
        out += std::string(base::asText(name));
      else
        out += "bad";
    } else if (t == 10 || t == 43) {
      base::ByteSpan inner;
      if (t == 10 ? b.prefixedBytes16(inner) : b.prefixedBytes8(inner)) out += words(base::ByteReader(inner));
    } else if (t == 51) {
      base::ByteReader list;
      std::uint16_t g;
      base::ByteSpan key;
      if (!b.prefixed16(list)) return "unparsed";
      while (list.u16be(g) && list.prefixedBytes16(key)) out += hex16(g) + "/" + std::to_string(key.size()) + ",";
    } else if (t != 21) {
      out += hexOf(body);
    }
  }
  return out;
}
}  // namespace

// Each fixed fingerprint, to a name that leaves the Chrome 58 and iOS hellos below the
// padding threshold and lifts the TLS 1.3 ones into it, is what that browser sends: suites,
// extensions in order, and their bodies.
TEST(ClientHello, EveryFixedFingerprintIsItsBrowsersHello) {
  const std::string alpn = "000c02683208687474702f312e31";
  const std::string appleAlpn =
      "002e0268320568322d31360568322d31350568322d313408737064792f332e3106737064792f3308687474702f312e31";
  const std::string chromeSigs = "0012040308040401050308050501080606010201";
  const std::string firefoxSigs = "001604030503060308040805080604010501060102030201";
  const std::string chromeSuites12 = "c02b c02f c02c c030 cca9 cca8 c013 c014 009c 009d 002f 0035 000a";
  const std::string chrome58 = "0303 sid0 comp00 | G " + chromeSuites12 +
                               " | G: ff01:00 0000:example.com 0017: 0023: 000d:" + chromeSigs +
                               " 0005:0100000000 0012: 0010:" + alpn + " 7550: 000b:0100 000a:G001d00170018 G:00";
  const std::string chrome13Tail = " 0033:G/1,001d/32, 002d:0101 002b:G0304030303020301";
  const std::string chrome72 = "0303 sid32 comp00 | G 1301 1302 1303 " + chromeSuites12 +
                               " | G: 0000:example.com 0017: ff01:00 000a:G001d00170018 000b:0100 0023: 0010:" +
                               alpn + " 0005:0100000000 000d:" + chromeSigs + " 0012:" + chrome13Tail +
                               " 001b:020002 G:00 0015:";
  const std::string firefox55Suites = "c02b c02f cca9 cca8 c02c c030 c00a c009 c013 c014 0033 0039 002f 0035 000a";
  const std::string firefox55 = "0303 sid0 comp00 | " + firefox55Suites +
                                " | 0000:example.com 0017: ff01:00 000a:001d001700180019 000b:0100 0023: 0010:" +
                                alpn + " 0005:0100000000 000d:" + firefoxSigs;
  const std::string iosSuites = "c02c c02b c024 c023 c00a c009 cca9 c030 c02f c028 c027 c014 c013 cca8 009d 009c "
                                "003d 003c 0035 002f";
  auto ios = [&](const std::string& suites, const std::string& sigs) {
    return "0303 sid0 comp00 | " + suites + " | ff01:00 0000:example.com 0017: 000d:" + sigs +
           " 0005:0100000000 3374: 0012: 0010:" + appleAlpn + " 000b:0100 000a:001d001700180019";
  };
  struct Case {
    ClientHelloID id;
    std::string want;
  };
  const Case cases[] = {
      {{"Chrome", "58", {}}, chrome58},
      {{"Chrome", "62", {}}, chrome58},
      {{"Chrome", "70", {}},
       "0303 sid32 comp00 | G 1301 1302 1303 " + chromeSuites12 +
           " | G: ff01:00 0000:example.com 0017: 0023: 000d:" + chromeSigs + " 0005:0100000000 0012: 0010:" + alpn +
           " 7550: 000b:0100" + chrome13Tail + " 000a:G001d00170018 001b:020002 G:00 0015:"},
      {{"Chrome", "72", {}}, chrome72},
      {{"Chrome", "83", {}}, chrome72},
      {{"Firefox", "55", {}}, firefox55},
      {{"Firefox", "56", {}}, firefox55},
      {{"Firefox", "63", {}},
       "0303 sid32 comp00 | 1301 1303 1302 " + firefox55Suites +
           " | 0000:example.com 0017: ff01:00 000a:001d00170018001901000101 000b:0100 0023: 0010:" + alpn +
           " 0005:0100000000 0033:001d/32,0017/65, 002b:0304030303020301 000d:" + firefoxSigs +
           " 002d:0101 001c:4001 0015:"},
      {{"iOS", "111", {}}, ios(iosSuites, chromeSigs)},
      {{"iOS", "12.1", {}}, ios(iosSuites + " c008 c012 000a", "001604030804040105030203080508050501080606010201")},
  };
  std::vector<ClientHelloID> covered;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id.str());
    covered.push_back(c.id);
    auto b = buildId(c.id.client, c.id.version, "example.com");
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(describe(b->msg), c.want);
  }
  auto ff65 = buildId("Firefox", "65", "example.com"), ff63 = buildId("Firefox", "63", "example.com");
  ASSERT_TRUE(ff65 && ff63);
  EXPECT_EQ(describe(ff65->msg), describe(ff63->msg));
  covered.push_back({"Firefox", "65", {}});
  EXPECT_EQ(covered.size(), fixedClientHelloIDs().size());
}

// The connection's server name as server_name carries it: IP literals in any form get none,
// an absolute name loses its final dot.
TEST(ClientHello, ServerNameOfTheConnection) {
  const std::pair<const char*, const char*> cases[] = {
      {"peer.test", "peer.test"}, {"Peer.Test", "Peer.Test"}, {"peer.test.", "peer.test"},
      {"192.0.2.1", nullptr},     {"2001:db8::1", nullptr},   {"[2001:db8::1]", nullptr},
      {"fe80::1%lo", nullptr},    {"::ffff:192.0.2.1", nullptr},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    auto [a, b] = platform::net::pipe();
    Config cfg;
    cfg.serverName = name;
    auto c = UConn::make(a, {"Chrome", "83", {}}, cfg);
    ASSERT_TRUE(c) << c.error().text();
    std::string d = describe((*c)->clientHelloBytes());
    if (want) {
      EXPECT_NE(d.find(" 0000:" + std::string(want) + " "), std::string::npos) << d;
    } else {
      EXPECT_EQ(d.find(" 0000:"), std::string::npos) << d;
    }
    (void)a->close();
    (void)b->close();
  }
}

TEST(ClientHello, DescriptionErrorsComeBeforeAnythingIsSent) {
  auto withExt = [](std::vector<Extension> e) {
    ClientHelloSpec s;
    s.cipherSuites = {0x1301};
    s.extensions = std::move(e);
    return s;
  };
  struct Case {
    const char* name;
    ClientHelloSpec spec;
    const char* error;
  };
  Extension badShare = Extension::of(Ext::key_share);
  badShare.shares = {{0x0100, {}}};
  const Case cases[] = {
      {"GREASE-only supported_versions", withExt({Extension::list16(Ext::supported_versions, {kGreasePlaceholder})}),
       "tls: supported_versions lists no real version"},
      {"two supported_versions", withExt({Extension::list16(Ext::supported_versions, {0x0304}), Extension::list16(Ext::supported_versions, {0x0303})}),
       "tls: multiple supported_versions extensions"},
      {"third GREASE extension", withExt({Extension::of(Ext::grease), Extension::of(Ext::grease), Extension::of(Ext::grease)}),
       "tls: at most 2 grease extensions are supported"},
      {"unsupported key share group", withExt({badShare}), "tls: unsupported key share group 256"},
      {"two paddings", withExt({Extension::of(Ext::padding), Extension::of(Ext::padding)}), "tls: multiple padding extensions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = build(c.spec, "peer.test");
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().text(), c.error);
  }
  ClientHelloSpec range;
  range.tlsVersMin = 0x0300;
  range.tlsVersMax = 0x0303;
  auto b = build(range, "x");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "tls: unsupported lowest version 0x0300");
  EXPECT_FALSE(fixedSpec({"Chrome", "99", {}}));
}

TEST(ClientHello, UtlsNamesMapToFingerprints) {
  EXPECT_EQ(clientHelloIDByName("hellochrome_auto"), (ClientHelloID{"Chrome", "83", {}}));
  EXPECT_EQ(clientHelloIDByName("hellofirefix_65"), (ClientHelloID{"Firefox", "65", {}}));
  EXPECT_EQ(clientHelloIDByName("helloios_11_1"), (ClientHelloID{"iOS", "111", {}}));
  EXPECT_FALSE(clientHelloIDByName("hellofirefox_65"));
  EXPECT_FALSE(clientHelloIDByName("HelloChrome_70"));  // callers lower-case first
}

// ---- randomized ----

namespace {
base::Result<ClientHelloSpec> randomized(const std::string& client, std::uint8_t seedByte) {
  ClientHelloID id{client, "0", std::array<std::uint8_t, 32>{}};
  id.seed->fill(seedByte);
  return generateRandomizedSpec(id, {});
}
std::vector<std::uint16_t> specTypes(const ClientHelloSpec& s) {
  std::vector<std::uint16_t> t;
  for (const Extension& e : s.extensions) t.push_back(extType(e.kind));
  return t;
}
}  // namespace

TEST(RandomizedHello, SameSeedSameHelloAndDrawsFollowTheSeed) {
  auto a = randomized("Randomized", 7), b = randomized("Randomized", 7), c = randomized("Randomized", 8);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->cipherSuites, b->cipherSuites);
  EXPECT_EQ(specTypes(*a), specTypes(*b));
  EXPECT_TRUE(a->cipherSuites != c->cipherSuites || specTypes(*a) != specTypes(*c));
  // The prng is SHAKE256 of the seed read as big-endian 64-bit numbers.
  std::array<std::uint8_t, 32> seed{};
  HelloPrng p(seed);
  base::Bytes out(16);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_shake256(), nullptr);
  EVP_DigestUpdate(ctx, seed.data(), seed.size());
  EVP_DigestFinalXOF(ctx, out.data(), out.size());
  EVP_MD_CTX_free(ctx);
  EXPECT_EQ(p.uint64(), base::getU64be(out.data()));
  EXPECT_EQ(p.uint64(), base::getU64be(out.data() + 8));
  // Far beyond the first squeeze the stream goes on unchanged.
  HelloPrng q(seed);
  for (int i = 0; i < 300; ++i) (void)q.uint64();
  EXPECT_NE(q.uint64(), 0u);
  ClientHelloID notRandom{"Chrome", "70", {}};
  auto bad = generateRandomizedSpec(notRandom, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "tls: using non-randomized ClientHelloID Chrome-70 to generate randomized spec");
}

TEST(RandomizedHello, InvariantsOverManySeeds) {
  int tls13Seen = 0, alpnSeen = 0;
  for (int s = 0; s < 200; ++s) {
    SCOPED_TRACE(s);
    auto spec = randomized(s % 3 == 0 ? "Randomized" : (s % 3 == 1 ? "Randomized-ALPN" : "Randomized-NoALPN"),
                           static_cast<std::uint8_t>(s));
    ASSERT_TRUE(spec);
    auto has = [&](Ext k) {
      return std::any_of(spec->extensions.begin(), spec->extensions.end(), [&](const Extension& e) { return e.kind == k; });
    };
    auto get = [&](Ext k) {
      return *std::find_if(spec->extensions.begin(), spec->extensions.end(), [&](const Extension& e) { return e.kind == k; });
    };
    bool alpn = has(Ext::alpn);
    if (s % 3 == 1) {
      EXPECT_TRUE(alpn);
    }
    if (s % 3 == 2) {
      EXPECT_FALSE(alpn);
    }
    alpnSeen += alpn;
    const Suite* first = findSuite(spec->cipherSuites.front());
    ASSERT_NE(first, nullptr);
    for (std::uint16_t c : spec->cipherSuites) EXPECT_TRUE(c != 0x0005 && c != 0xc007 && c != 0xc011);
    if (spec->tlsVersMax == kVersion13) {
      ++tls13Seen;
      // The first suite of the list, never thinned, is one of the TLS 1.3 suites.
      EXPECT_EQ(first->kx, KeyExchange::tls13);
      EXPECT_TRUE(has(Ext::key_share) && has(Ext::psk_key_exchange_modes) && has(Ext::supported_versions) &&
                  has(Ext::padding));
      auto groups = get(Ext::supported_groups).values;
      EXPECT_NE(std::find(groups.begin(), groups.end(), kX25519), groups.end());
      auto sigs = get(Ext::signature_algorithms).values;
      EXPECT_NE(std::find(sigs.begin(), sigs.end(), 0x0804), sigs.end());
      EXPECT_EQ(get(Ext::supported_versions).values, (std::vector<std::uint16_t>{0x0304, 0x0303, 0x0302, 0x0301}));
    } else {
      EXPECT_TRUE(first->modern);
      EXPECT_FALSE(has(Ext::key_share));
    }
    EXPECT_FALSE(has(Ext::grease));
    auto b = build(*spec, "peer.test");
    ASSERT_TRUE(b) << b.error().text();
  }
  EXPECT_GT(tls13Seen, 40);
  EXPECT_LT(tls13Seen, 130);
  EXPECT_GT(alpnSeen, 67 + 30);
}
