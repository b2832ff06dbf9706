// Arguments, fingerprint names, dial addresses, poll intervals and the key pins.

#include <gtest/gtest.h>

#include "platform/encoding/encoding.hpp"
#include "zarn4/transports/ossellite/hpkp.hpp"
#include "zarn4/transports/ossellite/ossellite.hpp"

namespace zarn4::transports::ossellite {
namespace {

using namespace std::chrono_literals;

pt::Args argsOf(std::initializer_list<std::pair<const char*, const char*>> kv) {
  pt::Args a;
  for (auto& [k, v] : kv) a.Add(k, v);
  return a;
}

// One row of the table. The name becomes part of the test's name through the lambda passed to the
// instantiation, so it must be unique and free of characters GoogleTest refuses, such as spaces.
struct ArgCase {
  const char* name;
  pt::Args args;
  std::string error;  // empty: accepted
};

class ParseArgsTable : public ::testing::TestWithParam<ArgCase> {};

TEST_P(ParseArgsTable, ChecksInTheOrderOfTheTable) {
  auto r = parseArgs(GetParam().args);
  if (GetParam().error.empty()) {
    EXPECT_TRUE(r) << r.error().text();
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), GetParam().error);
  }
}

// Rows with two faults show which check comes first: a missing url, a malformed one and a bad
// scheme are each reported although utls is bogus as well. Schemes and fingerprint names come back
// in lower case, FTP as 'ftp'. A url such as example.com/x does parse and then fails with an empty
// scheme.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseArgsTable,
    ::testing::Values(
        ArgCase{"NoUrl", argsOf({{"utls", "bogus"}}), "missing argument 'url'"},
        ArgCase{"MalformedUrl", argsOf({{"url", "https://[::1/"}, {"utls", "bogus"}}),
                "malformed url: 'https://[::1/'"},
        ArgCase{"BadScheme", argsOf({{"url", "FTP://example.com/"}, {"utls", "bogus"}}),
                "invalid scheme: 'ftp'"},
        ArgCase{"NoScheme", argsOf({{"url", "example.com/x"}}), "invalid scheme: ''"},
        ArgCase{"BadUtls", argsOf({{"url", "https://example.com/"}, {"utls", "HelloFirefox_65"}}),
                "invalid ClientHelloID: 'hellofirefox_65'"},
        ArgCase{"Minimal", argsOf({{"url", "HTTPS://example.com/"}}), ""},
        ArgCase{"Everything", argsOf({{"url", "http://example.com:8080/p?q"}, {"front", "cdn.test"},
                                       {"utls", "NONE"}, {"disableHPKP", "yes"}}),
                ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseArgs, FieldsAndTheAddressText) {
  auto a = parseArgs(argsOf({{"url", "https://example.com/p?q=1"}, {"front", "cdn.test"},
                             {"utls", "HelloChrome_83"}, {"disableHPKP", "TRUE"}}));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->front, "cdn.test");
  ASSERT_TRUE(a->utls);
  EXPECT_EQ(*a->utls, (ClientHelloID{"Chrome", "83"}));
  EXPECT_TRUE(a->disableHPKP);
  EXPECT_EQ(a->String(), "ossel_lite:cdn.test:https://example.com/p?q=1");

  // With a repeated key the first value counts: the second url would fail the scheme check if it
  // were used.
  pt::Args first;
  first.Add("url", "http://a.test/");
  first.Add("url", "ftp://b.test/");
  first.Add("disableHPKP", "yes");
  auto b = parseArgs(first);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->url.host, "a.test");
  // The value yes is accepted but leaves the flag off, whereas TRUE above turns it on.
  EXPECT_FALSE(b->disableHPKP);
  ASSERT_TRUE(b->utls) << "absent utls is the default fingerprint";
  EXPECT_EQ(*b->utls, (ClientHelloID{"Firefox", "65"}));
}

TEST(ClientHelloIDs, EveryNameOfTheTable) {
  // nullopt is a successful parse without a ClientHelloID, distinct from the error for an unknown
  // name. The _auto names resolve to fixed versions: Firefox 65, Chrome 83 and iOS 12.1. Apart
  // from case the spelling must match: hellofirefix_65 is accepted here, while hellofirefox_65 is
  // among the refused names below.
  const std::vector<std::pair<std::string, std::optional<ClientHelloID>>> table = {
      {"", ClientHelloID{"Firefox", "65"}},
      {"none", std::nullopt},
      {"NoNe", std::nullopt},
      {kPlatformHelloName, std::nullopt},
      {"hellorandomized", ClientHelloID{"Randomized", "0"}},
      {"hellorandomizedalpn", ClientHelloID{"Randomized-ALPN", "0"}},
      {"hellorandomizednoalpn", ClientHelloID{"Randomized-NoALPN", "0"}},
      {"hellofirefox_auto", ClientHelloID{"Firefox", "65"}},
      {"hellofirefox_55", ClientHelloID{"Firefox", "55"}},
      {"hellofirefox_56", ClientHelloID{"Firefox", "56"}},
      {"hellofirefox_63", ClientHelloID{"Firefox", "63"}},
      {"HelloFirefix_65", ClientHelloID{"Firefox", "65"}},
      {"hellochrome_auto", ClientHelloID{"Chrome", "83"}},
      {"hellochrome_58", ClientHelloID{"Chrome", "58"}},
      {"hellochrome_62", ClientHelloID{"Chrome", "62"}},
      {"hellochrome_70", ClientHelloID{"Chrome", "70"}},
      {"hellochrome_72", ClientHelloID{"Chrome", "72"}},
      {"HELLOCHROME_83", ClientHelloID{"Chrome", "83"}},
      {"helloios_auto", ClientHelloID{"iOS", "12.1"}},
      {"helloios_11_1", ClientHelloID{"iOS", "111"}},
      {"helloios_12_1", ClientHelloID{"iOS", "12.1"}},
  };
  for (const auto& [name, want] : table) {
    auto got = parseClientHelloID(name);
    ASSERT_TRUE(got) << name << ": " << got.error().text();
    EXPECT_EQ(*got, want) << name;
  }
  // Names must match in full: a missing prefix or a trailing space is refused.
  for (const char* bad : {"hellofirefox_65", "chrome", "hellochrome_83 ", "hellounknown_1"}) {
    auto got = parseClientHelloID(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().text(), "invalid ClientHelloID: '" + platform::http::toLower(bad) + "'");
  }
}

TEST(DialAddress, PortFromTheUrlOrTheScheme) {
  // A port in the url wins; otherwise https gives 443 and http 80. IPv6 hosts keep their brackets,
  // so that the last colon still marks the port.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"https://example.com/x", "example.com:443"},
      {"https://example.com:8443/x", "example.com:8443"},
      {"http://example.com/", "example.com:80"},
      {"https://[2001:db8::1]/", "[2001:db8::1]:443"},
      {"https://[::1]:444/", "[::1]:444"},
  };
  for (const auto& [url, want] : table) {
    auto u = pt::parseUrl(url);
    ASSERT_TRUE(u) << url;
    EXPECT_EQ(getDialTLSAddr(*u), want) << url;
  }
}

TEST(PollInterval, BacksOffByHalfToFiveSecondsAndResetsOnData) {
  base::Duration d = kInitPollInterval;
  std::vector<std::int64_t> seen;
  // Each value is noted before the step, so the first one is kInitPollInterval itself. The step
  // works on the full duration and just the noted value is cut to microseconds: 759375 times 1.5
  // is 1139062.5, noted as 1139062. After 3844335 the product would be about 5.77 seconds, so the
  // cap takes over.
  for (int i = 0; i < 14; ++i) {
    seen.push_back(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
    d = nextPollInterval(d, false, false);
  }
  const std::vector<std::int64_t> want = {100000,  150000,  225000,  337500,  506250,
                                          759375,  1139062, 1708593, 2562890, 3844335,
                                          5000000, 5000000, 5000000, 5000000};
  EXPECT_EQ(seen, want);
  EXPECT_EQ(nextPollInterval(5s, true, false), base::Duration::zero());
  EXPECT_EQ(nextPollInterval(5s, false, true), base::Duration::zero());
  // Zero needs a case of its own: multiplied by 1.5 it would stay zero, and idle polls would
  // follow one another without a pause.
  EXPECT_EQ(nextPollInterval(base::Duration::zero(), false, false), kInitPollInterval);
}

TEST(Transport, ClientOnly) {
  auto t = newTransport();
  EXPECT_EQ(t->Name(), "ossel_lite");
  auto sf = t->ServerFactory("/nonexistent", std::nullopt);
  ASSERT_FALSE(sf);
  EXPECT_EQ(sf.error().text(), "server not supported");
  auto cf = t->ClientFactory("/nonexistent");
  ASSERT_TRUE(cf);
  EXPECT_EQ(&(*cf)->transport(), t.get());
  pt::Args bad;
  bad.Add("url", "gopher://x/");
  auto parsed = (*cf)->ParseArgs(bad);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().text(), "invalid scheme: 'gopher'");
}

// ---- pins -----------------------------------------------------------------------------

TEST(NormalizeHost, LookupRules) {
  // Lower-casing, conversion to the xn-- form and removal of the trailing dot lead to one key per
  // host, so pins are found whichever spelling is looked up.
  const std::vector<std::pair<std::string, std::string>> ok = {
      {"AJAX.GoogleAPIs.com", "ajax.googleapis.com"},
      {"example.com", "example.com"},
      {"bücher.example", "xn--bcher-kva.example"},
      {"BÜCHER.example", "xn--bcher-kva.example"},
      {"faß.de", "fass.de"},  // transitional processing maps sharp s
      {"Example.COM.", "example.com"},
  };
  for (const auto& [in, want] : ok) {
    auto got = normalizeHost(in);
    ASSERT_TRUE(got) << in << ": " << got.error().text();
    EXPECT_EQ(*got, want) << in;
  }
  for (const char* bad : {"under_score.com", "-lead.com", "sp ace.com", "a,b.com", "x_ü.com"}) {
    EXPECT_FALSE(normalizeHost(bad)) << bad;
  }
}


TEST(HpkpDatabase, HasPinsValidateAndExpiry) {
  // The clock starts before kBuiltinPinExpiry and is read through a reference, so the test can
  // move it to the edge of expiry below.
  SystemTime now = std::chrono::sys_days{std::chrono::year{2030} / 1 / 1};
  HpkpDatabase db([&] { return now; });
  const SystemTime expiry = kBuiltinPinExpiry;
  // A chain whose certificates are arbitrary bytes never matches.
  platform::http::CertChains junk = {{base::toBytes("not a certificate")}};
  ASSERT_TRUE(db.tryAdd("Pinned.Example", {"AAAA"}, expiry));
  EXPECT_EQ(db.HasPins("PINNED.example"), (std::pair<std::string, bool>{"pinned.example", true}));
  EXPECT_EQ(db.HasPins("pinned.example."), (std::pair<std::string, bool>{"pinned.example", true}));
  EXPECT_FALSE(db.Validate("pinned.example.", junk));
  EXPECT_EQ(db.HasPins("other.example").second, false);
  EXPECT_EQ(db.HasPins("bad_host").second, false);
  EXPECT_FALSE(db.Validate("pinned.example", junk));
  // A false from Validate covers both a mismatch and a host without an entry; HasPins is what
  // tells the two apart.
  EXPECT_FALSE(db.Validate("other.example", junk)) << "no entry rejects";
  EXPECT_FALSE(db.Validate("bad_host", junk));

  now = expiry - 1s;
  EXPECT_TRUE(db.HasPins("pinned.example").second);
  EXPECT_FALSE(db.Validate("pinned.example", junk));
  // At expiry the entry stops counting: HasPins turns false and Validate accepts even the junk
  // chain, the opposite of its answer for a host without an entry.
  now = expiry;
  EXPECT_FALSE(db.HasPins("pinned.example").second) << "pins are enforced strictly before expiry";
  EXPECT_TRUE(db.Validate("pinned.example", junk));

  auto bad = db.tryAdd("bad_host", {}, expiry);
  ASSERT_FALSE(bad);
}

TEST(HpkpDatabase, BuiltinEntry) {
  const auto& db = builtinPins();
  auto [host, pinned] = db.HasPins("Ajax.GoogleApis.Com");
  EXPECT_EQ(host, kBuiltinPinHost);
  // The expected value is worked out from the system clock, so the test still holds once the pins
  // have expired.
  EXPECT_EQ(pinned, std::chrono::system_clock::now() < kBuiltinPinExpiry);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(kBuiltinPinExpiry), 1952899200);
}

}  // namespace
}  // namespace zarn4::transports::ossellite
