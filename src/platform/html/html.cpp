/*
 * Splits HTML pulled from a read callback into tokens and decodes character references in text.
 * Bytes collect in buf_, where the current token runs from start_ to pos_; each call to next drops
 * the previous token and then picks a reader from the first bytes. A start tag such as script
 * leaves its name in rawTag_, which makes the following call read raw text instead of markup.
 * Errors stick: once err_ is set, peek yields nothing more and later calls return a blank token.
 */
#include "platform/html/html.hpp"

#include <algorithm>
#include <array>

#include "platform/encoding/punycode.hpp"

namespace platform::html {
namespace {

struct Entity {
  std::string_view name, value;
};
constexpr Entity kEntities[] = {
#include "platform/html/entities.inc"
};

// lookupEntity searches by bisection, which needs strictly ascending names; an unsorted or
// repeated entry stops the build.
constexpr bool sortedByName() {
  for (std::size_t i = 1; i < std::size(kEntities); ++i) {
    if (!(kEntities[i - 1].name < kEntities[i].name)) return false;
  }
  return true;
}
static_assert(sortedByName());
static_assert(std::size(kEntities) == 2231);

// The longest name a reference may have without its semicolon (the legacy names).
constexpr std::size_t longestWithoutSemicolon() {
  std::size_t n = 0;
  for (const auto& e : kEntities) {
    if (!e.name.ends_with(';')) n = std::max(n, e.name.size());
  }
  return n;
}
// Bounds the prefix search in unescapeText, which tries shorter and shorter names.
constexpr std::size_t kLongestLegacy = longestWithoutSemicolon();

// HTML5: numeric references to C1 controls mean what windows-1252 puts there.
constexpr char32_t kC1Replacement[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// These tests take int so that the -1 peek returns at the end of input matches none of them; loops
// that skip spaces stop there for that reason.
bool isAlpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(int c) { return c >= '0' && c <= '9'; }
bool isAlnum(int c) { return isAlpha(c) || isDigit(c); }
bool isHex(int c) { return isDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
bool isSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
int lower(int c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// The C1 range is mapped first: 128 gives U+20AC. Zero, surrogates and values past U+10FFFF become
// U+FFFD.
char32_t numericValue(char32_t v) {
  if (v >= 0x80 && v <= 0x9F) return kC1Replacement[v - 0x80];
  if (v == 0 || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) return 0xFFFD;
  return v;
}

// "\r\n" and a lone "\r" are line feeds in HTML text.
std::string normaliseNewlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Elements whose contents are text up to their end tag; the last two decode references.
constexpr std::array<std::string_view, 10> kRawTextElements = {
    "iframe", "noembed", "noframes", "noscript", "plaintext", "script", "style", "xmp",
    "textarea", "title"};

}  // namespace

base::Error ErrBufferExceeded() {
  static const base::Error e = base::Error::protocol("max buffer exceeded");
  return e;
}

// Matches the whole name, without "&" but with the semicolon if the table's entry has one.
std::optional<std::string_view> lookupEntity(std::string_view name) {
  auto it = std::lower_bound(std::begin(kEntities), std::end(kEntities), name,
                             [](const Entity& e, std::string_view n) { return e.name < n; });
  if (it == std::end(kEntities) || it->name != name) return std::nullopt;
  return it->value;
}

// Makes a single pass and never rescans its output, so "&amp;lt;" becomes "&lt;" and not "<".
std::string unescapeText(std::string_view s) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    if (s[i] != '&') {
      out.push_back(s[i++]);
      continue;
    }
    std::size_t j = i + 1;
    if (j < n && s[j] == '#') {
      std::size_t k = j + 1;
      bool hex = k < n && (s[k] | 0x20) == 'x';
      if (hex) ++k;
      std::size_t digits = k;
      char32_t v = 0;
      while (k < n && (hex ? isHex(s[k]) : isDigit(s[k]))) {
        int d = isDigit(s[k]) ? s[k] - '0' : (s[k] | 0x20) - 'a' + 10;
        v = std::min<char32_t>(v * (hex ? 16 : 10) + d, 0x110000);  // saturates past the range
        ++k;
      }
      if (k == digits) {  // "&#" or "&#x" without digits stays as written
        out.push_back('&');
        i = j;
        continue;
      }
      // The semicolon is optional after digits, so "&#65 " and "&#65; " both give "A ".
      if (k < n && s[k] == ';') ++k;
      out += encoding::utf8Encode(std::u32string(1, numericValue(v)));
      i = k;
      continue;
    }
    // Takes the longest run of letters and digits with its semicolon, so "&notin;" is looked up
    // whole before any shorter name.
    std::size_t e = j;
    while (e < n && isAlnum(s[e])) ++e;
    if (e < n && s[e] == ';') ++e;
    std::string_view name = s.substr(j, e - j);
    if (name.empty()) {
      out.push_back('&');
      i = j;
      continue;
    }
    if (auto v = lookupEntity(name)) {
      out += *v;
      i = e;
      continue;
    }
    // The longest legacy name that the text begins with, as in "&notit;".
    bool found = false;
    // The full name has already failed, so this starts one shorter, which also leaves out any
    // semicolon. For "&notit;" it gets down to "not", and "it;" is then copied as text.
    for (std::size_t len = std::min(name.size() - 1, kLongestLegacy); len > 1; --len) {
      if (auto v = lookupEntity(name.substr(0, len))) {
        out += *v;
        i = j + len;
        found = true;
        break;
      }
    }
    if (!found) {
      out.append(s.substr(i, e - i));
      i = e;
    }
  }
  return out;
}

Tokenizer::Tokenizer(Read read) : read_(std::move(read)) {}

// Reads one chunk, at most 4096 bytes. End of input sets only eof_, so buffered bytes can still be
// used, while a failure sets err_; after either, the callback is not called again.
bool Tokenizer::fill() {
  if (eof_ || err_) return false;
  char chunk[4096];
  auto n = read_(base::MutByteSpan(reinterpret_cast<std::uint8_t*>(chunk), sizeof chunk));
  if (!n) {
    if (n.error().isEof()) {
      eof_ = true;
    } else {
      err_ = n.error();
    }
    return false;
  }
  buf_.append(chunk, *n);
  return true;
}

// Reads on until the wanted byte is there, without consuming it. The unsigned cast keeps byte 0xFF
// apart from -1.
int Tokenizer::peek(std::size_t ahead) {
  if (err_) return -1;
  while (buf_.size() <= pos_ + ahead) {
    if (!fill()) return -1;
  }
  return static_cast<unsigned char>(buf_[pos_ + ahead]);
}

// The limit counts every byte read for the token, the one that reaches it included.
bool Tokenizer::overLimit(std::size_t end) {
  // A limit of 0 means none. With a limit of 5, the token's fifth byte sets the error.
  if (maxBuf_ == 0 || end - start_ < maxBuf_) return false;
  err_ = ErrBufferExceeded();
  exceeded_ = true;
  return true;
}

int Tokenizer::get() {
  int c = peek(0);
  if (c < 0) return -1;
  // Advances before the limit check, so text cut off by the limit still includes the byte that
  // reached it.
  ++pos_;
  if (overLimit(pos_)) return -1;
  return c;
}

bool Tokenizer::startsWithNoCase(std::size_t ahead, std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    int c = peek(ahead + i);
    if (c < 0 || lower(c) != s[i]) return false;
  }
  return true;
}

// The token is reused: the reference returned holds its contents only until the next call. raw is
// the exact source, which for tags is where the attributes are found.
const Token& Tokenizer::emit(TokenType t, std::string data) {
  tok_.type = t;
  tok_.data = std::move(data);
  tok_.raw.assign(buf_, start_, pos_ - start_);
  return tok_;
}

const Token& Tokenizer::emitText(bool decode) {
  // Line ends are normalised before references are decoded, so a carriage return written as
  // "&#13;" is kept.
  std::string text = normaliseNewlines(std::string_view(buf_).substr(start_, pos_ - start_));
  return emit(TokenType::text, decode ? unescapeText(text) : std::move(text));
}

// Keeps an error already recorded; without one, the end of input becomes the error.
const Token& Tokenizer::fail() {
  if (!err_) err_ = base::Error::eof();
  tok_ = Token{};
  return tok_;
}

const Token& Tokenizer::next() {
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  start_ = 0;
  if (err_) return fail();
  if (!rawTag_.empty()) return readRawText();
  for (;;) {
    int c = peek(0);
    if (c < 0) {
      if (err_) return fail();  // a failed read loses the text with the token it was in
      return pos_ > start_ ? emitText(true) : fail();
    }
    if (c == '<') {
      // "<" and the byte after it are read before the token's kind is known, so both count
      // towards the text's limit; text that reached it still comes out before the error.
      if (overLimit(pos_ + 1)) {
        pos_ += 1;
        return emitText(true);
      }
      int n = peek(1);
      if (n >= 0 && overLimit(pos_ + 2)) {
        pos_ += 2;
        return emitText(true);
      }
      // "</" at the very end of input is plain text, as is "<" before a digit or space.
      int n2 = n == '/' ? peek(2) : -1;
      bool markup = isAlpha(n) || n == '!' || n == '?' || (n == '/' && n2 >= 0);
      if (markup) {
        // Text before the markup goes out first. pos_ still stands on "<", so the next call starts
        // there.
        if (pos_ > start_) return emitText(true);
        if (isAlpha(n)) {
          pos_ += 1;
          return readTag(false);
        }
        if (n == '!') {
          pos_ += 2;
          return readMarkup();
        }
        if (n == '?') {
          // Steps over "<" only, so "<?xml>" becomes a comment with the data "?xml".
          pos_ += 1;
          return readBogusComment();
        }
        if (isAlpha(n2)) {
          pos_ += 2;
          return readTag(true);
        }
        if (n2 == '>') {  // "</>" is nothing; an empty comment stands for it
          pos_ += 3;
          return emit(TokenType::comment, "");
        }
        pos_ += 2;
        return readBogusComment();
      }
    }
    // The byte was already peeked, so get can fail here only through the limit; text gathered so
    // far is emitted, and the next call reports the error.
    if (get() < 0) return exceeded_ && pos_ > start_ ? emitText(true) : fail();
  }
}

// Starts at the first letter of the name, which is stored in lower case. A tag cut off by the end
// of input gives no token, only the error.
const Token& Tokenizer::readTag(bool end) {
  std::string name;
  for (int c; (c = peek(0)) >= 0 && !isSpace(c) && c != '/' && c != '>';) {
    get();
    if (err_) return fail();
    name.push_back(static_cast<char>(lower(c)));
  }
  // Attributes are read only to find where the tag ends; their values may hold ">".
  for (;;) {
    int c = get();
    if (c < 0) return fail();
    if (c == '>') break;
    if (isSpace(c) || c == '/') continue;
    // The first character of the attribute name was taken by the get above, so a leading "="
    // belongs to the name.
    while ((c = peek(0)) >= 0 && !isSpace(c) && c != '/' && c != '>' && c != '=') {
      if (get() < 0) return fail();
    }
    while (isSpace(peek(0))) get();
    // No value follows; the character found here is left for the outer loop, which may need it to
    // end the tag.
    if (peek(0) != '=') continue;
    get();
    while (isSpace(peek(0))) get();
    int q = peek(0);
    if (q == '"' || q == '\'') {
      get();
      // Only the same quote ends the value, so the first ">" in title="x>y"> does not close the
      // tag.
      for (int v; (v = get()) != q;) {
        if (v < 0) return fail();
      }
    } else {
      while ((c = peek(0)) >= 0 && !isSpace(c) && c != '>') {
        if (get() < 0) return fail();
      }
    }
  }
  if (end) return emit(TokenType::endTag, std::move(name));
  // Returns before raw text can be switched on, so "<script/>" leaves the following input to be
  // read as markup.
  if (pos_ - start_ >= 3 && buf_[pos_ - 2] == '/') {
    return emit(TokenType::selfClosingTag, std::move(name));
  }
  auto raw = std::find(kRawTextElements.begin(), kRawTextElements.end(), name);
  if (raw != kRawTextElements.end()) {
    rawTag_ = name;
    rcdata_ = name == "textarea" || name == "title";
  }
  return emit(TokenType::startTag, std::move(name));
}

// Starts after "<!". Whatever is neither a "--" comment nor a doctype becomes a comment up to the
// next ">".
const Token& Tokenizer::readMarkup() {
  if (peek(0) == '-' && peek(1) == '-') {
    pos_ += 2;
    const std::size_t body = pos_;
    // "<!-->" and "<!--->" are complete, empty comments; the search below would miss them, as it
    // does not count the opening dashes.
    if (peek(0) == '>') {
      get();
      return emit(TokenType::comment, "");
    }
    if (peek(0) == '-' && peek(1) == '>') {
      pos_ += 2;
      return emit(TokenType::comment, "");
    }
    for (;;) {
      int c = get();
      if (c < 0) {
        if (err_) return fail();
        return emit(TokenType::comment, buf_.substr(body, pos_ - body));  // open at the end
      }
      if (c != '>') continue;
      // Looks back from each ">" for the closing dashes, so "a>b" stays inside the comment and
      // "<!--a--!>" yields "a".
      std::string_view seen = std::string_view(buf_).substr(body, pos_ - 1 - body);
      for (std::string_view close : {"--", "--!"}) {
        if (seen.ends_with(close)) {
          return emit(TokenType::comment, std::string(seen.substr(0, seen.size() - close.size())));
        }
      }
    }
  }
  if (startsWithNoCase(0, "doctype")) {
    pos_ += 7;
    while (isSpace(peek(0))) get();
    const std::size_t body = pos_;
    for (;;) {
      int c = get();
      if (c < 0) {
        if (err_) return fail();
        return emit(TokenType::doctype, buf_.substr(body, pos_ - body));
      }
      if (c == '>') return emit(TokenType::doctype, buf_.substr(body, pos_ - 1 - body));
    }
  }
  return readBogusComment();
}

const Token& Tokenizer::readBogusComment() {
  const std::size_t body = pos_;
  for (;;) {
    int c = get();
    if (c < 0) {
      if (err_) return fail();
      return emit(TokenType::comment, buf_.substr(body, pos_ - body));
    }
    if (c == '>') return emit(TokenType::comment, buf_.substr(body, pos_ - 1 - body));
  }
}

const Token& Tokenizer::readRawText() {
  // No end tag closes this element; its text runs to the end of input.
  const bool plaintext = rawTag_ == "plaintext";
  for (;;) {
    int c = peek(0);
    if (c < 0) {
      rawTag_.clear();
      if (err_) return fail();
      return pos_ > start_ ? emitText(rcdata_) : fail();
    }
    if (!plaintext && c == '<' && peek(1) == '/' && startsWithNoCase(2, rawTag_)) {
      // The name must end here, so "</scripts>" inside a script is still text.
      int after = peek(2 + rawTag_.size());
      if (after < 0 || isSpace(after) || after == '/' || after == '>') {
        // Cleared before the text goes out, so the next call reads the end tag as ordinary markup.
        // With no text before it, the end tag is read at once.
        rawTag_.clear();
        if (pos_ > start_) return emitText(rcdata_);
        pos_ += 2;
        return readTag(true);
      }
    }
    if (get() < 0) return exceeded_ && pos_ > start_ ? emitText(rcdata_) : fail();
  }
}

}  // namespace platform::html
