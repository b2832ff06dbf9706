/*
 * Turns the bridge's options or its state file into a checked ServerState and writes both files
 * back. serverStateFromArgs gathers the fields as plain text in a JsonServerState, from one source
 * or the other, and serverStateFromJsonServerState then parses them, so both sources pass the same
 * checks. Only the fresh identity of a first run is written before those checks. ServerCert packs
 * node ID and public key into the cert of the bridge line and takes them apart again on the client
 * side.
 */
#include "zarn4/transports/zarn4/state.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/encoding/encoding.hpp"
#include "platform/fs/fs.hpp"
#include "zarn4/common/csrand/csrand.hpp"

namespace zarn4::transports::zarn4 {
namespace {

namespace skeld = common::skeld;
namespace drbg = common::drbg;
namespace enc = platform::encoding;
using base::fail;
using base::Result;

base::Error missingArgument(std::string_view key) {
  return base::Error(fmt::format("missing argument '{}'", key));
}

// The lengths are compared first because std::equal reads as many characters from b as a has. The
// casts keep bytes above 127 from reaching tolower as negative values, which would be undefined
// behaviour.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A decimal integer: one optional sign, digits, nothing else.
std::optional<std::int64_t> parseDecimal(std::string_view s) {
  // from_chars accepts a minus sign but no plus, so the plus is removed by hand. The second test
  // keeps "+-5" from passing as -5.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The parse must end exactly at the end of the text, so "1x" and "1 " are refused; a number
  // beyond 64 bits fails through ec.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string statePath(const std::string& dir) { return platform::fs::join(dir, kStateFile); }

base::Status writeJsonServerState(const std::string& dir, const JsonServerState& st) {
  return platform::fs::writeFileAtomic(statePath(dir), encodeJsonServerState(st), 0600);
}

// Makes an identity for a directory that has no state file yet. It is saved before it is returned,
// so a failed write fails the call instead of yielding keys that the next start would not find.
Result<JsonServerState> newJsonServerState(const std::string& dir) {
  skeld::NodeID id;
  TRY(common::csrand::bytes(id.bytes));
  auto kp = TRY(skeld::NewKeypair(false));
  auto seed = TRY(drbg::newSeed());
  JsonServerState st{id.Hex(), kp.privateKey().Hex(), kp.publicKey().Hex(), seed.hex(), 0};
  TRY(writeJsonServerState(dir, st));
  return st;
}

Result<JsonServerState> jsonServerStateFromFile(const std::string& dir) {
  std::string path = statePath(dir);
  auto text = platform::fs::readFile(path);
  if (!text) {
    // Only a missing file leads to a new identity. Other read errors, such as denied permission,
    // are returned, because a new identity would not match the bridge lines already handed out.
    if (text.error().errnum() == ENOENT) return newJsonServerState(dir);
    return fail(text.error());
  }
  auto st = decodeJsonServerState(*text);
  if (!st) {
    return fail(fmt::format("failed to load statefile '{}': {}", path, st.error().text()));
  }
  return st;
}

// All parsing and the range check come before the first write, so bad input leaves existing files
// as they were. js is written back as well, which makes an iat-mode given as an option the stored
// value for the next start.
Result<ServerState> serverStateFromJsonServerState(const std::string& dir,
                                                   const JsonServerState& js) {
  auto nodeID = TRY(skeld::NodeIDFromHex(js.nodeID));
  // The stored public key is never trusted: it always follows from the private key.
  auto identityKey = TRY(skeld::KeypairFromHex(js.privateKey));
  auto drbgSeed = TRY(drbg::seedFromHex(js.drbgSeed));
  // Checked on the 64-bit value, before the cast to int, so that a large number cannot wrap into
  // the range: 4294967297 would become 1 in a 32-bit int.
  if (js.iatMode < 0 || js.iatMode > 2) {
    return fail(fmt::format("invalid iat-mode '{}'", js.iatMode));
  }
  ServerState st{nodeID, identityKey, drbgSeed, static_cast<int>(js.iatMode),
                 ServerCert::from(nodeID, identityKey.publicKey())};
  TRY(platform::fs::writeFileAtomic(platform::fs::join(dir, kBridgeFile),
                                    bridgeLineText(st.cert, st.iatMode), 0600));
  TRY(writeJsonServerState(dir, js));
  return st;
}

}  // namespace

// The ID and the key must together fill exactly kCertLength bytes; nothing here checks the sizes
// at run time.
ServerCert ServerCert::from(const skeld::NodeID& id, const skeld::PublicKey& pk) {
  ServerCert c;
  std::copy(id.bytes.begin(), id.bytes.end(), c.raw.begin());
  std::copy(pk.bytes.begin(), pk.bytes.end(), c.raw.begin() + id.bytes.size());
  return c;
}

Result<ServerCert> ServerCert::fromText(std::string_view text) {
  std::string padded(text);
  // 52 bytes are 17 groups of three and one byte over, which encode to 18 groups of four: 72
  // characters, the last two being "==". text() drops those two, so they are put back before
  // decoding.
  padded += "==";
  auto raw = enc::base64Decode(padded, enc::kStdEncoding);
  if (!raw) return fail(fmt::format("failed to decode cert: {}", raw.error().text()));
  // Guards the copy below, which writes as many bytes as were decoded into an array of fixed size.
  if (raw->size() != kCertLength) return fail(fmt::format("cert length {} is invalid", raw->size()));
  ServerCert c;
  std::copy(raw->begin(), raw->end(), c.raw.begin());
  return c;
}

std::string ServerCert::text() const {
  std::string s = enc::base64Encode(raw, enc::kStdEncoding);
  if (s.ends_with("==")) s.resize(s.size() - 2);
  return s;
}

skeld::NodeID ServerCert::nodeID() const {
  skeld::NodeID id;
  std::copy_n(raw.begin(), id.bytes.size(), id.bytes.begin());
  return id;
}

skeld::PublicKey ServerCert::publicKey() const {
  skeld::PublicKey pk;
  // The empty NodeID is built only for its size, so the key's offset follows the ID's length just
  // as it does in from().
  std::copy_n(raw.begin() + skeld::NodeID{}.bytes.size(), pk.bytes.size(), pk.bytes.begin());
  return pk;
}

std::string encodeJsonServerState(const JsonServerState& st) {
  // ordered_json keeps members in the order they are inserted, where nlohmann::json would sort
  // them by name. The assignments below therefore set the order in the file.
  nlohmann::ordered_json j;
  j["node-id"] = st.nodeID;
  j["private-key"] = st.privateKey;
  j["public-key"] = st.publicKey;
  j["drbg-seed"] = st.drbgSeed;
  j["iat-mode"] = st.iatMode;
  // Values come from checked hex or from a parsed file, so they are valid UTF-8; replace
  // rather than throw should that ever change.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Checks syntax and the kind of each known value; hex and range are left to
// serverStateFromJsonServerState. A missing member is no error here: its text stays empty, or its
// iat-mode 0.
Result<JsonServerState> decodeJsonServerState(std::string_view text) {
  nlohmann::ordered_json j;
  try {
    j = nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::ordered_json::exception& e) {
    return fail(e.what());
  }
  if (!j.is_object()) return fail(fmt::format("cannot decode {} into the state object", j.type_name()));
  JsonServerState st;
  struct Member {
    std::string_view name;
    std::string* text;
  };
  const Member strings[] = {{"node-id", &st.nodeID},
                            {"private-key", &st.privateKey},
                            {"public-key", &st.publicKey},
                            {"drbg-seed", &st.drbgSeed}};
  // Members in document order, so that of two spellings of one name the later wins.
  for (const auto& [key, value] : j.items()) {
    if (equalFold(key, "iat-mode")) {
      if (!value.is_number_integer()) {
        return fail(fmt::format("member \"{}\": cannot decode {} into an integer", key,
                                value.type_name()));
      }
      // Converting a value above INT64_MAX to a signed one would turn it negative, so it is held
      // at the limit: 18446744073709551615 becomes 9223372036854775807, not -1.
      st.iatMode = value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX
                       ? INT64_MAX
                       : value.get<std::int64_t>();
      continue;
    }
    for (const auto& m : strings) {
      if (!equalFold(key, m.name)) continue;
      if (!value.is_string()) {
        return fail(fmt::format("member \"{}\": cannot decode {} into a string", key,
                                value.type_name()));
      }
      *m.text = value.get<std::string>();
    }
  }
  return st;
}

std::string bridgeLineText(const ServerCert& cert, int iatMode) {
  return fmt::format(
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
      "Bridge zarn4 <IP ADDRESS>:<PORT> <FINGERPRINT> cert={} iat-mode={}\n",
      cert.text(), iatMode);
}

Result<ServerState> serverStateFromArgs(const std::string& stateDir,
                                        const std::optional<pt::Args>& options) {
  pt::Args none;
  const pt::Args& opts = options ? *options : none;
  auto nodeID = opts.Get("node-id");
  auto privateKey = opts.Get("private-key");
  auto drbgSeed = opts.Get("drbg-seed");

  JsonServerState js;
  // private-key decides the source. With it the other two become mandatory, and without it either
  // of them is an error, so an identity is never put together partly from options and partly from
  // the file.
  if (privateKey) {
    if (!nodeID) return fail(missingArgument("node-id"));
    if (!drbgSeed) return fail(missingArgument("drbg-seed"));
    js.nodeID = *nodeID;
    js.privateKey = *privateKey;
    js.drbgSeed = *drbgSeed;
  } else {
    if (nodeID || drbgSeed) return fail(missingArgument("private-key"));
    js = TRY(jsonServerStateFromFile(stateDir));
  }
  // Runs for both sources, so the option overrides the file's value. Only the syntax is checked
  // here.
  if (auto iat = opts.Get("iat-mode")) {
    auto v = parseDecimal(*iat);
    if (!v) return fail(fmt::format("malformed iat-mode '{}'", *iat));
    js.iatMode = *v;
  }
  return serverStateFromJsonServerState(stateDir, js);
}

}  // namespace zarn4::transports::zarn4
