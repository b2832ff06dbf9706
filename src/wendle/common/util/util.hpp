#pragma once
// Session descriptions in their JSON form, and keeping local network addresses out of an
// offer before it leaves the machine.

#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "platform/sdp/sdp.hpp"

namespace wendle::common::util {

using platform::sdp::SdpType;
using platform::sdp::SessionDescription;

// {"type":"offer","sdp":"..."}, compact, members in that order.
base::Result<std::string> SerializeSessionDescription(const SessionDescription& desc);
base::Result<SessionDescription> DeserializeSessionDescription(std::string_view text);

// Private IPv4 ranges (10/8, 172.16/12, 192.168/16), shared address space (100.64/10),
// link-local IPv4 (169.254/16), also in IPv4-mapped form, and IPv6 unique local (fc00::/7).
// ip holds 4 or 16 bytes; any other length is not local.
bool IsLocal(base::ByteSpan ip);

// The SDP without host candidates on local, loopback, IPv6 link-local (fe80::/10, with or
// without a zone) or unspecified IP addresses. Every other line stays as written. Text that
// is not SDP comes back unchanged.
std::string StripLocalAddresses(std::string_view sdp);

}  // namespace wendle::common::util
