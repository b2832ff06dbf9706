// The HTML tokenizer: arbitrary bytes, fed in any piece size, give the same tokens, and the
// tokens' raw texts put back together are the input (up to where a token was cut off).
#include "fuzz/common/fuzz.hpp"
#include "platform/html/html.hpp"

namespace html = platform::html;

namespace {
std::vector<html::Token> all(std::string_view text, std::size_t piece, std::string* err) {
  fuzz::ScriptConn conn(base::asBytes(text), piece);
  html::Tokenizer z([&conn](base::MutByteSpan out) { return conn.read(out); });
  z.setMaxBuf(4096);
  std::vector<html::Token> out;
  for (std::size_t i = 0; i <= text.size() + 1; ++i) {
    const html::Token& t = z.next();
    if (t.type == html::TokenType::error) {
      *err = z.err().text();
      return out;
    }
    out.push_back(t);
  }
  FUZZ_CHECK(false);  // every token consumes input
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::size_t piece = in.byte() % 32 + 1;
  const std::string text = in.restString();
  std::string err1, err2;
  auto a = all(text, 4096, &err1), b = all(text, piece, &err2);
  FUZZ_CHECK(err1 == err2);
  FUZZ_CHECK(a.size() == b.size());
  std::string joined;
  for (std::size_t i = 0; i < a.size(); ++i) {
    FUZZ_CHECK(a[i].type == b[i].type && a[i].data == b[i].data && a[i].raw == b[i].raw);
    joined += a[i].raw;
  }
  FUZZ_CHECK(text.starts_with(joined));
  if (err1 == "EOF" && joined.size() < text.size()) {
    // What is left is a tag cut off by the end of input.
    FUZZ_CHECK(text[joined.size()] == '<');
  }
  return 0;
}
