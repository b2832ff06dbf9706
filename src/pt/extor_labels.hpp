#pragma once
// Fixed values shared by this library and the daemon's side of the Extended OR port (the
// testbed daemon includes this header): the cookie file header and the two HMAC labels.

#include <cstddef>
#include <string_view>

namespace pt::extor {

inline constexpr std::string_view kCookieHeader = "! Kelvo Extended ORPort Auth !!\n";
inline constexpr std::string_view kServerToClientLabel =
    "Kelvo ExtORPort auth hash: server-to-client v1";
inline constexpr std::string_view kClientToServerLabel =
    "Kelvo ExtORPort auth hash: client-to-server v1";
inline constexpr std::size_t kCookieFileSize = 64;
inline constexpr std::size_t kCookieSize = 32;

static_assert(kCookieHeader.size() == 32);
static_assert(kServerToClientLabel.size() == 46);
static_assert(kClientToServerLabel.size() == 46);

}  // namespace pt::extor
