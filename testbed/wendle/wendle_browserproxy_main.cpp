// wendle-browserproxy: the testbed's browser volunteer proxy. Serves the proxy page on
// loopback, opens it in headless chromium, and relays the page's WebSockets to the bridge.
// Prints "LISTEN IP:port"; stops (and takes the browser down) on SIGTERM, SIGINT or the end
// of standard input.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "base/flags.hpp"
#include "testbed/wendle/browser_proxy.hpp"
#include "testbed/wendle/stand_in.hpp"

using namespace testbed::wendle;

int main(int argc, char** argv) {
  prepareSignals();
  base::FlagSet fs("wendle-browserproxy");
  auto* broker = fs.String("broker", "", "base URL of the testbed broker (https://host:port)");
  auto* bridge = fs.String("bridge", "", "IP:port of the bridge's proxy listener");
  auto* capacity = fs.Int("capacity", 10, "clients served at once");
  // The browser itself rather than the launcher script, which adds the flags of /etc/chromium.d.
  const char* kChromium = "/usr/lib/chromium/chromium";
  auto* browser = fs.String("chromium", ::access(kChromium, X_OK) == 0 ? kChromium : "/usr/bin/chromium",
                            "the browser to run");
  auto outcome = fs.parse(std::vector<std::string>(argv + 1, argv + argc));
  if (outcome == base::FlagSet::Outcome::help) return 0;
  if (outcome == base::FlagSet::Outcome::error) return 2;
  if (broker->empty() || bridge->empty()) {
    std::fprintf(stderr, "wendle-browserproxy: need -broker and -bridge\n");
    return 2;
  }
  auto server = HttpsServer::start({platform::net::IpAddr::v4(127, 0, 0, 1), 0}, "", "",
                                   browserProxyHandler(*broker, *bridge, static_cast<int>(*capacity)));
  if (!server) {
    std::fprintf(stderr, "wendle-browserproxy: %s\n", server.error().text().c_str());
    return 1;
  }
  char tmpl[] = "/tmp/wendle-browser-XXXXXX";
  std::string profile = ::mkdtemp(tmpl);
  std::string url = "http://" + (*server)->addr().toString() + "/";
  std::vector<std::string> args = {
      *browser, "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
      "--disable-dev-shm-usage", "--disable-extensions", "--no-default-browser-check",
      "--disable-component-update", "--disable-sync", "--disable-quic", "--mute-audio",
      "--user-data-dir=" + profile, "--allow-loopback-in-peer-connection",
      "--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream"};
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  args.push_back(url);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    // The browser goes with this program, however it ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    std::vector<char*> av;
    for (auto& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    ::execv(av[0], av.data());
    ::_exit(127);
  }
  if (pid < 0) {
    std::perror("fork");
    return 1;
  }
  ::setpgid(pid, pid);
  std::printf("LISTEN %s\n", (*server)->addr().toString().c_str());
  std::fflush(stdout);
  waitForStop();
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  (*server)->stop();
  std::error_code ec;
  std::filesystem::remove_all(profile, ec);
  return 0;
}
