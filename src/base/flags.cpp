/*
 * Registers typed command-line flags, parses an argument list into them and prints the usage text.
 * Registration creates a Flag holding the default and hands out a pointer to its value; parse()
 * later writes through the same Flag, so callers read the result from the pointer they already
 * have. Flags must therefore be registered before parse() runs. The map orders the usage text by
 * name, and error messages pass user input through quote() so control characters reach the
 * terminal escaped.
 */
#include "base/flags.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <optional>

#include "base/goquote.hpp"

namespace base {

// One registered flag. Only the value member that type selects is used. The map holds it by shared
// pointer, so its address stays fixed as other flags are added; registering the same name again
// replaces it and ends the life of the earlier pointer.
struct FlagSet::Flag {
  enum class Type { boolean, string, integer } type;
  std::string name, help, defText;
  bool b = false;
  std::string s;
  long i = 0;
  bool seen = false;
};

namespace {

// Continues after partial writes and interrupted calls; any other failure drops the rest silently,
// since there is nowhere left to report it.
void writeStderr(const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(2, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::optional<bool> parseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    return false;
  }
  return std::nullopt;
}

// Decimal, or 0x / 0o / 0b / leading-0 octal, with an optional sign and "_" between digits.
// Returns nullopt on bad syntax; sets range when the value does not fit.
std::optional<long> parseInt(std::string_view v, bool& range) {
  range = false;
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  if (v.size() >= 2 && v[0] == '0') {
    // Setting bit 0x20 lowers an ASCII letter, so "0X1F" and "0x1F" both select base 16. With no
    // letter the number is octal: "017" gives 15.
    char c = static_cast<char>(v[1] | 0x20);
    if (c == 'x') base = 16, prefixed = true;
    else if (c == 'o') base = 8, prefixed = true;
    else if (c == 'b') base = 2, prefixed = true;
    else base = 8;
    v.remove_prefix(prefixed ? 2 : 1);
  }
  std::string digits;
  bool lastUnderscore = prefixed;  // "0x_1" is allowed, "_1" and "1__2" are not
  for (char c : v) {
    if (c == '_') {
      if (lastUnderscore && !(prefixed && digits.empty())) return std::nullopt;
      lastUnderscore = true;
      continue;
    }
    digits.push_back(c);
    lastUnderscore = false;
  }
  if (lastUnderscore && !v.empty()) return std::nullopt;
  if (digits.empty()) {
    if (base == 8 && !prefixed) return 0;  // the text "0"
    return std::nullopt;
  }
  unsigned long long mag = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag, base);
  // Syntax is judged before range: on overflow from_chars still moves past all the digits, so a
  // long number with a stray letter is a parse error and not a range error. It also accepts no
  // sign for an unsigned type, so "+-5" fails here.
  if (p != digits.data() + digits.size()) return std::nullopt;
  // The negative side reaches one further: with a 64-bit long, 9223372036854775808 fits only with
  // a minus sign.
  unsigned long long limit = neg ? static_cast<unsigned long long>(LONG_MAX) + 1 : LONG_MAX;
  if (ec == std::errc::result_out_of_range || mag > limit) {
    range = true;
    // An out-of-range number still returns a value, the nearest limit, so callers must test range
    // as well as the optional.
    return neg ? LONG_MIN : LONG_MAX;
  }
  if (ec != std::errc{}) return std::nullopt;
  // Negating in unsigned arithmetic avoids signed overflow for LONG_MIN, whose magnitude does not
  // fit in a long.
  return neg ? static_cast<long>(0 - mag) : static_cast<long>(mag);
}

}  // namespace

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

bool* FlagSet::Bool(const std::string& name, bool def, const std::string& help) {
  auto f = std::make_shared<Flag>();
  f->type = Flag::Type::boolean;
  f->name = name;
  f->help = help;
  f->b = def;
  f->defText = def ? "true" : "false";
  flags_[name] = f;
  return &f->b;
}

std::string* FlagSet::String(const std::string& name, const std::string& def,
                             const std::string& help) {
  auto f = std::make_shared<Flag>();
  f->type = Flag::Type::string;
  f->name = name;
  f->help = help;
  f->s = def;
  f->defText = def;
  flags_[name] = f;
  return &f->s;
}

long* FlagSet::Int(const std::string& name, long def, const std::string& help) {
  auto f = std::make_shared<Flag>();
  f->type = Flag::Type::integer;
  f->name = name;
  f->help = help;
  f->i = def;
  f->defText = std::to_string(def);
  flags_[name] = f;
  return &f->i;
}

bool FlagSet::isSet(const std::string& name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second->seen;
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string s = "  -" + name;
    // A name in back quotes inside the help text names the value; otherwise the type does.
    std::string help = f->help, valueName;
    // The help text "write to `file`" yields the value name "file" and is shown as "write to
    // file". A lone back quote is left as it stands.
    auto open = help.find('`');
    auto close = open == std::string::npos ? open : help.find('`', open + 1);
    if (close != std::string::npos) {
      valueName = help.substr(open + 1, close - open - 1);
      help = help.substr(0, open) + valueName + help.substr(close + 1);
    } else if (f->type == Flag::Type::string) {
      valueName = "string";
    } else if (f->type == Flag::Type::integer) {
      valueName = "int";
    }
    if (!valueName.empty()) s += " " + valueName;
    // Only a one-letter flag without a value name, such as "  -v" with its four characters, keeps
    // its help on the same line.
    s += s.size() <= 4 ? "\t" : "\n    \t";
    for (char c : help) {
      if (c == '\n') {
        s += "\n    \t";
      } else {
        s.push_back(c);
      }
    }
    // Defaults of false, empty and 0 are not shown. defText was fixed at registration, so usage
    // printed after some flags were parsed still gives the original defaults.
    bool zero = (f->type == Flag::Type::boolean && f->defText == "false") ||
                (f->type == Flag::Type::string && f->defText.empty()) ||
                (f->type == Flag::Type::integer && f->defText == "0");
    if (!zero) {
      s += " (default " + (f->type == Flag::Type::string ? quote(f->defText) : f->defText) + ")";
    }
    out += s + "\n";
  }
  return out;
}

// Works from left to right and stores each value at once, so flags before a faulty one keep their
// new values when the outcome is error. A repeated flag takes its last value.
FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args) {
  rest_.clear();
  auto failed = [&](const std::string& msg) {
    writeStderr(msg + "\n" + usage());
    return Outcome::error;
  };
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    // A lone "-" or an empty word counts as a plain argument and ends the flags.
    if (a.size() < 2 || a[0] != '-') break;
    std::size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string_view body = a.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return failed("bad flag syntax: " + std::string(a));
    }
    std::string_view name = body, value;
    bool hasValue = false;
    // Only the first "=" splits, so "-k=a=b" gives the value "a=b", and "-k=" gives an empty value
    // without taking the next word.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    auto it = flags_.find(std::string(name));
    if (it == flags_.end()) {
      // Reached only when no flag of that name is registered, so a program can define its own "h"
      // or "help".
      if (name == "help" || name == "h") {
        writeStderr(usage());
        return Outcome::help;
      }
      return failed("flag provided but not defined: -" + std::string(name));
    }
    Flag& f = *it->second;
    // A boolean never takes the next word: in "-v false", v becomes true and "false" ends the
    // flags.
    if (f.type == Flag::Type::boolean) {
      if (hasValue) {
        auto v = parseBool(value);
        if (!v) {
          return failed("invalid boolean value " + quote(value) + " for -" + std::string(name) +
                        ": parse error");
        }
        f.b = *v;
      } else {
        f.b = true;
      }
    } else {
      if (!hasValue) {
        if (i + 1 >= args.size()) return failed("flag needs an argument: -" + std::string(name));
        // The next word is taken whatever it looks like, so "-n -5" sets n to -5.
        value = args[++i];
      }
      if (f.type == Flag::Type::string) {
        f.s = std::string(value);
      } else {
        bool range = false;
        auto v = parseInt(value, range);
        if (!v || range) {
          return failed("invalid value " + quote(value) + " for flag -" + std::string(name) +
                        (range ? ": value out of range" : ": parse error"));
        }
        f.i = *v;
      }
    }
    f.seen = true;
  }
  // Here i is at the first plain word, just past "--", or at the end, which leaves rest_ empty.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::ok;
}

}  // namespace base
