#include <csignal>
#include <fstream>
#include <sstream>

#include "e2e_wendle_harness.hpp"

namespace e2e::wendle {
namespace {

std::string slurp(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The program alone: no broker needed for what happens before a connection is dialled.
class WendleProgram : public ::testing::Test {
 protected:
  // The state directory lies inside dir_, so programs started by the same test share it, and it
  // disappears with the fixture.
  base::Result<std::unique_ptr<Child>> start(std::vector<std::string> args, Env extra = {},
                                             const std::string& methods = "wendle") {
    Env env = testbed::kelvo::clientEnv(methods, dir_.sub("state")) +
              Env{{"PATH", "/usr/bin:/bin"}} + extra;
    return Child::start({.program = bin("wendle-client"), .args = std::move(args), .env = env});
  }
  TempDir dir_;
};

TEST_F(WendleProgram, StatusLinesForKnownAndUnknownMethods) {
  // The unknown method comes first in the list, which shows that its error does not prevent the
  // known one from being offered.
  auto c = start({}, {}, "other,wendle");
  ASSERT_TRUE(c);
  auto v = (*c)->nextLine();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->raw, "VERSION 1");
  auto e = (*c)->nextLine();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->raw, "CMETHOD-ERROR other no such method");
  auto m = (*c)->nextLine();
  ASSERT_TRUE(m);
  // Fatal, because the checks below index up to args[2].
  ASSERT_EQ(m->args.size(), 3u) << m->raw;
  EXPECT_EQ(m->keyword, "CMETHOD");
  EXPECT_EQ(m->args[0], "wendle");
  EXPECT_EQ(m->args[1], "socks5");
  EXPECT_TRUE(m->args[2].starts_with("127.0.0.1:"));
  // The line must give the port that was really bound, not the 0 that asks for any port.
  EXPECT_NE(m->args[2], "127.0.0.1:0");
  auto d = (*c)->nextLine();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->raw, "CMETHODS DONE");
  ASSERT_TRUE((*c)->signal(SIGTERM));
  auto ex = (*c)->wait(10s);
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->code, 0);
}

TEST_F(WendleProgram, UpstreamProxyIsRefused) {
  auto c = start({}, {{"KELVO_PT_PROXY", "socks5://127.0.0.1:1080"}});
  ASSERT_TRUE(c);
  auto ex = (*c)->wait(10s);
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->code, 1);
  std::vector<std::string> raw;
  for (auto& l : (*c)->lines()) raw.push_back(l.raw);
  // Compares the complete output, so a CMETHOD or DONE line after the proxy error would fail as
  // well.
  EXPECT_EQ(raw, (std::vector<std::string>{"VERSION 1", "PROXY-ERROR proxy is not supported"}));
}

TEST_F(WendleProgram, BadOptionPrintsUsageAndExitsTwo) {
  auto c = start({"-no-such-option"});
  ASSERT_TRUE(c);
  auto ex = (*c)->wait(10s);
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->code, 2);
  EXPECT_TRUE((*c)->lines().empty());
  std::string err = (*c)->stderrText();
  for (const char* opt : {"-ice", "-url", "-front", "-ampcache", "-log", "-log-to-state-dir",
                          "-keep-local-addresses", "-unsafe-logging", "-max", "-logToStateDir",
                          "-keepLocalAddresses", "capacity for number of multiplexed WebRTC peers",
                          "-tls-fingerprint"}) {
    EXPECT_NE(err.find(opt), std::string::npos) << opt;
  }
  auto h = start({"-h"});
  ASSERT_TRUE(h);
  auto hx = (*h)->wait(10s);
  ASSERT_TRUE(hx);
  EXPECT_EQ(hx->code, 0);
  auto bad = start({"-max", "many"});
  ASSERT_TRUE(bad);
  EXPECT_EQ((*bad)->wait(10s)->code, 2);
  // A fingerprint outside the table is refused before anything starts, and named.
  auto fp = start({"-tls-fingerprint", "HelloNetscape_4"});
  ASSERT_TRUE(fp);
  EXPECT_EQ((*fp)->wait(10s)->code, 2);
  EXPECT_TRUE((*fp)->lines().empty());
  EXPECT_NE((*fp)->stderrText().find("invalid ClientHelloID: 'hellonetscape_4'"), std::string::npos)
      << (*fp)->stderrText();
}

TEST_F(WendleProgram, StopsOnSigtermAndOnStdinCloseWhenAsked) {
  struct Case {
    const char* name;
    const char* exitOnStdinClose;  // nullptr: unset
    bool viaStdin;
  } cases[] = {{"sigterm", nullptr, false}, {"stdin", "1", true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Env extra;
    // A null pointer means the variable is absent, which is a different case from any value and
    // could not be turned into a string anyway.
    if (k.exitOnStdinClose) extra["KELVO_PT_EXIT_ON_STDIN_CLOSE"] = k.exitOnStdinClose;
    // The relative log name combined with -log-to-state-dir puts the file in the state directory,
    // where it is read below.
    auto c = start({"-log", "wendle.log", "-log-to-state-dir", "-unsafe-logging"}, extra);
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->waitFor("CMETHODS DONE"));
    if (k.viaStdin) {
      (*c)->closeStdin();
    } else {
      ASSERT_TRUE((*c)->signal(SIGTERM));
    }
    auto ex = (*c)->wait(10s);
    ASSERT_TRUE(ex);
    EXPECT_EQ(ex->code, 0);
    std::string log = slurp(dir_.path() + "/state/wendle.log");
    if (k.viaStdin) {
      EXPECT_NE(log.find("synthesizing SIGTERM because of stdin close\n"), std::string::npos);
    }
    auto stop = log.find("stopping wendle\n");
    EXPECT_NE(stop, std::string::npos) << log;
    // The search starts at the stopping line, so the two messages must appear in that order.
    EXPECT_NE(log.find("wendle is done.\n", stop), std::string::npos) << log;
  }
  // Any other value: closing stdin changes nothing.
  auto c = start({}, {{"KELVO_PT_EXIT_ON_STDIN_CLOSE", "0"}});
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->waitFor("CMETHODS DONE"));
  (*c)->closeStdin();
  // Here success means that the wait fails: the process must still be running after 1.5 seconds.
  EXPECT_FALSE((*c)->wait(1500ms)) << "exited on stdin close";
  ASSERT_TRUE((*c)->signal(SIGTERM));
  EXPECT_EQ((*c)->wait(10s)->code, 0);
}

TEST_F(WendleProgram, LogFileIsScrubbedUnlessUnsafe) {
  for (bool unsafe : {false, true}) {
    SCOPED_TRACE(unsafe);
    // Each pass has its own file, so the search for the bare address in the scrubbed log cannot
    // hit lines of the other pass.
    std::string name = unsafe ? "unsafe.log" : "safe.log";
    std::vector<std::string> args = {"-log", dir_.path() + "/" + name};
    if (unsafe) args.push_back("-unsafe-logging");
    auto c = start(args);
    ASSERT_TRUE(c);
    auto m = (*c)->waitFor("CMETHOD wendle");
    ASSERT_TRUE(m);
    ASSERT_TRUE((*c)->signal(SIGTERM));
    ASSERT_TRUE((*c)->wait(10s));
    std::string log = slurp(dir_.path() + "/" + name);
    // The CMETHOD line on stdout carries the real address in both modes, so it supplies the text
    // expected in the unscrubbed log.
    std::string want = "Started SOCKS listener at " + (unsafe ? m->args[2] : "[scrubbed]") + ".\n";
    EXPECT_NE(log.find(want), std::string::npos) << log;
    if (!unsafe) {
      EXPECT_EQ(log.find("127.0.0.1"), std::string::npos) << log;
    }
    // Masked to the permission bits, the mode must be exactly 0600: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(std::filesystem::status(dir_.path() + "/" + name).permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  // Without -log nothing is written by the log anywhere, stderr included.
  auto quiet = start({"-unsafe-logging"});
  ASSERT_TRUE(quiet);
  ASSERT_TRUE((*quiet)->waitFor("CMETHODS DONE"));
  ASSERT_TRUE((*quiet)->signal(SIGTERM));
  ASSERT_TRUE((*quiet)->wait(10s));
  EXPECT_EQ((*quiet)->stderrText(), "");
}

}  // namespace
}  // namespace e2e::wendle
