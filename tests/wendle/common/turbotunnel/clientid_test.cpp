/*
 * Pins the exact bytes of Token and checks that 64 new client IDs are distinct and that an ID
 * prints as hex.
 */
#include "wendle/common/turbotunnel/clientid.hpp"

#include <unordered_set>

#include <gtest/gtest.h>

namespace wendle::common::turbotunnel {
namespace {

TEST(Turbotunnel, TokenBytes) {
  const std::array<std::uint8_t, 8> want = {0x70, 0x39, 0x26, 0x6C, 0x12, 0x59, 0x69, 0xC3};
  EXPECT_EQ(Token, want);
}

TEST(Turbotunnel, ClientIDsAreRandomAndPrintAsHex) {
  std::unordered_set<ClientID> seen;
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(seen.insert(NewClientID()).second);
  // Leading zeros must stay: 0x00, 0x01 prints as 0001.
  ClientID id{{0x00, 0x01, 0xab, 0xcd, 0xef, 0x10, 0x99, 0xff}};
  EXPECT_EQ(id.String(), "0001abcdef1099ff");
}

}  // namespace
}  // namespace wendle::common::turbotunnel
