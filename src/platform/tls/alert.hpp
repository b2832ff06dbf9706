#pragma once
// TLS alerts as errors: a local failure carries the alert we send, a received alert the one
// the peer sent, so callers can tell them apart by text and by kind.

#include <cstdint>
#include <string>

#include "base/error.hpp"

namespace platform::tls {

enum class Alert : std::uint8_t {
  close_notify = 0,
  unexpected_message = 10,
  bad_record_mac = 20,
  record_overflow = 22,
  handshake_failure = 40,
  bad_certificate = 42,
  unsupported_certificate = 43,
  certificate_expired = 45,
  certificate_unknown = 46,
  illegal_parameter = 47,
  unknown_ca = 48,
  decode_error = 50,
  decrypt_error = 51,
  protocol_version = 70,
  insufficient_security = 71,
  internal_error = 80,
  no_renegotiation = 100,
  missing_extension = 109,
  unsupported_extension = 110,
  unrecognized_name = 112,
  bad_certificate_status_response = 113,
  no_application_protocol = 120,
};

const char* alertText(Alert a);

// A failure of ours that ends the connection with alert a: "tls: <what>".
base::Error localError(Alert a, const std::string& what);
// The alert the connection sends for err (internal_error for non-TLS failures).
Alert alertOf(const base::Error& err);
// "remote error: tls: <alert text>".
base::Error remoteError(std::uint8_t alert);

}  // namespace platform::tls
