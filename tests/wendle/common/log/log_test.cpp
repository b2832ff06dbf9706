/*
 * Checks the process log: its UTC stamp, the shape of a message as the sink receives it, and
 * printing from several threads. The sinks collect into local variables by reference, so
 * resetOutput must run before those go out of scope.
 */
#include "wendle/common/log/log.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "base/thread.hpp"

namespace wendle::log {
namespace {

TEST(Log, StampIsUtcWithSlashesAndColons) {
  EXPECT_EQ(stamp(0), "1970/01/01 00:00:00 ");
  EXPECT_EQ(stamp(1767225599), "2025/12/31 23:59:59 ");
}

TEST(Log, EachMessageIsOneLineInOneWrite) {
  std::vector<std::string> writes;
  setOutput([&](std::string_view l) { writes.emplace_back(l); });
  print("no newline");
  print("has newline\n");
  printf("{} and {}", "a", 7);
  // Takes the place of the collecting sink, so the next print does not reach writes.
  discard();
  print("dropped");
  resetOutput();
  ASSERT_EQ(writes.size(), 3u);
  // Here . does not match a newline, so a full match proves a single line with no doubled line
  // end.
  std::regex stamped(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*\n)");
  for (const auto& w : writes) EXPECT_TRUE(std::regex_match(w, stamped)) << w;
  EXPECT_TRUE(writes[0].ends_with(" no newline\n"));
  EXPECT_TRUE(writes[1].ends_with(" has newline\n"));
  EXPECT_TRUE(writes[2].ends_with(" a and 7\n"));
}

TEST(Log, LinesFromManyThreadsNeverInterleave) {
  std::string all;
  // Appends without a lock, relying on the logger to call the sink for one line at a time.
  setOutput([&](std::string_view l) { all += l; });
  std::vector<base::Thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.push_back(base::spawn([t] {
      for (int i = 0; i < 200; ++i) print(std::string(50, static_cast<char>('a' + t)));
    }).value());
  }
  for (auto& t : ts) t.join();
  resetOutput();
  // Fifty equal letters are required, so a line mixed from two threads fails; 4 * 200 = 800 lines
  // shows that none was lost.
  std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (a{50}|b{50}|c{50}|d{50})\n)");
  std::size_t n = 0;
  for (std::size_t at = 0; at < all.size(); ++n) {
    auto nl = all.find('\n', at);
    ASSERT_NE(nl, std::string::npos);
    EXPECT_TRUE(std::regex_match(all.substr(at, nl + 1 - at), line));
    at = nl + 1;
  }
  EXPECT_EQ(n, 800u);
}

}  // namespace
}  // namespace wendle::log
