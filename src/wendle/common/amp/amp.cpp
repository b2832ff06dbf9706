/*
 * Carries data through an AMP cache: builds the request URL and unpacks the page that comes back.
 * CacheURL rewrites a publisher URL into one on the cache, with domainPrefix giving the subdomain
 * and the path helpers escaping and joining the rest; EncodePath puts request bytes into path
 * form. For the reply, NewArmorDecoder checks a leading version character, then read returns the
 * payload: pull moves text from the page's pre elements to pending_, and the base64 decoder turns
 * that into out_.
 */
#include "wendle/common/amp/amp.hpp"

#include <fmt/format.h>

#include <vector>

#include "base/goquote.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"
#include "platform/encoding/punycode.hpp"
#include "platform/html/html.hpp"
#include "platform/net/addr.hpp"

namespace wendle::common::amp {
namespace {

namespace enc = platform::encoding;
namespace html = platform::html;

constexpr std::size_t kNonceLen = 9;
// The prefix becomes one label of a host name, and DNS allows a label 63 bytes.
constexpr std::size_t kMaxPrefixLen = 63;
// What the cache accepts per element, and so what the page's tokens may span.
constexpr std::size_t kMaxTokenBytes = 32768;
constexpr std::size_t kMaxPieceBytes = 65536;

bool isUnreservedChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Percent-encoding for a whole path, or for one segment of it (which also escapes "/", ";",
// "," and "?").
std::string pathEscape(std::string_view s, bool segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // "$", "&", "+", ":", "=" and "@" stay bare in both modes and "?" is escaped in both.
    // "text/html" is unchanged as a path but becomes "text%2Fhtml" as a segment. A "%" is in
    // neither set, so it becomes "%25".
    bool reserved = std::string_view("$&+,/:;=?@").find(static_cast<char>(c)) != std::string_view::npos;
    bool escape = !isUnreservedChar(c) &&
                  (!reserved || c == '?' || (segment && (c == '/' || c == ';' || c == ',')));
    if (!escape) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Setting bit 0x20 turns an upper-case letter into lower case, so 'F' and 'f' both give 15.
  // Anything that is no hex digit gives -1.
  c = static_cast<char>(c | 0x20);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

base::Result<std::string> pathUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must be there: "%41" decodes to 4 * 16 + 1 = 65, 'A', while "%4" at the end of
    // the text is an error.
    if (i + 2 >= s.size() || hexVal(s[i + 1]) < 0 || hexVal(s[i + 2]) < 0) {
      return base::fail("invalid URL escape " + base::quote(s.substr(i, 3)));
    }
    out.push_back(static_cast<char>(hexVal(s[i + 1]) * 16 + hexVal(s[i + 2])));
    i += 2;
  }
  return out;
}

// Keeps the URL's own spelling as long as it decodes to the same path. "/a%2Fb" stays as it is,
// where escaping the decoded "/a/b" afresh would turn one element into two. A raw path that is
// malformed or does not match is replaced by a fresh escape.
std::string escapedPath(const pt::Url& u) {
  auto decoded = pathUnescape(u.rawPath);
  if (decoded && *decoded == u.path) return u.rawPath;
  return pathEscape(u.path, false);
}

// Lexical clean-up of a slash-separated path: repeated slashes and "." dropped, ".." taking
// the element before it, nothing above the root of a rooted path, no trailing slash.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    // "/a//b/../c/" ends as "/a/c" and "/.." as "/". A relative path has no root to stop at, so a
    // leading ".." is kept, and a later ".." must not remove it: "../.." stays whole.
    if (e == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
      }
      continue;
    }
    parts.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

// Empty elements add no separator, and doubled slashes go in the clean-up: "/", "c" and "s" join
// to "//c/s" and come out as "/c/s". Without a rooted first element the result is relative.
std::string joinPath(const std::vector<std::string>& elems) {
  std::string joined;
  for (const auto& e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined += e;
  }
  return joined.empty() ? "" : cleanPath(joined);
}

std::string replaceAll(std::string_view s, char from, std::string_view to) {
  std::string out;
  for (char c : s) {
    if (c == from) {
      out += to;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The readable form of the prefix, or nothing when the host cannot be converted or the result is
// too long; domainPrefix then falls back to a hash.
std::optional<std::string> domainPrefixBasic(std::string_view host) {
  auto unicode = enc::domainToUnicode(host);
  if (!unicode) return std::nullopt;
  // Hyphens are doubled before dots become hyphens; in the other order the two could not be told
  // apart. "my-site.test" gives "my--site-test".
  std::string prefix = replaceAll(replaceAll(*unicode, '-', "--"), '.', "-");
  auto points = enc::utf8Decode(prefix);
  if (!points) return std::nullopt;
  // Hyphens in third and fourth place mark an encoded label such as "xn--", so a name that has
  // them by chance is wrapped: "ab-c.test" becomes "ab--c-test", then "0-ab--c-test-0". The
  // positions are counted in code points, as the name may not be ASCII.
  if (points->size() >= 4 && (*points)[2] == U'-' && (*points)[3] == U'-') {
    prefix = "0-" + prefix + "-0";
  }
  auto ascii = enc::domainToAscii(prefix);
  if (!ascii || ascii->size() > kMaxPrefixLen) return std::nullopt;
  return *ascii;
}

// A byte as a quoted character, escaped to ASCII: '1', '\x00', '\u00e9'.
std::string quoteByte(std::uint8_t b) {
  // These come first because the printable range below would show a quote or backslash bare, and
  // the control characters have short names. Of the rest, 0x7f gives '\x7f', and a byte from 0x80
  // up is shown as the code point of the same number.
  switch (b) {
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    default: break;
  }
  if (b >= 0x20 && b < 0x7f) return fmt::format("'{}'", static_cast<char>(b));
  if (b < 0x80) return fmt::format("'\\x{:02x}'", b);
  return fmt::format("'\\u{:04x}'", b);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Characters wait in pending_ until decoded, and bytes in out_, from outPos_ on, until delivered.
// pageErr_ says how the page ended and err_ how the decoded stream ended; the first becomes the
// second only when pending_ is empty, so an error never overtakes data that came before it.
class armorDecoder final : public ArmorDecoder {
 public:
  explicit armorDecoder(Read read) : tok_(std::move(read)) { tok_.setMaxBuf(kMaxTokenBytes); }

  // The first payload character, or the page's end (eof at a clean end).
  base::Result<char> first() {
    // Has to run before read, as it takes the version character away from the base64 text. One
    // pull may add nothing, for example for a tag or for text outside a pre element, hence the
    // loop.
    while (pending_.empty()) {
      if (pageErr_) return base::fail(*pageErr_);
      pull();
    }
    char c = pending_[0];
    pending_.erase(0, 1);
    return c;
  }

  base::Result<std::size_t> read(base::MutByteSpan out) override {
    if (out.empty()) return 0;
    for (;;) {
      // Each round does the first thing that applies: deliver decoded bytes, report the stored
      // end, decode pending text, settle the page's end, or pull another token. A call therefore
      // returns at least one byte or an error, unless the caller's buffer is empty.
      if (outPos_ < out_.size()) {
        std::size_t n = std::min(out.size(), out_.size() - outPos_);
        std::copy_n(out_.begin() + outPos_, n, out.begin());
        outPos_ += n;
        return n;
      }
      out_.clear();
      outPos_ = 0;
      if (err_) return base::fail(*err_);
      if (!pending_.empty()) {
        auto st = b64_.feed(pending_, out_);
        pending_.clear();
        // The error is only stored; the next round first delivers what feed had added to out_.
        if (!st) err_ = st.error();
        continue;
      }
      if (pageErr_) {
        if (pageErr_->isEof()) {
          // Only the end of the page shows whether the last base64 group is complete. Bytes that
          // finish adds are delivered before err_ is reported.
          auto st = b64_.finish(out_);
          err_ = st ? base::Error::eof() : st.error();
        } else {
          err_ = *pageErr_;
        }
        continue;
      }
      pull();
    }
  }

 private:
  // One token of the page: payload characters go to pending_, the page's end to pageErr_.
  void pull() {
    const html::Token& t = tok_.next();
    switch (t.type) {
      case html::TokenType::startTag:
        // Other tags are ignored, even inside a pre element, and the text around them is joined. A
        // pre within a pre is an error.
        if (t.data != "pre") break;
        if (inPre_) {
          pageErr_ = base::Error::protocol("unexpected " + t.raw);
        } else {
          inPre_ = true;
        }
        break;
      case html::TokenType::endTag:
        if (t.data != "pre") break;
        if (!inPre_) {
          pageErr_ = base::Error::protocol("unexpected " + t.raw);
        } else {
          inPre_ = false;
        }
        break;
      case html::TokenType::text:
        if (inPre_) appendPieces(t.data);
        break;
      case html::TokenType::error:
        // The tokenizer reports the end of input as an error token too. An end inside an open pre
        // element means a cut-off page, and is made a protocol error so that it does not pass for
        // a complete payload.
        if (!tok_.err().isEof()) {
          pageErr_ = tok_.err();
        } else if (inPre_) {
          pageErr_ = base::Error::protocol("missing </pre> tag");
        } else {
          pageErr_ = base::Error::eof();
        }
        break;
      default:
        break;
    }
  }

  // White space is dropped and the pieces run together, so "0 QUJD" yields version '0' and the
  // payload "QUJD", which decodes to "ABC". Pieces before one that is too long remain in pending_
  // and are still decoded.
  void appendPieces(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && isSpace(text[i])) ++i;
      std::size_t j = i;
      while (j < text.size() && !isSpace(text[j])) ++j;
      if (j - i > kMaxPieceBytes) {
        pageErr_ = base::Error::protocol("armor: token too long");
        return;
      }
      pending_.append(text.substr(i, j - i));
      i = j;
    }
  }

  html::Tokenizer tok_;
  bool inPre_ = false;
  std::string pending_;
  std::optional<base::Error> pageErr_;
  // Keeps its state between feeds, so a base64 group may be split across pieces or tokens.
  enc::Base64StreamDecoder b64_{enc::kStdEncoding};
  base::Bytes out_;
  std::size_t outPos_ = 0;
  std::optional<base::Error> err_;
};

}  // namespace

// The nonce makes paths for equal data differ. Nine bytes encode to exactly 12 characters, so the
// single byte 0x41 gives "0", 12 random characters and "/QQ".
std::string EncodePath(base::ByteSpan data) {
  std::uint8_t nonce[kNonceLen];
  platform::crypto::randomBytes(nonce);
  return "0" + enc::base64Encode(nonce, enc::kRawUrlEncoding) + "/" +
         enc::base64Encode(data, enc::kRawUrlEncoding);
}

// The fallback hashes the host as it was given. 32 digest bytes make 52 base32 characters, which
// fits the label limit.
std::string domainPrefix(std::string_view host) {
  if (auto basic = domainPrefixBasic(host)) return *basic;
  auto digest = platform::crypto::sha256(base::asBytes(host));
  return enc::base32Encode(digest, enc::kBase32RawLower);
}

// For content type "c", an https publisher "a.test" with path "/x" and a cache "cache.test"
// without a path, the host is "a-test.cache.test" and the path "/c/s/a.test/x". An http publisher
// has no "s" element.
base::Result<pt::Url> CacheURL(const pt::Url& pubURL, const pt::Url& cacheURL,
                               std::string_view contentType) {
  std::string host = domainPrefix(pubURL.host) + "." + cacheURL.host;
  std::string hostPort =
      cacheURL.port.empty() ? host : platform::net::joinHostPort(host, cacheURL.port);

  std::vector<std::string> elems{escapedPath(cacheURL)};
  if (contentType.empty()) {
    return base::fail("invalid content type " + base::quoteAscii(contentType));
  }
  elems.push_back(pathEscape(contentType, true));
  if (pubURL.scheme == "https") {
    elems.push_back("s");
  } else if (pubURL.scheme != "http") {
    return base::fail("invalid scheme " + base::quoteAscii(pubURL.scheme) + " in publisher URL");
  }
  if (pubURL.hasUser) return base::fail("publisher URL may not contain userinfo");
  // A default port is accepted but left out of the result, since the path names only scheme and
  // host.
  if (!pubURL.port.empty() && !((pubURL.scheme == "http" && pubURL.port == "80") ||
                                (pubURL.scheme == "https" && pubURL.port == "443"))) {
    return base::fail("publisher URL port " + base::quoteAscii(pubURL.port) +
                      " is not the default for scheme " + base::quoteAscii(pubURL.scheme));
  }
  if (pubURL.host.empty()) {
    return base::fail("invalid host " + base::quoteAscii(pubURL.host) + " in publisher URL");
  }
  elems.push_back(pathEscape(pubURL.host, true));
  elems.push_back(escapedPath(pubURL));

  std::string rawPath = joinPath(elems);
  // The result always has a host, so its path is rooted.
  if (!rawPath.starts_with('/')) rawPath.insert(0, "/");
  // Joining and clean-up work on the escaped text, so a "%2F" within an element is not taken for a
  // separator; decoding has to come after.
  std::string path = TRY(pathUnescape(rawPath));

  // The result takes its query and fragment from the publisher URL, which leaves no place for the
  // cache's own.
  if (!cacheURL.rawQuery.empty()) return base::fail("cache URL may not contain a query");
  if (!cacheURL.fragment.empty()) return base::fail("cache URL may not contain a fragment");

  pt::Url out;
  out.scheme = cacheURL.scheme;
  out.user = cacheURL.user;
  out.password = cacheURL.password;
  out.hasUser = cacheURL.hasUser;
  out.hasPassword = cacheURL.hasPassword;
  out.host = host;
  out.port = cacheURL.port;
  out.hostPort = hostPort;
  out.path = std::move(path);
  out.rawPath = std::move(rawPath);
  out.rawQuery = pubURL.rawQuery;
  out.fragment = pubURL.fragment;
  return out;
}

base::Error ErrUnknownVersion(std::uint8_t indicator) {
  return base::Error::protocol("unknown armor version indicator " + quoteByte(indicator));
}

base::Result<std::unique_ptr<ArmorDecoder>> NewArmorDecoder(ArmorDecoder::Read read) {
  auto d = std::make_unique<armorDecoder>(std::move(read));
  // Reads from the source already here, up to the first payload character, so a read error or a
  // page without payload fails the making of the decoder.
  char version = TRY(d->first());
  if (version != '0') return base::fail(ErrUnknownVersion(static_cast<std::uint8_t>(version)));
  return std::unique_ptr<ArmorDecoder>(std::move(d));
}

base::Result<std::unique_ptr<ArmorDecoder>> NewArmorDecoder(std::string page) {
  // Text and position are shared, so copies of the reader continue from one position and the page
  // lives as long as they do.
  auto src = std::make_shared<std::string>(std::move(page));
  auto pos = std::make_shared<std::size_t>(0);
  return NewArmorDecoder([src, pos](base::MutByteSpan out) -> base::Result<std::size_t> {
    if (*pos == src->size()) return base::fail(base::Error::eof());
    std::size_t n = std::min(out.size(), src->size() - *pos);
    std::copy_n(src->data() + *pos, n, out.data());
    *pos += n;
    return n;
  });
}

}  // namespace wendle::common::amp
