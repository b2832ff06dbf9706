#pragma once
// What the testbed's stand-in programs share: their TLS material and the wait for a stop.

#include <string>

#include "base/error.hpp"
#include "base/flags.hpp"

namespace testbed::wendle {

struct TlsFlags {
  std::string* cert;
  std::string* key;
  std::string* pkiDir;
};
// -cert and -key name the server's certificate chain and key; -pki-dir instead makes a fresh
// test CA (ca.crt) and a certificate for localhost and 127.0.0.1 there.
TlsFlags addTlsFlags(base::FlagSet& fs);
base::Status resolveTls(TlsFlags& f);

// Blocks SIGTERM and SIGINT; call first in main.
void prepareSignals();
// Waits for SIGTERM, SIGINT or the end of standard input.
void waitForStop();

}  // namespace testbed::wendle
