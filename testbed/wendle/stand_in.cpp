/*
 * Gives small server programs their certificate flags and a clean way to stop. Flags are
 * registered first, parsed by the caller, then resolved, which leaves usable file paths in the
 * certificate and key flags. Signals must be blocked before threads start, since new threads
 * inherit the mask.
 */
#include "testbed/wendle/stand_in.hpp"

#include <csignal>
#include <filesystem>

#include "base/thread.hpp"
#include "platform/os/os.hpp"
#include "testbed/wendle/https_server.hpp"

namespace testbed::wendle {

TlsFlags addTlsFlags(base::FlagSet& fs) {
  return {fs.String("cert", "", "server certificate chain (PEM)"),
          fs.String("key", "", "server private key (PEM)"),
          fs.String("pki-dir", "", "make a test CA and server certificate in this directory")};
}

base::Status resolveTls(TlsFlags& f) {
  if (f.pkiDir->empty()) {
    if (f.cert->empty() || f.key->empty()) return base::fail("need -cert and -key, or -pki-dir");
    return {};
  }
  // The error is not checked here; an unusable directory makes TestPki::make fail on its first
  // file.
  std::error_code ec;
  std::filesystem::create_directories(*f.pkiDir, ec);
  // broker-test.localhost: the AMP cache host for a publisher named broker.test.
  auto pki = TRY(TestPki::make(*f.pkiDir, {"localhost", "127.0.0.1", "broker-test.localhost"}));
  *f.cert = pki.certFile;
  *f.key = pki.keyFile;
  return {};
}

void prepareSignals() { platform::os::blockSignals({SIGTERM, SIGINT}); }

void waitForStop() {
  // Without the watcher only a signal stops the stand-in.
  (void)base::spawnDetached([] {
    (void)platform::os::drainUntilEof(0);
    ::kill(::getpid(), SIGTERM);
  });
  // The signal stays pending while blocked, so one sent before this call is still received.
  platform::os::waitSignal({SIGTERM, SIGINT});
}

}  // namespace testbed::wendle
