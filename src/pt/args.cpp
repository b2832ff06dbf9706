// The two key=value syntaxes that reach a transport: client arguments (SOCKS username and
// password) and server transport options (environment).

#include "base/goquote.hpp"
#include "pt/pt.hpp"

namespace pt {
namespace {

struct Scan {
  std::size_t end;    // offset of the stop byte, or the text length
  std::string value;  // with escapes removed
};

// A backslash takes the next byte literally, so stop bytes can be data.
base::Result<Scan> indexUnescaped(std::string_view s, std::string_view stops) {
  Scan out;
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    char b = s[i];
    if (stops.find(b) != std::string_view::npos) break;
    if (b == '\\') {
      if (++i >= s.size()) {
        return base::fail("nothing following final escape in " + base::quote(s));
      }
      b = s[i];
    }
    out.value.push_back(b);
  }
  out.end = i;
  return out;
}

}  // namespace

base::Result<Args> parseClientParameters(std::string_view s) {
  Args args;
  if (s.empty()) return args;
  std::size_t i = 0;
  for (;;) {
    std::size_t begin = i;
    Scan key = TRY(indexUnescaped(s.substr(i), "=;"));
    i += key.end;
    if (i >= s.size() || s[i] != '=') {
      return base::fail("no equals sign in " + base::quote(s.substr(begin, i - begin)));
    }
    ++i;
    Scan value = TRY(indexUnescaped(s.substr(i), ";"));
    i += value.end;
    if (key.value.empty()) {
      return base::fail("empty key in " + base::quote(s.substr(begin, i - begin)));
    }
    args.Add(key.value, value.value);
    if (i >= s.size()) return args;
    ++i;
  }
}

base::Result<std::map<std::string, Args>> parseServerTransportOptions(std::string_view s) {
  std::map<std::string, Args> opts;
  if (s.empty()) return opts;
  std::size_t i = 0;
  for (;;) {
    std::size_t begin = i;
    Scan method = TRY(indexUnescaped(s.substr(i), ":=;"));
    i += method.end;
    if (i >= s.size() || s[i] != ':') {
      return base::fail("no colon in " + base::quote(s.substr(begin, i - begin)));
    }
    ++i;
    Scan key = TRY(indexUnescaped(s.substr(i), "=;"));
    i += key.end;
    if (i >= s.size() || s[i] != '=') {
      return base::fail("no equals sign in " + base::quote(s.substr(begin, i - begin)));
    }
    ++i;
    Scan value = TRY(indexUnescaped(s.substr(i), ";"));
    i += value.end;
    if (method.value.empty()) {
      return base::fail("empty method name in " + base::quote(s.substr(begin, i - begin)));
    }
    if (key.value.empty()) {
      return base::fail("empty key in " + base::quote(s.substr(begin, i - begin)));
    }
    opts[method.value].Add(key.value, value.value);
    if (i >= s.size()) return opts;
    ++i;
  }
}

}  // namespace pt
