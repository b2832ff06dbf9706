#pragma once
// A zarn4 transport with its state in a directory of the test's own.

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "zarn4/transports/zarn4/zarn4.hpp"

namespace zarn4::transports::zarn4 {

class FactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zarn4-conn-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::shared_ptr<ServerFactory> serverFactory(int iatMode) {
    pt::Args opts;
    opts.Add("iat-mode", std::to_string(iatMode));
    auto f = transport_.ServerFactory(dir_, opts);
    EXPECT_TRUE(f) << f.error().text();
    return std::static_pointer_cast<ServerFactory>(*f);
  }
  std::shared_ptr<ClientFactory> clientFactory() {
    return std::static_pointer_cast<ClientFactory>(transport_.ClientFactory(dir_).value());
  }

  std::string dir_;
  Transport transport_;
};

}  // namespace zarn4::transports::zarn4
