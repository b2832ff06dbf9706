/*
 * Runs serverStateFromArgs against a temporary directory and checks both the state it returns and
 * the files it leaves. The identity comes from the options if they carry one, otherwise from the
 * state file, and is generated when there is neither. A successful start then writes the state
 * file and the client bridge line, so the tests call it again or decode the file to see what was
 * kept. Failing starts are checked for their error text and for what they did to the directory.
 */
#include "zarn4/transports/zarn4/state.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/fs/fs.hpp"

namespace zarn4::transports::zarn4 {
namespace {

namespace fsys = std::filesystem;

// Hex digits for 20 bytes here, 32 for the private key and 24 for the seed. The byte ranges do not
// overlap, so a mixed-up field shows in a comparison.
constexpr std::string_view kNodeID = "0102030405060708090a0b0c0d0e0f1011121314";
constexpr std::string_view kPrivateKey =
    "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
constexpr std::string_view kSeed = "c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7";

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this must be a writable array, and dir_ can be set
    // only after the call.
    char tmpl[] = "/tmp/zarn4-state-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fsys::remove_all(dir_); }

  std::string path(std::string_view name) const { return platform::fs::join(dir_, name); }
  std::string read(std::string_view name) const { return platform::fs::readFile(path(name)).value(); }
  // The assertion ends just this helper on failure; the calling test carries on with the failure
  // recorded.
  void write(std::string_view name, std::string_view text) const {
    ASSERT_TRUE(platform::fs::writeFileAtomic(path(name), text));
  }
  static pt::Args args(std::initializer_list<std::pair<std::string, std::string>> kv) {
    pt::Args a;
    for (const auto& [k, v] : kv) a.Add(k, v);
    return a;
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fsys::directory_iterator(dir_)) out.push_back(e.path().filename());
    // Directory iteration order is unspecified, and callers compare with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir_;
};

TEST_F(StateTest, FirstStartCreatesIdentityAndLaterStartsKeepIt) {
  auto first = serverStateFromArgs(dir_, std::nullopt);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->iatMode, 0);
  // Both texts are kept from the first start so that the second can be compared with them byte for
  // byte.
  std::string state = read(kStateFile), bridge = read(kBridgeFile);
  // Nothing but the two files: no temporary left behind by the atomic replace.
  EXPECT_EQ(entries(), (std::vector<std::string>{std::string(kBridgeFile), std::string(kStateFile)}));
  for (auto name : {kStateFile, kBridgeFile}) {
    struct stat sb{};
    ASSERT_EQ(::stat(path(name).c_str(), &sb), 0);
    // The mask drops the file type bits. Owner-only access matters because the state file holds
    // the private key.
    EXPECT_EQ(sb.st_mode & 0777, 0600u) << name;
  }

  auto js = decodeJsonServerState(state).value();
  EXPECT_EQ(js.nodeID, first->nodeID.Hex());
  EXPECT_EQ(js.privateKey.size(), 64u);
  EXPECT_EQ(js.publicKey, first->identityKey.publicKey().Hex());
  EXPECT_EQ(js.drbgSeed, first->drbgSeed.hex());
  EXPECT_EQ(state, encodeJsonServerState(js));
  // Spells out member names, their order and the lack of spaces. The round trip above would still
  // pass if encoder and decoder shared a wrong name.
  EXPECT_EQ(state, "{\"node-id\":\"" + js.nodeID + "\",\"private-key\":\"" + js.privateKey +
                       "\",\"public-key\":\"" + js.publicKey + "\",\"drbg-seed\":\"" +
                       js.drbgSeed + "\",\"iat-mode\":0}");
  EXPECT_TRUE(bridge.ends_with("Bridge zarn4 <IP ADDRESS>:<PORT> <FINGERPRINT> cert=" +
                               first->cert.text() + " iat-mode=0\n"));
  // The certificate is 52 bytes, a 20-byte node ID and a 32-byte public key. Unpadded base64 turns
  // 51 of them into 68 characters and the last one into 2.
  EXPECT_EQ(first->cert.text().size(), 70u);

  auto second = serverStateFromArgs(dir_, std::nullopt);
  ASSERT_TRUE(second);
  // The second start has to take its identity from the file, since a newly generated one would
  // give another certificate.
  EXPECT_EQ(second->cert.raw, first->cert.raw);
  EXPECT_EQ(second->drbgSeed, first->drbgSeed);
  EXPECT_EQ(read(kStateFile), state);
  EXPECT_EQ(read(kBridgeFile), bridge);
}

// Filling the certificate with 0 to 51 makes its base64 predictable: the last byte, 0x33, becomes
// "Mw" with the "==" padding left off. Any change to the fixed text, even a space, fails here.
TEST_F(StateTest, BridgeLineIsExact) {
  ServerCert cert;
  for (std::size_t i = 0; i < cert.raw.size(); ++i) cert.raw[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(bridgeLineText(cert, 2),
            "# zarn4 kelvorc client bridge line\n"
            "#\n"
            "# This file is an automatically generated bridge line based on\n"
            "# the current zarn4proxy configuration.  EDITING IT WILL HAVE\n"
            "# NO EFFECT.\n"
            "#\n"
            "# Before distributing this Bridge, edit the placeholder fields\n"
            "# to contain the actual values:\n"
            "#  <IP ADDRESS>  - The public IP address of your zarn4 bridge.\n"
            "#  <PORT>        - The TCP/IP port of your zarn4 bridge.\n"
            "#  <FINGERPRINT> - The bridge's fingerprint.\n"
            "\n"
            "Bridge zarn4 <IP ADDRESS>:<PORT> <FINGERPRINT> "
            "cert=AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMw "
            "iat-mode=2\n");
}

TEST_F(StateTest, OptionsOverrideTheFileAndEndUpInIt) {
  write(kStateFile, "{\"node-id\":\"ff\"}");  // never read: the options carry the identity
  auto st = serverStateFromArgs(
      dir_, args({{"node-id", std::string(kNodeID)}, {"private-key", std::string(kPrivateKey)},
                  {"drbg-seed", std::string(kSeed)}, {"iat-mode", "1"}}));
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->nodeID.Hex(), kNodeID);
  EXPECT_EQ(st->iatMode, 1);
  // The public key is stored empty because the options do not supply one; the other members are
  // written as they were given.
  EXPECT_EQ(read(kStateFile), "{\"node-id\":\"" + std::string(kNodeID) + "\",\"private-key\":\"" +
                                  std::string(kPrivateKey) + "\",\"public-key\":\"\",\"drbg-seed\":\"" +
                                  std::string(kSeed) + "\",\"iat-mode\":1}");

  // An iat-mode option alone replaces the stored mode.
  auto again = serverStateFromArgs(dir_, args({{"iat-mode", "2"}}));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->iatMode, 2);
  // The file just read had an empty public key, so an equal certificate shows that the key is
  // derived from the private one.
  EXPECT_EQ(again->cert.raw, st->cert.raw);
  EXPECT_EQ(decodeJsonServerState(read(kStateFile))->iatMode, 2);
  EXPECT_TRUE(read(kBridgeFile).ends_with(" iat-mode=2\n"));
}

// Giving any one of the three identity options makes all three required. They are checked in the
// order private-key, node-id, drbg-seed, so a lone drbg-seed is reported as a missing private-key.
// Dropping two hex digits from the key leaves 31 bytes. For iat-mode, "3" parses but is out of
// range and is called invalid, while "+-1" does not parse and is called malformed.
TEST_F(StateTest, OptionErrors) {
  struct Case {
    pt::Args opts;
    std::string error;
  } cases[] = {
      {args({{"private-key", std::string(kPrivateKey)}, {"node-id", std::string(kNodeID)}}),
       "missing argument 'drbg-seed'"},
      {args({{"private-key", std::string(kPrivateKey)}}), "missing argument 'node-id'"},
      {args({{"node-id", std::string(kNodeID)}}), "missing argument 'private-key'"},
      {args({{"drbg-seed", std::string(kSeed)}}), "missing argument 'private-key'"},
      {args({{"node-id", std::string(kNodeID)}, {"private-key", std::string(kPrivateKey.substr(2))},
             {"drbg-seed", std::string(kSeed)}}),
       "skeld: Invalid Curve25519 private key length: 31"},
      {args({{"node-id", std::string(kNodeID)}, {"private-key", std::string(kPrivateKey)},
             {"drbg-seed", std::string(kSeed)}, {"iat-mode", "3"}}),
       "invalid iat-mode '3'"},
      {args({{"node-id", std::string(kNodeID)}, {"private-key", std::string(kPrivateKey)},
             {"drbg-seed", std::string(kSeed)}, {"iat-mode", "+-1"}}),
       "malformed iat-mode '+-1'"},
  };
  for (const auto& c : cases) {
    auto st = serverStateFromArgs(dir_, c.opts);
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().text(), c.error);
  }
  // None of these failures may write a file, so the options have to be validated before anything
  // is saved.
  EXPECT_TRUE(entries().empty());
  // A malformed iat-mode is noticed only after a first start has generated the identity.
  auto st = serverStateFromArgs(dir_, args({{"iat-mode", "two"}}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "malformed iat-mode 'two'");
  // The failed start still leaves a saved identity behind, unlike the cases above.
  EXPECT_TRUE(platform::fs::exists(path(kStateFile)));
}

TEST_F(StateTest, BadStateFilesAreReportedAndLeftAlone) {
  // Left without its closing brace so that cases can append an iat-mode member.
  std::string valid = "{\"node-id\":\"" + std::string(kNodeID) + "\",\"private-key\":\"" +
                      std::string(kPrivateKey) + "\",\"drbg-seed\":\"" + std::string(kSeed) + "\"";
  struct Case {
    std::string file;
    std::string error;  // empty: only the prefix is checked
    // Set for decoding failures, where the decoder's own reason follows the path. A file that
    // decodes but holds a bad value gives a bare message instead: 3 is an integer and fails the
    // range check, whereas 1.5 already fails to decode.
    bool prefixOnly;
  } cases[] = {
      {"{", "failed to load statefile '" + path(kStateFile) + "': ", true},
      {"{\"node-id\":5}", "failed to load statefile '" + path(kStateFile) + "': ", true},
      {"[]", "failed to load statefile '" + path(kStateFile) + "': ", true},
      {valid + ",\"iat-mode\":3}", "invalid iat-mode '3'", false},
      {valid + ",\"iat-mode\":1.5}", "failed to load statefile '" + path(kStateFile) + "': ", true},
      {"{\"node-id\":\"0102\",\"private-key\":\"" + std::string(kPrivateKey) + "\"}",
       "skeld: Invalid NodeID length: 2", false},
  };
  for (const auto& c : cases) {
    write(kStateFile, c.file);
    auto st = serverStateFromArgs(dir_, std::nullopt);
    ASSERT_FALSE(st) << c.file;
    if (c.prefixOnly) {
      EXPECT_TRUE(st.error().text().starts_with(c.error)) << st.error().text();
      EXPECT_GT(st.error().text().size(), c.error.size()) << "the decoder's reason is missing";
    } else {
      EXPECT_EQ(st.error().text(), c.error);
    }
    // The file must survive unchanged, because replacing it with a new identity would invalidate
    // bridge lines already handed out.
    EXPECT_EQ(read(kStateFile), c.file);
    // No case gets as far as writing the bridge line, so this holds across the loop without
    // cleaning up.
    EXPECT_FALSE(platform::fs::exists(path(kBridgeFile)));
  }
}

TEST_F(StateTest, MemberNamesIgnoreCaseAndStoredPublicKeyIsNotTrusted) {
  // The 64 zeros have the length of a real public key in hex but do not belong to this private
  // key, so using them would show in the certificate.
  std::string file = "{\"NODE-ID\":\"" + std::string(kNodeID) + "\",\"Private-Key\":\"" +
                     std::string(kPrivateKey) + "\",\"public-key\":\"" + std::string(64, '0') +
                     "\",\"Drbg-Seed\":\"" + std::string(kSeed) +
                     "\",\"IAT-MODE\":1,\"comment\":\"ignored\"}";
  write(kStateFile, file);
  auto st = serverStateFromArgs(dir_, std::nullopt);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->iatMode, 1);
  EXPECT_NE(st->identityKey.publicKey().Hex(), std::string(64, '0'));
  // Clients get the key through the certificate, so it must match the derived key and not the
  // stored one.
  EXPECT_EQ(st->cert.publicKey().Hex(), st->identityKey.publicKey().Hex());
  // Rewritten in the canonical form, the wrong key kept as it was.
  auto js = decodeJsonServerState(read(kStateFile)).value();
  EXPECT_EQ(js.publicKey, std::string(64, '0'));
  EXPECT_EQ(js.nodeID, kNodeID);
  // The input began with "NODE-ID", so the lower-case name proves that the file was written again.
  EXPECT_TRUE(read(kStateFile).starts_with("{\"node-id\":"));
}

}  // namespace
}  // namespace zarn4::transports::zarn4
