#pragma once
// Salsa20/20 eight blocks at a time on AVX2, for the short messages of a frame stream:
// the library's own vector code works in 512-byte steps and falls back to one block at a
// time for a message's tail, which is most of a 1.4 KB frame.

#include <cstddef>
#include <cstdint>

namespace platform::crypto::salsa20x8 {

inline constexpr std::size_t kChunk = 512;

// Whether this CPU runs the code below (tests may turn it off to reach the fallback).
bool available();
void setEnabledForTest(bool on);

// Eight keystream blocks from block counter ctr on, under an 8-byte nonce.
void keystream(std::uint8_t out[kChunk], const std::uint8_t key[32], const std::uint8_t nonce[8],
               std::uint64_t ctr);
// out = in ^ the keystream from block ctr on, for any n; out may be in.
void xorStream(std::uint8_t* out, const std::uint8_t* in, std::size_t n, const std::uint8_t key[32],
               const std::uint8_t nonce[8], std::uint64_t ctr);
// out = a ^ b; out may be a.
void xorBytes(std::uint8_t* out, const std::uint8_t* a, const std::uint8_t* b, std::size_t n);

}  // namespace platform::crypto::salsa20x8
