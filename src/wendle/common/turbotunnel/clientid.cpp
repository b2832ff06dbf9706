/*
 * Draws eight random bytes for a new session's id and renders an id as sixteen hex digits.
 */
#include "wendle/common/turbotunnel/clientid.hpp"

#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"

namespace wendle::common::turbotunnel {

std::string ClientID::String() const { return platform::encoding::hexEncode(bytes); }

ClientID NewClientID() {
  ClientID id;
  platform::crypto::randomBytes(id.bytes);
  return id;
}

}  // namespace wendle::common::turbotunnel
