/*
 * Drives the process from command line to exit. Main reads the flags, learns from the environment
 * whether it is client or server, prepares the state directory, log and transports, then opens the
 * listeners and sleeps in the monitor until told to stop. The order matters: signals are blocked
 * before other threads start, and stale files are swept before new state is written. Main does not
 * return to its caller; a normal run ends in exitNow.
 */
#include "zarn4/zarn4proxy/zarn4proxy.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <fmt/format.h>

#include "base/flags.hpp"
#include "base/timer.hpp"
#include "platform/fs/fs.hpp"
#include "platform/os/os.hpp"
#include "pt/pt.hpp"
#include "zarn4/common/log/log.hpp"
#include "zarn4/transports/base/host_flags.hpp"
#include "zarn4/transports/registry.hpp"
#include "zarn4/zarn4proxy/handlers.hpp"
#include "zarn4/zarn4proxy/term_monitor.hpp"

namespace zarn4::zarn4proxy {

namespace log = common::log;

std::string getVersion() { return fmt::format("zarn4proxy-{}", kVersion); }

base::Error ptEnvError(const std::string& msg) {
  pt::line("ENV-ERROR", {msg});
  return base::Error(msg);
}

// Three outcomes: true for client, false for server, or an error. Having both variables set also
// writes an ENV-ERROR line, while having neither only returns the error.
base::Result<bool> ptIsClient() {
  bool client = pt::getenv("KELVO_PT_CLIENT_TRANSPORTS").has_value();
  bool server = pt::getenv("KELVO_PT_SERVER_TRANSPORTS").has_value();
  if (client && server) return base::fail(ptEnvError("KELVO_PT_[CLIENT,SERVER]_TRANSPORTS both set"));
  if (client) return true;
  if (server) return false;
  return base::fail("not launched as a managed transport");
}

namespace {

// Status lines and the log are written straight to their descriptors, so nothing is left in
// a buffer; _exit skips static destructors that running tasks may still need.
[[noreturn]] void exitNow(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

std::string programName(const char* argv0) {
  std::string_view s = argv0 ? argv0 : "zarn4proxy";
  // Keeps what follows the last slash: in "/usr/bin/zarn4proxy" it is at index 8, so 9 characters
  // go.
  if (auto slash = s.rfind('/'); slash != std::string_view::npos) s.remove_prefix(slash + 1);
  return std::string(s);
}

}  // namespace

void Main(int argc, char** argv, const std::function<base::Status()>& registerExtra) {
  // Must stay first: threads inherit the signal mask of their creator, so one started earlier
  // could take SIGINT or SIGTERM itself and bypass the monitor.
  auto monitor = newTermMonitor();
  platform::os::ignoreSigpipe();

  const std::string name = programName(argc > 0 ? argv[0] : nullptr);
  base::FlagSet flags(name);
  bool* showVersion = flags.Bool("version", false, "Print version and exit");
  std::string* logLevel = flags.String("logLevel", "ERROR", "Log level (ERROR/WARN/INFO/DEBUG)");
  bool* enableLogging = flags.Bool("enableLogging", false, "Log to KELVO_PT_STATE_LOCATION/zarn4proxy.log");
  bool* unsafeLogging = flags.Bool("unsafeLogging", false, "Disable the address scrubber");
  bool* distBias = flags.Bool("zarn4-distBias", false, "Enable zarn4 using Drovik style table generation");
  // The min keeps the range valid when argc is 0; otherwise it skips the program name.
  switch (flags.parse(std::vector<std::string>(argv + std::min(argc, 1), argv + argc))) {
    case base::FlagSet::Outcome::ok: break;
    case base::FlagSet::Outcome::help: exitNow(0);
    case base::FlagSet::Outcome::error: exitNow(2);
  }
  transports::zarn4DistBias() = *distBias;

  if (*showVersion) {
    std::string v = getVersion() + "\n";
    (void)!::write(STDOUT_FILENO, v.data(), v.size());
    exitNow(0);
  }

  if (auto st = log::SetLogLevel(*logLevel); !st) {
    log::Fatal(fmt::format("[ERROR]: {} - failed to set log level: {}", name, st.error().text()));
  }
  auto isClient = ptIsClient();
  // The code below dereferences isClient and stateDir without another test, so it depends on
  // log::Fatal not returning.
  if (!isClient) log::Fatal(fmt::format("[ERROR]: {} - must be run as a managed transport", name));
  auto stateDir = pt::MakeStateDir();
  if (!stateDir) log::Fatal(fmt::format("[ERROR]: {} - No state directory: {}", name, stateDir.error().text()));
  if (!log::Init(*enableLogging, platform::fs::join(*stateDir, "zarn4proxy.log"), *unsafeLogging)) {
    log::Fatal(fmt::format("[ERROR]: {} - failed to initialize logging", name));
  }
  // A kill between the temporary file and its rename leaves a 0600 copy of state behind
  // (the bridge's private key among them); nothing of ours is being written yet.
  if (auto swept = platform::fs::removeStaleTemps(*stateDir); !swept) {
    // Only a warning, because leftover files do not stop the transports from working.
    log::Warnf("{} - failed to remove stale temporary files: {}", name, swept.error().text());
  } else if (*swept > 0) {
    log::Infof("{} - removed {} stale temporary files", name, *swept);
  }

  auto registered = transports::Init();
  // The extra registration runs after the built-in one, and only if that succeeded and a callback
  // was given.
  if (registered && registerExtra) registered = registerExtra();
  if (!registered) {
    log::Errorf("{} - failed to initialize transports: {}", name, registered.error().text());
    exitNow(255);
  }

  log::Noticef("{} - launched", getVersion());
  // Relayed connections keep their linger watches there.
  base::TimerService::shared().start();

  SetupResult setup;
  if (*isClient) {
    log::Infof("{} - initializing client transport listeners", name);
    setup = clientSetup(*stateDir, monitor);
  } else {
    log::Infof("{} - initializing server transport listeners", name);
    setup = serverSetup(*stateDir, monitor);
  }
  if (!setup.launched) exitNow(255);

  log::Infof("{} - accepting connections", name);

  // SIGTERM skips the drain and ends at once. After SIGINT the second wait returns when a
  // finishing handler brings the count to zero, or at the next signal of either kind, so a second
  // interrupt cuts off connections still open.
  if (monitor->wait(false) != SIGTERM) {
    // Interrupt: stop accepting and let the running connections finish.
    for (auto& ln : setup.listeners) (void)ln->close();
    (void)monitor->wait(true);
  }
  log::Noticef("{} - terminated", name);
  exitNow(0);
}

}  // namespace zarn4::zarn4proxy
