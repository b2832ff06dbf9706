#pragma once
// SDP for one data-channel m-line (RFC 8866, RFC 8841, RFC 8122, RFC 8839): read leniently,
// as browsers and other stacks write it, and written the way browsers write it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace platform::webrtc::sdp {

enum class Setup { actpass, active, passive };

struct Fingerprint {
  std::string algorithm;  // lower case: sha-1, sha-224, sha-256, sha-384, sha-512
  base::Bytes digest;
};

// An m-line we do not carry (audio, video, a second application line); an answer
// rejects it with port 0.
struct OtherMedia {
  std::string kind;
  std::string proto;
  std::string formats;
  std::string mid;
};

struct Description {
  std::string iceUfrag;
  std::string icePwd;
  std::vector<Fingerprint> fingerprints;
  Setup setup = Setup::actpass;
  std::string mid;
  std::uint16_t sctpPort = 5000;
  // Absent: the RFC 8841 default of 64 KiB. Zero: no limit.
  std::optional<std::uint64_t> maxMessageSize;
  // Attribute values after "a=", beginning "candidate:".
  std::vector<std::string> candidates;
  // The pre-RFC 8841 form: "DTLS/SCTP <port>" with a=sctpmap.
  bool legacySctpmap = false;
  // Every m-line in order; the data-channel one is at dataIndex.
  std::vector<OtherMedia> media;
  std::size_t dataIndex = 0;
};

inline constexpr std::size_t kMaxCandidates = 64;
inline constexpr std::size_t kMaxLength = 64 * 1024;

// Refuses a description without exactly one usable set of ICE credentials, a fingerprint
// of a known hash with the right length, or a data-channel m-line; and one whose
// single-valued attributes appear twice at one level.
base::Result<Description> parse(std::string_view text);

// The preferred fingerprint of a remote description: sha-256 when present.
const Fingerprint* preferredFingerprint(const Description& d);

// "AB:CD:..."
std::string fingerprintText(base::ByteSpan digest);

struct LocalParams {
  bool offer = true;
  std::uint64_t sessionId = 0;
  std::string iceUfrag;
  std::string icePwd;
  Fingerprint fingerprint;
  Setup setup = Setup::actpass;
  std::string mid = "0";
  std::uint16_t sctpPort = 5000;
  std::uint64_t maxMessageSize = 0;
  std::vector<std::string> candidates;  // "candidate:..." values
  bool gatheringDone = false;
  bool legacySctpmap = false;
  // For an answer: the offer's m-lines, answered in order (others rejected).
  std::vector<OtherMedia> media;
  std::size_t dataIndex = 0;
};

// Lines end in CR LF.
std::string write(const LocalParams& p);

}  // namespace platform::webrtc::sdp
