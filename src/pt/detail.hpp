#pragma once
// Helpers shared by the library's sources; not part of its interface.

#include <string>
#include <string_view>
#include <vector>

namespace pt::detail {

// Splits at every sep; empty pieces remain, "" gives one empty piece.
std::vector<std::string> split(std::string_view s, char sep);

}  // namespace pt::detail
