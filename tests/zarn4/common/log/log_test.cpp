/*
 * Exercises the logger through a real file in a fresh temporary directory, and the scrubbing of
 * addresses from strings and errors. The logger and its level are set through free functions and
 * outlive a single test, so the fixture puts both back after each one. Tests set the level, call
 * Init, log, and then read the file back. The scrubbing tests run the same inputs with scrubbing
 * on and then off.
 */
#include "zarn4/common/log/log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <regex>

#include "platform/fs/fs.hpp"
#include "platform/net/tcp.hpp"

namespace zarn4::common::log {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zarn4-log-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/zarn4proxy.log";
  }
  void TearDown() override {
    // Logging is switched off before the file and directory are removed, and the level goes back
    // to ERROR so that the next test does not inherit it.
    ASSERT_TRUE(Init(false, "", false));
    ASSERT_TRUE(SetLogLevel("ERROR"));
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  // A file that cannot be read yields a marker text, so a comparison fails with a readable
  // message.
  std::string contents() { return platform::fs::readFile(path_).value_or("<missing>"); }

  std::string dir_, path_;
};

TEST_F(LogTest, SetLogLevelAcceptsAnyCaseAndQuotesTheRefusedText) {
  for (const char* ok : {"error", "WARN", "Info", "debug"}) EXPECT_TRUE(SetLogLevel(ok)) << ok;
  EXPECT_EQ(level(), Level::kDebug);
  auto st = SetLogLevel("trace");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "invalid log level 'trace'");
  // The loop above ended on "debug", and the refused name must leave that level in place.
  EXPECT_EQ(level(), Level::kDebug);
}

TEST_F(LogTest, DisabledLoggingWritesNothingAndCreatesNoFile) {
  ASSERT_TRUE(SetLogLevel("DEBUG"));
  // A path is given although logging is off; Init must not create the file even so.
  ASSERT_TRUE(Init(false, path_, false));
  Noticef("notice {}", 1);
  Errorf("error {}", 2);
  Debugf("debug {}", 3);
  EXPECT_FALSE(platform::fs::exists(path_));
}

TEST_F(LogTest, LevelsFilterButNoticesAlwaysPass) {
  ASSERT_TRUE(SetLogLevel("WARN"));
  ASSERT_TRUE(Init(true, path_, false));
  Noticef("n");
  Errorf("e {}", "x");
  Warnf("w");
  Infof("i");
  Debugf("d");
  // Print carries no level tag and passes at WARN. Its own newline must not be doubled, since an
  // empty extra line would fail the regex below.
  Print("raw line\n");
  std::string text = contents();
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))");
  std::vector<std::string> msgs;
  // Walks the file line by line; each entry needs a timestamp and a closing newline, and just the
  // text after the timestamp is kept.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t nl = text.find('\n', at);
    ASSERT_NE(nl, std::string::npos) << "unterminated line";
    std::smatch m;
    std::string l = text.substr(at, nl - at);
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    msgs.push_back(m[1]);
    at = nl + 1;
  }
  EXPECT_EQ(msgs, (std::vector<std::string>{"[NOTICE]: n", "[ERROR]: e x", "[WARN]: w", "raw line"}));
  struct stat sb {};
  ASSERT_EQ(::stat(path_.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

TEST_F(LogTest, InitFailureKeepsThePreviousLogger) {
  ASSERT_TRUE(Init(true, path_, false));
  // The parent directory does not exist, so the file cannot be opened.
  EXPECT_FALSE(Init(true, dir_ + "/missing/dir/zarn4proxy.log", false));
  Noticef("still here");
  EXPECT_NE(contents().find("[NOTICE]: still here"), std::string::npos);
}

TEST_F(LogTest, ElideAddr) {
  ASSERT_TRUE(Init(false, "", false));
  // The port is kept when the text splits into host and port; otherwise the whole text is
  // replaced, even when it is empty.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"192.0.2.1:443", "[scrubbed]:443"},
      {"[2001:db8::1]:80", "[scrubbed]:80"},
      {"bridge.example:9001", "[scrubbed]:9001"},
      {"192.0.2.1", "[scrubbed]"},
      {"", "[scrubbed]"},
  };
  for (const auto& c : cases) EXPECT_EQ(ElideAddr(c.in), c.out) << c.in;
  // The third argument of Init turns scrubbing off when true, and addresses then come back
  // unchanged.
  ASSERT_TRUE(Init(false, "", true));
  EXPECT_EQ(ElideAddr("192.0.2.1:443"), "192.0.2.1:443");
}

TEST_F(LogTest, ElideErrorByKind) {
  using base::Error;
  ASSERT_TRUE(Init(false, "", false));
  // A real refused connect: a port that was just listening and is now closed.
  auto ln = platform::net::listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln);
  // Port 0 lets the kernel pick a free port, so the address must be read before the listener
  // closes.
  std::string addr = (*ln)->addr().text;
  ASSERT_TRUE((*ln)->close());
  auto refused = platform::net::dial("tcp", addr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(ElideError(refused.error()), "dial: connect: connection refused");
  // The error itself still holds the address; ElideError builds a shortened text and leaves its
  // argument alone.
  EXPECT_NE(refused.error().text().find("127.0.0.1"), std::string::npos);
  // A dial refused before any connect: the cause repeats the address.
  auto colons = platform::net::dial("tcp", "127.0.0.1:33017:1");
  ASSERT_FALSE(colons);
  EXPECT_EQ(ElideError(colons.error()), "dial: too many colons in address [scrubbed]");

  // Network errors lose their addresses but keep the operation and the cause, and a nested cause
  // is scrubbed in turn. A lookup without a server still prints "on [scrubbed]". A plain Error has
  // no address field, so its text passes through as it is.
  struct Case {
    Error in;
    const char* out;
  } cases[] = {
      {Error::lookup("bridge.example", "192.0.2.53:53", "no such host"),
       "lookup [scrubbed] on [scrubbed]: no such host"},
      {Error::unknownNetwork("udp9"), "unknown network [scrubbed]"},
      {Error::invalidAddress("address 192.0.2.1:99999: invalid port"), "invalid address error"},
      {Error::address("missing port in address", "192.0.2.1"), "missing port in address [scrubbed]"},
      {Error::netOp("read", "tcp", "127.0.0.1:1", "192.0.2.1:443", Error::timeout()), "read: i/o timeout"},
      {Error::netOp("dial", "tcp", "", "bridge.example:443", Error::lookup("bridge.example", "", "no such host")),
       "dial: lookup [scrubbed] on [scrubbed]: no such host"},
      {Error::netOp("dial", "tcp", "", "127.0.0.1:33017:1",
                    Error::address("too many colons in address", "127.0.0.1:33017:1")),
       "dial: too many colons in address [scrubbed]"},
      {Error("handshake failed at 192.0.2.1"), "handshake failed at 192.0.2.1"},
      {Error::eof(), "EOF"},
  };
  for (const auto& c : cases) EXPECT_EQ(ElideError(c.in), c.out) << c.in.text();
  ASSERT_TRUE(Init(false, "", true));
  for (const auto& c : cases) EXPECT_EQ(ElideError(c.in), c.in.text());
}

}  // namespace
}  // namespace zarn4::common::log
