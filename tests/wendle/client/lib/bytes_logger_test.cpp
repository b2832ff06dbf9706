/*
 * Adds two inbound amounts and one outbound amount to a traffic logger, waits for its background
 * report and checks the totals, 10 + 20 = 30 in and 7 out.
 */
#include "wendle/client/lib/bytes_logger.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "base/sync.hpp"
#include "wendle/common/log/log.hpp"

namespace wendle::client::lib {
namespace {

TEST(BytesSyncLogger, ReportsTotalsOfAPeriodOnce) {
  std::mutex mu;
  std::string text;
  base::Event reported;
  log::setOutput([&](std::string_view l) {
    std::lock_guard lk(mu);
    text += l;
    reported.set();
  });
  {
    auto logger = newBytesSyncLogger();
    logger->addInbound(10);
    logger->addInbound(20);
    logger->addOutbound(7);
    ASSERT_TRUE(reported.waitFor(std::chrono::seconds(8)));
  }
  // Replaces the log callback, which refers to this test's local variables, before they go away.
  log::discard();
  std::lock_guard lk(mu);
  EXPECT_NE(text.find("Traffic Bytes (in|out): 30 | 7 -- (2 OnMessages, 1 Sends)\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace wendle::client::lib
