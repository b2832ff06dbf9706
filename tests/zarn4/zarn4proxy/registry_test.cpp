#include "zarn4/transports/registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "testbed/passthrough/passthrough.hpp"

namespace zarn4::transports {
namespace {

TEST(Registry, NamesAreUniqueAndExact) {
  ASSERT_TRUE(Register(testbed::passthrough::make("reg-Test")));
  auto dup = Register(testbed::passthrough::make("reg-Test"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(), "transport 'reg-Test' already registered");
  EXPECT_NE(Get("reg-Test"), nullptr);
  EXPECT_EQ(Get("reg-test"), nullptr);
  EXPECT_EQ(Get("nosuch"), nullptr);
  auto names = Transports();
  EXPECT_EQ(std::count(names.begin(), names.end(), "reg-Test"), 1);
}

TEST(Registry, SecondInitRegistersNothingNew) {
  const std::size_t before = Transports().size();
  ASSERT_TRUE(Init());
  const auto once = Transports();
  auto again = Init();
  EXPECT_EQ(Transports(), once);
  // Fails at the first built-in transport, if there is one.
  EXPECT_EQ(again.has_value(), once.size() == before);
}

}  // namespace
}  // namespace zarn4::transports
