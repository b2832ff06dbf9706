// The managed-transport argument syntaxes: client parameters and server transport options
// must give back exactly what an escaping writer put in, the SMETHOD ARGS writer must be
// undone by its grammar, and the C-string writer must stay printable and reversible.
#include <map>
#include <string>
#include <vector>

#include "fuzz/common/fuzz.hpp"
#include "pt/pt.hpp"

namespace {

void escapeInto(std::string& out, const std::string& s, std::string_view special) {
  for (char c : s) {
    if (c == '\\' || special.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
}

// Splits at unescaped sep, removing escapes; nullopt on a dangling backslash.
std::optional<std::vector<std::string>> splitEscaped(std::string_view s, char sep) {
  std::vector<std::string> out(1);
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\') {
      if (++i == s.size()) return std::nullopt;
      out.back().push_back(s[i]);
    } else if (c == sep) {
      out.emplace_back();
    } else {
      out.back().push_back(c);
    }
  }
  return out;
}

// The inverse of the SMETHOD ARGS writer.
pt::Args decodeSmethodArgs(const std::string& text) {
  pt::Args args;
  if (text.empty()) return args;
  // Split at unescaped ',' but keep the escapes for the '=' split.
  std::vector<std::string> pairs(1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      FUZZ_CHECK(i + 1 < text.size());
      pairs.back() += text.substr(i, 2);
      ++i;
    } else if (text[i] == ',') {
      pairs.emplace_back();
    } else {
      pairs.back().push_back(text[i]);
    }
  }
  for (const auto& pair : pairs) {
    auto kv = splitEscaped(pair, '=');
    FUZZ_CHECK(kv && kv->size() == 2);
    args.Add((*kv)[0], (*kv)[1]);
  }
  return args;
}

std::string decodeCString(const std::string& s) {
  FUZZ_CHECK(s.size() >= 2 && s.front() == '"' && s.back() == '"');
  std::string out;
  for (std::size_t i = 1; i + 1 < s.size(); ++i) {
    unsigned char c = s[i];
    FUZZ_CHECK(c >= 0x20 && c < 0x7F && c != '"');
    if (c != '\\') {
      out.push_back(static_cast<char>(c));
      continue;
    }
    FUZZ_CHECK(i + 3 < s.size());
    int v = 0;
    for (int k = 1; k <= 3; ++k) {
      FUZZ_CHECK(s[i + k] >= '0' && s[i + k] <= '7');
      v = v * 8 + (s[i + k] - '0');
    }
    out.push_back(static_cast<char>(v));
    i += 3;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string whole(reinterpret_cast<const char*>(data), size);

  // Arbitrary text: errors are values, and whatever parses survives the writers.
  if (auto args = pt::parseClientParameters(whole); args) {
    FUZZ_CHECK(decodeSmethodArgs(pt::encodeSmethodArgs(*args)) == *args);
    for (const auto& [key, values] : args->items()) FUZZ_CHECK(!key.empty());
  }
  if (auto opts = pt::parseServerTransportOptions(whole); opts) {
    for (const auto& [method, args] : *opts) {
      FUZZ_CHECK(!method.empty() && !args.empty());
    }
  }
  FUZZ_CHECK(decodeCString(pt::encodeCString(whole)) == whole);

  // Structured: pairs from the input, written with escapes, must parse back to themselves.
  fuzz::Input in(data, size);
  pt::Args want;
  std::map<std::string, pt::Args> wantOpts;
  std::string clientText, serverText;
  while (!in.empty()) {
    std::string method = in.shortString(), key = in.shortString(), value = in.shortString();
    if (key.empty()) key = "k";
    if (method.empty()) method = "m";
    want.Add(key, value);
    wantOpts[method].Add(key, value);
    if (!clientText.empty()) clientText.push_back(';');
    escapeInto(clientText, key, "=;");
    clientText.push_back('=');
    escapeInto(clientText, value, ";");
    if (!serverText.empty()) serverText.push_back(';');
    escapeInto(serverText, method, ":=;");
    serverText.push_back(':');
    escapeInto(serverText, key, "=;");
    serverText.push_back('=');
    escapeInto(serverText, value, ";");
  }
  auto got = pt::parseClientParameters(clientText);
  FUZZ_CHECK(got && *got == want);
  auto gotOpts = pt::parseServerTransportOptions(serverText);
  FUZZ_CHECK(gotOpts && *gotOpts == wantOpts);
  return 0;
}
