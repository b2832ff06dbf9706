#include "wendle/common/util/util.hpp"

#include <nlohmann/json.hpp>

#include "platform/net/addr.hpp"
#include "wendle/common/messages/messages.hpp"

namespace wendle::common::util {
namespace {

namespace sdp = platform::sdp;

// fe80::/10: never reachable from another link, and often derived from the interface's
// hardware address.
bool isIpv6LinkLocal(const platform::net::IpAddr& ip) {
  if (ip.isV4()) return false;
  auto b = ip.bytes16();
  return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

bool revealsLocalAddress(const sdp::Line& line) {
  if (line.type != 'a') return false;
  auto attr = sdp::parseAttribute(line.value);
  if (!attr || attr->key != "candidate" || !attr->value) return false;
  auto cand = sdp::parseCandidate(*attr->value);
  if (!cand) return false;
  std::string type = cand->type;
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (type != "host") return false;
  std::string_view address = cand->address;
  // A zone only names our interface; the address before it decides.
  auto ip = platform::net::IpAddr::parse(address.substr(0, address.find('%')));
  if (!ip) return false;
  return IsLocal(ip->bytes16()) || ip->isUnspecified() || ip->isLoopback() ||
         isIpv6LinkLocal(*ip);
}

}  // namespace

base::Result<std::string> SerializeSessionDescription(const SessionDescription& desc) {
  try {
    // The ordered type keeps insertion order; the plain json type sorts its keys and would put
    // "sdp" before "type".
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["type"] = std::string(sdp::sdpTypeName(desc.type));
    j["sdp"] = desc.sdp;
    // Throws when a string is not valid UTF-8, which the handler below turns into an error.
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    return base::fail(messages::detail::jsonErrorText(e));
  }
}

base::Result<SessionDescription> DeserializeSessionDescription(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return base::fail(messages::detail::jsonErrorText(e));
  }
  if (!j.is_object()) {
    return base::fail("json: cannot unmarshal " + std::string(j.type_name()) +
                      " into a session description");
  }
  auto type = j.find("type");
  if (type == j.end()) return base::fail("cannot deserialize SessionDescription without type field");
  auto text_ = j.find("sdp");
  // Both fields must be present before either is examined, so a missing sdp is reported even when
  // the type is unknown.
  if (text_ == j.end()) return base::fail("cannot deserialize SessionDescription without sdp field");
  if (!type->is_string()) return base::fail("SessionDescription type field is not a string");

  const auto& name = type->get_ref<const std::string&>();
  SessionDescription desc;
  if (name == "offer") {
    desc.type = SdpType::offer;
  } else if (name == "pranswer") {
    desc.type = SdpType::pranswer;
  } else if (name == "answer") {
    desc.type = SdpType::answer;
  } else if (name == "rollback") {
    desc.type = SdpType::rollback;
  } else {
    return base::fail("Unknown SDP type");
  }
  if (!text_->is_string()) return base::fail("SessionDescription sdp field is not a string");
  desc.sdp = text_->get<std::string>();
  return desc;
}

bool IsLocal(base::ByteSpan ip) {
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const std::uint8_t* v4 = nullptr;
  if (ip.size() == 4) {
    v4 = ip.data();
  } else if (ip.size() == 16 && std::equal(ip.begin(), ip.begin() + 12, kMappedPrefix)) {
    v4 = ip.data() + 12;
  }
  if (v4 != nullptr) {
    const std::uint8_t a = v4[0], b = v4[1];
    // The masks keep the network bits of the second byte: for 172.20, 20 & 0xf0 is 16 and matches,
    // while 172.32 gives 32 and does not; for 100.100, 100 & 0xc0 is 64 and matches.
    return a == 10 || (a == 172 && (b & 0xf0) == 16) || (a == 192 && b == 168) ||
           (a == 100 && (b & 0xc0) == 64) || (a == 169 && b == 254);
  }
  // Clearing the lowest bit lets both 0xfc and 0xfd pass as the first byte.
  return ip.size() == 16 && (ip[0] & 0xfe) == 0xfc;
}

std::string StripLocalAddresses(std::string_view text) {
  auto desc = sdp::Description::parse(text);
  if (!desc) return std::string(text);
  for (auto& m : desc->media) {
    std::erase_if(m.lines, revealsLocalAddress);
  }
  return desc->serialize();
}

}  // namespace wendle::common::util
