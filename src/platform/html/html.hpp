#pragma once
// A small streaming HTML tokenizer (after the HTML5 tokenization rules, for documents whose
// text is what matters): start, end and self-closing tags with lower-cased names, text with
// every named and numeric character reference decoded, comments and doctypes. The contents
// of script, style and the other raw-text elements are one text token each.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace platform::html {

enum class TokenType { error, text, startTag, endTag, selfClosingTag, comment, doctype };

struct Token {
  TokenType type = TokenType::error;
  // Text: decoded. Tags: the lower-cased name. Comment and doctype: their contents.
  std::string data;
  // The token's bytes as they stood in the input.
  std::string raw;
};

// "max buffer exceeded": a token grew past the tokenizer's limit.
base::Error ErrBufferExceeded();

class Tokenizer {
 public:
  using Read = std::function<base::Result<std::size_t>(base::MutByteSpan)>;
  explicit Tokenizer(Read read);

  // Limits the bytes read for one token (0: no limit): a token that reaches n fails. Text
  // that reached it is still handed out, then the error follows.
  void setMaxBuf(std::size_t n) { maxBuf_ = n; }

  // The next token; at the end of input, or on a read error or a token over the limit, an
  // error token, after which err() tells which (eof for a clean end).
  const Token& next();
  const base::Error& err() const { return *err_; }

 private:
  int peek(std::size_t ahead);  // byte at cursor+ahead, -1 at the end or on error
  int get();
  bool overLimit(std::size_t end);  // sets the error when a token of [start_, end) is too long
  bool fill();
  const Token& emit(TokenType t, std::string data);
  const Token& emitText(bool decode);
  const Token& fail();
  const Token& readTag(bool end);
  const Token& readMarkup();
  const Token& readBogusComment();
  const Token& readRawText();
  bool startsWithNoCase(std::size_t ahead, std::string_view s);

  Read read_;
  std::size_t maxBuf_ = 0;
  std::string buf_;
  std::size_t start_ = 0, pos_ = 0;
  bool eof_ = false;
  std::optional<base::Error> err_;
  bool exceeded_ = false;  // err_ is the limit, and the text before it still goes out
  std::string rawTag_;  // inside a raw-text element of this name
  bool rcdata_ = false;  // raw text whose references are decoded (title, textarea)
  Token tok_;
};

// Decodes the character references of HTML text (not of attribute values).
std::string unescapeText(std::string_view s);

// The replacement of a named reference ("amp;" or the legacy "amp"), if it is one.
std::optional<std::string_view> lookupEntity(std::string_view name);

}  // namespace platform::html
