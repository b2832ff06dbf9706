#pragma once
// SDP (RFC 8866) as text that can be edited line by line: parsing keeps every line exactly as
// written, terminator included, so that whatever is not removed goes out byte for byte. ICE
// candidate attributes are parsed by the grammar of RFC 8839 section 5.1.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::sdp {

// The WebRTC description types.
enum class SdpType : std::uint8_t { offer, pranswer, answer, rollback };
std::string_view sdpTypeName(SdpType t);

// A session description as the WebRTC stack holds it: its type and SDP text.
struct SessionDescription {
  SdpType type = SdpType::offer;
  std::string sdp;
  friend bool operator==(const SessionDescription&, const SessionDescription&) = default;
};

struct Line {
  char type = 0;       // the letter before "="
  std::string value;   // after "=", without the line terminator
  std::string raw;     // the whole line as written, terminator included
};

struct MediaSection {
  std::vector<Line> lines;  // the "m=" line first
};

// An attribute line "a=key" or "a=key:value".
struct Attribute {
  std::string key;
  std::optional<std::string> value;
};

class Description {
 public:
  // nullopt unless the text is an SDP session description: "v=", "o=", "s=" in that order,
  // a "t=" line before the first "m=", and only the line types of RFC 8866 at each level.
  static std::optional<Description> parse(std::string_view text);

  // Every line's raw text in order.
  std::string serialize() const;

  std::vector<Line> session;
  std::vector<MediaSection> media;
};

std::optional<Attribute> parseAttribute(std::string_view value);

// The fields of an ICE candidate attribute value ("foundation component transport priority
// address port typ type ...").
struct Candidate {
  std::string foundation;
  std::uint16_t component = 0;
  std::string transport;
  std::uint64_t priority = 0;  // up to ten digits
  std::string address;         // an IP literal, a name, or another address form
  std::uint32_t port = 0;      // up to five digits
  std::string type;            // "host", "srflx", "prflx", "relay" or an extension, as written
  std::optional<std::string> relAddr;
  std::optional<std::uint32_t> relPort;
  std::vector<std::pair<std::string, std::string>> extensions;
};

// Parses the value of a "candidate" attribute (what follows "candidate:"). Blanks are single
// spaces as the grammar has them; anything else is not a candidate.
std::optional<Candidate> parseCandidate(std::string_view value);

}  // namespace platform::sdp
