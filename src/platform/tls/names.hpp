#pragma once
// Display names of versions, cipher suites and groups.

#include <cstdint>
#include <string>

namespace platform::tls {

std::string versionName(std::uint16_t v);
std::string suiteName(std::uint16_t s);
std::string groupName(std::uint16_t g);

}  // namespace platform::tls
