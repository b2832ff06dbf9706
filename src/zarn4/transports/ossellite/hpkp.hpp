#pragma once
// Public-key pins (the pin-sha256 form of RFC 7469) for the CDN hosts the program knows.

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "platform/http/tls_client.hpp"

namespace zarn4::transports::ossellite {

using SystemTime = std::chrono::system_clock::time_point;

// ASCII form under the UTS #46 lookup rules (transitional processing, STD3 rules, label
// validation), lower case, without an absolute name's final dot.
base::Result<std::string> normalizeHost(std::string_view host);

// The standard base64 SHA-256 of a DER certificate's SubjectPublicKeyInfo.
base::Result<std::string> spkiPin(base::ByteSpan der);

class HpkpDatabase {
 public:
  using Clock = std::function<SystemTime()>;
  explicit HpkpDatabase(Clock now = [] { return std::chrono::system_clock::now(); })
      : now_(std::move(now)) {}

  // A host that does not normalise stops the program: the table is built in.
  void Add(std::string_view host, const std::vector<std::string>& pins, SystemTime expiry);
  base::Status tryAdd(std::string_view host, const std::vector<std::string>& pins,
                      SystemTime expiry);
  // The normalised host and whether pins are in force for it now.
  std::pair<std::string, bool> HasPins(std::string_view host) const;
  // Accepts when a certificate of the chains carries a pin of host, or the pins expired.
  bool Validate(std::string_view host, const platform::http::CertChains& chains) const;

 private:
  struct PinEntry {
    std::set<std::string> digests;
    SystemTime expiry;
  };
  Clock now_;
  std::map<std::string, PinEntry> pins_;
};

// The process-wide table with its one built-in entry.
const HpkpDatabase& builtinPins();
inline constexpr const char* kBuiltinPinHost = "ajax.googleapis.com";
// 2031-11-20 00:00:00 UTC
inline constexpr std::chrono::sys_seconds kBuiltinPinExpiry{std::chrono::seconds(1952899200)};

}  // namespace zarn4::transports::ossellite
