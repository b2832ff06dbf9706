#include "platform/tls/alert.hpp"

#include <fmt/format.h>

namespace platform::tls {

const char* alertText(Alert a) {
  switch (a) {
    case Alert::close_notify: return "close notify";
    case Alert::unexpected_message: return "unexpected message";
    case Alert::bad_record_mac: return "bad record MAC";
    case Alert::record_overflow: return "record overflow";
    case Alert::handshake_failure: return "handshake failure";
    case Alert::bad_certificate: return "bad certificate";
    case Alert::unsupported_certificate: return "unsupported certificate";
    case Alert::certificate_expired: return "expired certificate";
    case Alert::certificate_unknown: return "unknown certificate";
    case Alert::illegal_parameter: return "illegal parameter";
    case Alert::unknown_ca: return "unknown certificate authority";
    case Alert::decode_error: return "error decoding message";
    case Alert::decrypt_error: return "error decrypting message";
    case Alert::protocol_version: return "protocol version not supported";
    case Alert::insufficient_security: return "insufficient security level";
    case Alert::internal_error: return "internal error";
    case Alert::no_renegotiation: return "no renegotiation";
    case Alert::missing_extension: return "missing extension";
    case Alert::unsupported_extension: return "unsupported extension";
    case Alert::unrecognized_name: return "unrecognized name";
    case Alert::bad_certificate_status_response: return "bad certificate status response";
    case Alert::no_application_protocol: return "no application protocol";
  }
  return "alert";
}


// The alert code travels as the cause, so the error text stays the plain message.
base::Error localError(Alert a, const std::string& what) {
  return base::Error("tls: " + what,
                     base::Error(std::to_string(static_cast<int>(a)), base::ErrorKind::protocol));
}

Alert alertOf(const base::Error& err) {
  if (err.text().starts_with("tls: ") && err.cause() != nullptr) {
    const std::string& code = err.cause()->text();
    int v = 0;
    for (char c : code) {
      if (c < '0' || c > '9') return Alert::internal_error;
      v = v * 10 + (c - '0');
      if (v > 255) return Alert::internal_error;
    }
    if (!code.empty()) return static_cast<Alert>(v);
  }
  return Alert::internal_error;
}

base::Error remoteError(std::uint8_t alert) {
  std::string name = alertText(static_cast<Alert>(alert));
  if (name == "alert") name = fmt::format("alert({})", alert);
  return base::Error(fmt::format("remote error: tls: {}", name), base::ErrorKind::protocol);
}

}  // namespace platform::tls
