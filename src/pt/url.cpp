// RFC 3986 URL references, as far as proxy settings need them.

#include <algorithm>
#include <cctype>

#include "base/goquote.hpp"
#include "platform/net/addr.hpp"
#include "pt/pt.hpp"

namespace pt {
namespace {

bool isUnreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(unsigned char c) {
  return std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Setting bit 0x20 folds A-F onto a-f, so one range test covers both cases.
  c = static_cast<char>(c | 0x20);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

base::Error urlError(std::string msg) { return base::Error("parse URL: " + msg); }

base::Result<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Two digits must follow the percent sign. For a closing %4, i + 2 equals the length, so the
    // escape is refused before s[i + 2] is read.
    if (i + 2 >= s.size()) {
      return base::fail(urlError("invalid URL escape " + base::quote(s.substr(i))));
    }
    int hi = hexVal(s[i + 1]), lo = hexVal(s[i + 2]);
    if (hi < 0 || lo < 0) {
      return base::fail(urlError("invalid URL escape " + base::quote(s.substr(i, 3))));
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Characters outside the allowed set are percent-encoded on output.
std::string escape(std::string_view s, bool userinfo) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // In user info ':' and '@' are encoded, since a colon in the user name would read back as the
    // start of the password and validUserinfo refuses a plain '@': p@s:1 becomes p%40s%3A1. In a
    // path both stay, as does the slash.
    bool keep = isUnreserved(c) || (isSubDelim(c) && !(userinfo && (c == ':' || c == '@'))) ||
                (!userinfo && (c == '/' || c == ':' || c == '@'));
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// A percent sign passes without a look at its digits, which unescape checks later. An '@' does not
// pass, so a@b@host is refused even though parseUrl splits at the last '@'.
bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (!isUnreserved(c) && !isSubDelim(c) && c != ':' && c != '%') return false;
  }
  return true;
}

// Checks digits, not the range. An empty port is accepted, so "host:" parses with port left empty.
bool validPort(std::string_view p) {
  for (char c : p) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

base::Status parseHostPort(Url& u, std::string_view hp) {
  // The text is kept as written because toString prints it back; host and port hold the separate
  // pieces.
  u.hostPort = std::string(hp);
  std::string_view rest;
  if (!hp.empty() && hp[0] == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos) return base::fail(urlError("missing ']' in host"));
    std::string_view lit = hp.substr(1, close - 1);
    if (lit.find(':') == std::string_view::npos || !platform::net::IpAddr::parse(lit)) {
      return base::fail(urlError("invalid IPv6 literal in host " + base::quote(lit)));
    }
    u.host = std::string(lit);
    rest = hp.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') {
      return base::fail(urlError("invalid port " + base::quote(rest) + " after host"));
    }
  } else {
    // The last colon starts the port. For an unbracketed ::1 that leaves a colon as the host,
    // which the loop below refuses, so IPv6 addresses need brackets.
    auto colon = hp.rfind(':');
    std::string_view host = hp.substr(0, colon);
    for (unsigned char c : host) {
      if (!isUnreserved(c) && !isSubDelim(c) && c != '%') {
        return base::fail(urlError("invalid character " +
                                   base::quote(std::string_view(reinterpret_cast<char*>(&c), 1)) +
                                   " in host name"));
      }
    }
    u.host = TRY(unescape(host));
    if (colon != std::string_view::npos) rest = hp.substr(colon);
  }
  if (!rest.empty()) {
    if (!validPort(rest.substr(1))) {
      return base::fail(urlError("invalid port " + base::quote(rest) + " after host"));
    }
    u.port = std::string(rest.substr(1));
  }
  return {};
}

}  // namespace

base::Result<Url> parseUrl(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return base::fail(urlError("invalid control character in URL"));
  }
  Url u;
  std::string_view rest = text;
  // The fragment is cut first, so that a '?', '/' or ':' behind the '#' has no say in the later
  // splits.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), ending at the first ":"
  if (!rest.empty() && rest[0] == ':') return base::fail(urlError("missing protocol scheme"));
  if (!rest.empty() && std::isalpha(static_cast<unsigned char>(rest[0]))) {
    std::size_t i = 1;
    while (i < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[i])) ||
                               rest[i] == '+' || rest[i] == '-' || rest[i] == '.')) {
      ++i;
    }
    // Without the colon the run was no scheme and rest stays whole, as with example.com/x. In
    // localhost:80 the run does end at a colon, so localhost becomes the scheme and 80 the path.
    if (i < rest.size() && rest[i] == ':') {
      for (std::size_t k = 0; k < i; ++k) {
        u.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(rest[k]))));
      }
      rest = rest.substr(i + 1);
    }
  }
  // Cut before the authority is taken apart, so that a slash or '@' in the query cannot move the
  // end of the host: //h?q=a/b@c has the host h.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  std::string_view path = rest;
  if (rest.starts_with("//")) {
    std::string_view auth = rest.substr(2);
    auto slash = auth.find('/');
    path = slash == std::string_view::npos ? std::string_view{} : auth.substr(slash);
    auth = auth.substr(0, slash);
    if (auto at = auth.rfind('@'); at != std::string_view::npos) {
      std::string_view info = auth.substr(0, at);
      if (!validUserinfo(info)) return base::fail(urlError("invalid userinfo"));
      // The first colon divides: u:a:b gives the user u and the password a:b. A bare "u:" still
      // sets hasPassword, so toString can write the colon back.
      auto colon = info.find(':');
      u.hasUser = true;
      u.user = TRY(unescape(info.substr(0, colon)));
      if (colon != std::string_view::npos) {
        u.hasPassword = true;
        u.password = TRY(unescape(info.substr(colon + 1)));
      }
      auth = auth.substr(at + 1);
    }
    TRY(parseHostPort(u, auth));
  } else if (u.scheme.empty()) {
    auto seg = path.substr(0, path.find('/'));
    if (seg.find(':') != std::string_view::npos) {
      return base::fail(urlError("first path segment in URL cannot contain colon"));
    }
  }
  // Decoding loses the difference between a slash and %2F, so both forms are kept: /a%2Fb gives
  // the path /a/b and the rawPath /a%2Fb.
  u.path = TRY(unescape(path));
  u.rawPath = std::string(path);
  return u;
}

std::string Url::toString() const {
  std::string s;
  if (!scheme.empty()) s += scheme + ":";
  if (!hostPort.empty() || hasUser) {
    s += "//";
    if (hasUser) {
      s += escape(user, true);
      if (hasPassword) s += ":" + escape(password, true);
      s += "@";
    }
    s += hostPort;
  }
  auto fromRaw = unescape(rawPath);
  // The raw spelling is printed if it still decodes to path, which fails once path alone was
  // changed, and if it has no character that needs encoding. A raw "a b" matches path but is
  // printed as a%20b.
  bool rawUsable = fromRaw && *fromRaw == path &&
                   std::all_of(rawPath.begin(), rawPath.end(), [](unsigned char c) {
                     return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/' ||
                            c == '%';
                   });
  std::string p = rawUsable ? rawPath : escape(path, false);
  // A colon in the first segment of a relative path would read back as a scheme.
  if (scheme.empty() && hostPort.empty() && !hasUser &&
      p.substr(0, p.find('/')).find(':') != std::string::npos) {
    s += "./";
  }
  s += p;
  if (!rawQuery.empty()) s += "?" + rawQuery;
  if (!fragment.empty()) s += "#" + fragment;
  return s;
}

}  // namespace pt
