// The stand-in daemon program as a user runs it in front of a transport.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "testbed/kelvo/checks.hpp"
#include "testbed/kelvo/kelvo.hpp"

namespace {

using namespace std::chrono_literals;
using testbed::kelvo::Child;

// The transport stand-in reports what reached it in its method error line, then waits.
constexpr const char* kReport =
    "printf 'VERSION 1\\nCMETHOD-ERROR wendle cert=%s proxy=%s methods=%s\\nCMETHODS DONE\\n' "
    "\"$SSL_CERT_FILE\" \"${KELVO_PT_PROXY:-none}\" \"$KELVO_PT_CLIENT_TRANSPORTS\"; "
    "exec /bin/sleep 60";

// Like the daemon, kelvo passes its own environment on (a user's SSL_CERT_FILE reaches the
// transport), while the KELVO_PT_ variables are only those its flags set; -clean-env leaves
// the rest out.
TEST(KelvoProgram, PassesItsEnvironmentOnUnlessAskedNotTo) {
  char tmpl[] = "/tmp/kelvo-prog-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  struct Case {
    std::vector<std::string> flags;
    std::string want;
  } cases[] = {
      {{}, "CMETHOD-ERROR wendle cert=/trust/ca.pem proxy=none methods=wendle"},
      {{"-clean-env"}, "CMETHOD-ERROR wendle cert= proxy=none methods=wendle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::vector<std::string> args = c.flags;
    for (std::string a : {"-client", "wendle", "-state", "STATE", "--", "/bin/sh", "-c", "REPORT"}) {
      if (a == "STATE") a = dir + "/state";
      if (a == "REPORT") a = kReport;
      args.push_back(a);
    }
    auto kelvo = Child::start({.program = PROJECT_BINARY_DIR "/bin/kelvo",
                               .args = args,
                               .env = {{"PATH", "/usr/bin:/bin"},
                                       {"SSL_CERT_FILE", "/trust/ca.pem"},
                                       {"KELVO_PT_PROXY", "socks5://127.0.0.1:1"}}});
    ASSERT_TRUE(kelvo);
    EXPECT_TRUE(testbed::kelvo::eventually(
        [&] { return (*kelvo)->stdoutText().find("kelvo: running") != std::string::npos; }, 30s))
        << (*kelvo)->stdoutText() << (*kelvo)->stderrText();
    EXPECT_NE((*kelvo)->stdoutText().find("kelvo: <- " + c.want + "\n"), std::string::npos)
        << (*kelvo)->stdoutText();
    ASSERT_TRUE((*kelvo)->signal(SIGTERM));
    EXPECT_TRUE((*kelvo)->wait(20s));
  }
  std::filesystem::remove_all(dir);
  // The help says so.
  auto help = Child::start({.program = PROJECT_BINARY_DIR "/bin/kelvo", .args = {"-help"}});
  ASSERT_TRUE(help);
  ASSERT_TRUE((*help)->wait(10s));
  EXPECT_NE((*help)->stderrText().find("as the daemon passes its own on"), std::string::npos)
      << (*help)->stderrText();
}

}  // namespace
