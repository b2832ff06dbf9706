#pragma once
// What opens every stream of a session towards the bridge: the protocol's token, then the
// session's client id, which lets the bridge join the streams of one session.

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

namespace wendle::common::turbotunnel {

inline constexpr std::array<std::uint8_t, 8> Token = {0x70, 0x39, 0x26, 0x6c,
                                                      0x12, 0x59, 0x69, 0xc3};

struct ClientID {
  std::array<std::uint8_t, 8> bytes{};
  // Lower-case hexadecimal.
  std::string String() const;
  friend bool operator==(const ClientID&, const ClientID&) = default;
};

// Eight bytes from the system's secure random source.
ClientID NewClientID();

}  // namespace wendle::common::turbotunnel

template <>
struct std::hash<wendle::common::turbotunnel::ClientID> {
  std::size_t operator()(const wendle::common::turbotunnel::ClientID& id) const noexcept {
    std::uint64_t v;
    std::memcpy(&v, id.bytes.data(), sizeof v);
    return std::hash<std::uint64_t>{}(v);
  }
};
