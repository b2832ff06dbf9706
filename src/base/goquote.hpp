#pragma once
// Double-quoted text with backslash escapes, as messages with "%q" and "%+q" show it:
// printable UTF-8 stays as it is (%q) or becomes \u escapes (%+q); control bytes, quotes,
// backslashes and invalid bytes are escaped.

#include <string>
#include <string_view>

namespace base {

std::string quote(std::string_view s);       // %q
std::string quoteAscii(std::string_view s);  // %+q

}  // namespace base
