/*
 * Reads a peer's session description into a Description and writes the local one as text. parse
 * goes through the lines once, gathering attributes in one Level for the session and one for the
 * first usable data-channel m-line, then merges the two with the m-line's values first. Other
 * m-lines are kept only in outline, so that write can refuse each at its own position. A malformed
 * value in an attribute that is used fails the whole parse, while unknown attributes are skipped.
 */
#include "platform/webrtc/sdp.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include <fmt/format.h>

namespace platform::webrtc::sdp {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes above 127 can be as plain char.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Runs of blanks count as one separator, and a blank string gives no fields. The views point into
// the caller's text and live only as long as it does.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    auto start = s.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    s.remove_prefix(start);
    auto end = s.find_first_of(" \t");
    out.push_back(s.substr(0, end));
    if (end == std::string_view::npos) break;
    s.remove_prefix(end);
  }
  return out;
}

// The whole string must be the number, and it must fit T: for a 16-bit port both "5000x" and
// "70000" are refused, as is a leading blank or plus sign.
template <class T>
bool number(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Expects a lower-case name; 0 stands for a hash that is not known.
std::size_t digestLength(std::string_view alg) {
  static const std::map<std::string, std::size_t, std::less<>> lengths = {
      {"sha-1", 20}, {"sha-224", 28}, {"sha-256", 32}, {"sha-384", 48}, {"sha-512", 64}};
  auto it = lengths.find(alg);
  return it == lengths.end() ? 0 : it->second;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 8122 section 5: hash-func SP fingerprint, the latter as colon-separated hex pairs.
// nullopt for a hash we do not know (skipped); an error for a malformed value.
base::Result<std::optional<Fingerprint>> parseFingerprint(std::string_view v) {
  auto f = fields(v);
  if (f.size() != 2) return base::fail(base::Error::protocol("sdp: malformed a=fingerprint"));
  Fingerprint fp{lower(f[0]), {}};
  std::size_t want = digestLength(fp.algorithm);
  if (want == 0) return std::optional<Fingerprint>{};
  std::string_view hex = f[1];
  // Each byte takes two digits, with a colon between bytes, so sha-256 needs 32 * 3 - 1 = 95
  // characters. The exact length also keeps the indexes in the loop below within the text.
  if (hex.size() != want * 3 - 1) {
    return base::fail(base::Error::protocol("sdp: malformed a=fingerprint"));
  }
  for (std::size_t i = 0; i < want; ++i) {
    int hi = hexValue(hex[i * 3]), lo = hexValue(hex[i * 3 + 1]);
    // The last pair has no colon after it, so the separator is checked only before that.
    if (hi < 0 || lo < 0 || (i + 1 < want && hex[i * 3 + 2] != ':')) {
      return base::fail(base::Error::protocol("sdp: malformed a=fingerprint"));
    }
    fp.digest.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return std::optional<Fingerprint>(std::move(fp));
}

// Accepts more punctuation than the ICE grammar, which has only + and / besides letters and
// digits. The length must be 1 to 256.
bool iceChars(std::string_view s) {
  if (s.empty() || s.size() > 256) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '+' || c == '/' || c == '-' || c == '_' || c == '=' ||
           c == '.';
  });
}

// Attributes of one level (session, or one m-line).
struct Level {
  // Attribute names met so far at this level, for once().
  std::set<std::string> seen;
  std::optional<std::string> ufrag, pwd, mid;
  std::optional<Setup> setup;
  // In order of arrival, at most one per hash.
  std::vector<Fingerprint> fingerprints;
  // Set by the legacy m-line, a=sctpmap or a=sctp-port; whichever comes last in the text stays.
  std::optional<std::uint16_t> sctpPort;
  std::optional<std::uint64_t> maxMessageSize;
  std::vector<std::string> candidates;
  bool sctpmap = false;
};

// Counts per level, so the same attribute may appear once for the session and once for the m-line.
base::Status once(Level& l, const std::string& key) {
  if (!l.seen.insert(key).second) {
    return base::fail(base::Error::protocol("sdp: repeated a=" + key));
  }
  return {};
}

// Takes a whole line, "a=" included. The attributes tested before the dataLevel check count at
// both levels, those after it only in the data m-line.
base::Status attribute(Level& l, std::string_view line, bool dataLevel) {
  std::string_view body = line.substr(2);
  auto colon = body.find(':');
  std::string key = lower(body.substr(0, colon));
  // An attribute without a colon gets an empty value, so a bare "a=mid" is reported as malformed.
  std::string_view value = colon == std::string_view::npos ? std::string_view{}
                                                           : trim(body.substr(colon + 1));
  auto bad = [&] { return base::fail(base::Error::protocol("sdp: malformed a=" + key)); };
  if (key == "ice-ufrag" || key == "ice-pwd") {
    TRY(once(l, key));
    if (!iceChars(value)) return bad();
    (key == "ice-ufrag" ? l.ufrag : l.pwd) = std::string(value);
  } else if (key == "fingerprint") {
    auto fp = TRY(parseFingerprint(value));
    // An unknown hash leaves no trace; if no other fingerprint follows, parse fails for want of
    // one.
    if (!fp) return {};
    for (auto& have : l.fingerprints) {
      if (have.algorithm == fp->algorithm) {
        return base::fail(base::Error::protocol("sdp: repeated a=fingerprint"));
      }
    }
    l.fingerprints.push_back(std::move(*fp));
  } else if (key == "setup") {
    TRY(once(l, key));
    std::string v = lower(value);
    // Any other role, such as holdconn, is an error rather than ignored.
    if (v == "actpass") l.setup = Setup::actpass;
    else if (v == "active") l.setup = Setup::active;
    else if (v == "passive") l.setup = Setup::passive;
    else return bad();
  } else if (key == "mid") {
    TRY(once(l, key));
    if (value.empty() || value.size() > 64) return bad();
    l.mid = std::string(value);
  } else if (!dataLevel) {
    return {};
  } else if (key == "sctp-port") {
    TRY(once(l, key));
    std::uint16_t port = 0;
    if (!number(value, port) || port == 0) return bad();
    l.sctpPort = port;
  } else if (key == "sctpmap") {
    TRY(once(l, key));
    // Only the first field, the port, is used: "5000 webrtc-datachannel 1024" gives 5000.
    auto f = fields(value);
    std::uint16_t port = 0;
    if (f.empty() || !number(f[0], port) || port == 0) return bad();
    l.sctpPort = port;
    l.sctpmap = true;
  } else if (key == "max-message-size") {
    TRY(once(l, key));
    std::uint64_t n = 0;
    if (!number(value, n)) return bad();
    l.maxMessageSize = n;
  } else if (key == "candidate") {
    // Candidates past the limit are dropped without failing the description. The "candidate:"
    // prefix is put back because value holds only what follows the colon.
    if (l.candidates.size() < kMaxCandidates) {
      l.candidates.push_back("candidate:" + std::string(value));
    }
  }
  return {};
}

}  // namespace

base::Result<Description> parse(std::string_view text) {
  if (text.size() > kMaxLength) return base::fail(base::Error::protocol("sdp: too long"));
  Level session, data;
  Description d;
  bool inMedia = false, inData = false, haveData = false, sawVersion = false;
  while (!text.empty()) {
    // Lines may end in LF or CRLF, and the last one needs no line end.
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 2 || line[1] != '=') continue;  // tolerated: stray text
    char kind = line[0];
    if (kind == 'v') sawVersion = true;
    if (kind == 'm') {
      // The fields are kind, port, protocol and then the formats, which are joined again with
      // single blanks.
      auto f = fields(line.substr(2));
      if (f.size() < 3) return base::fail(base::Error::protocol("sdp: malformed m-line"));
      OtherMedia m{std::string(f[0]), std::string(f[2]), {}, {}};
      for (std::size_t i = 3; i < f.size(); ++i) {
        if (!m.formats.empty()) m.formats += ' ';
        m.formats += f[i];
      }
      inMedia = true;
      // Port 0 marks a refused m-line, so it cannot be the data one. Once a data m-line is found,
      // later ones count as other media.
      inData = !haveData && m.kind == "application" &&
               lower(m.proto).find("sctp") != std::string::npos && f[1] != "0";
      if (inData) {
        haveData = true;
        // Taken before the push_back below, so it is the index this m-line is about to get.
        d.dataIndex = d.media.size();
        if (lower(m.proto) == "dtls/sctp") {  // legacy: the format is the SCTP port
          std::uint16_t port = 0;
          // "DTLS/SCTP 5000" gives port 5000. If the format is not a valid port, the value is left
          // for a=sctpmap to supply.
          if (f.size() > 3 && number(f[3], port) && port != 0) data.sctpPort = port;
          d.legacySctpmap = true;
        }
      }
      if (d.media.size() >= 16) return base::fail(base::Error::protocol("sdp: too many m-lines"));
      d.media.push_back(std::move(m));
      continue;
    }
    if (kind != 'a') continue;
    if (!inMedia) {
      TRY(attribute(session, line, false));
    } else if (inData) {
      TRY(attribute(data, line, true));
    } else {
      // Of the other m-lines' attributes only the mid is kept, since write repeats it when
      // refusing them.
      auto body = line.substr(2);
      if (body.starts_with("mid:")) d.media.back().mid = std::string(trim(body.substr(4)));
    }
  }
  if (!sawVersion) return base::fail(base::Error::protocol("sdp: missing v= line"));
  if (!haveData) return base::fail(base::Error::protocol("sdp: no data-channel m-line"));
  // The m-line's value wins; the session's is used only where the m-line has none.
  auto pick = [](auto& media, auto& sess) { return media ? media : sess; };
  auto ufrag = pick(data.ufrag, session.ufrag);
  auto pwd = pick(data.pwd, session.pwd);
  if (!ufrag) return base::fail(base::Error::protocol("sdp: missing a=ice-ufrag"));
  if (!pwd) return base::fail(base::Error::protocol("sdp: missing a=ice-pwd"));
  d.iceUfrag = *ufrag;
  d.icePwd = *pwd;
  // The lists are not merged: one known fingerprint in the m-line replaces all those of the
  // session.
  d.fingerprints = data.fingerprints.empty() ? session.fingerprints : data.fingerprints;
  if (d.fingerprints.empty()) return base::fail(base::Error::protocol("sdp: missing a=fingerprint"));
  // A description that names no role is taken as open to either.
  d.setup = pick(data.setup, session.setup).value_or(Setup::actpass);
  d.mid = data.mid.value_or("");
  // The data m-line's attributes went into its Level, not into its media entry, so the mid is
  // copied over here.
  d.media[d.dataIndex].mid = d.mid;
  // Without a port in the text, d.sctpPort keeps its initial value.
  if (data.sctpPort) d.sctpPort = *data.sctpPort;
  d.maxMessageSize = data.maxMessageSize;
  d.candidates = std::move(data.candidates);
  d.legacySctpmap = d.legacySctpmap || data.sctpmap;
  return d;
}

// The pointer leads into d and is valid only as long as d is unchanged. It is null only when there
// are no fingerprints, which parse does not let through.
const Fingerprint* preferredFingerprint(const Description& d) {
  for (auto& f : d.fingerprints) {
    if (f.algorithm == "sha-256") return &f;
  }
  return d.fingerprints.empty() ? nullptr : &d.fingerprints.front();
}

// The bytes 0x0A 0xFF become "0A:FF", the form parseFingerprint reads.
std::string fingerprintText(base::ByteSpan digest) {
  std::string out;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    if (i) out += ':';
    out += fmt::format("{:02X}", digest[i]);
  }
  return out;
}

// Writes one m-line for each entry in p.media, in the same order, because an answer must match the
// offer line by line. Lines end in CRLF, as SDP requires.
std::string write(const LocalParams& p) {
  // Indexed by the numeric value of Setup, so the order here must follow the enum.
  static constexpr const char* kSetup[] = {"actpass", "active", "passive"};
  std::string s;
  auto line = [&](std::string_view l) {
    s += l;
    s += "\r\n";
  };
  line("v=0");
  line(fmt::format("o=- {} 2 IN IP4 127.0.0.1", p.sessionId));
  line("s=-");
  line("t=0 0");
  // Only the data m-line joins the group; the others are refused below and have no transport to
  // share.
  line("a=group:BUNDLE " + p.mid);
  line("a=msid-semantic: WMS");
  std::vector<OtherMedia> media = p.media;
  std::size_t dataIndex = p.dataIndex;
  // With no m-lines to mirror, the data one stands alone. Its protocol and formats can stay empty
  // because the branch for dataIndex writes its own.
  if (media.empty()) {
    media.push_back({"application", "", "", p.mid});
    dataIndex = 0;
  }
  for (std::size_t i = 0; i < media.size(); ++i) {
    if (i != dataIndex) {
      // Port 0 refuses the m-line but keeps its place, so the indexes on both sides still agree.
      line(fmt::format("m={} 0 {} {}", media[i].kind, media[i].proto, media[i].formats));
      line("c=IN IP4 0.0.0.0");
      if (!media[i].mid.empty()) line("a=mid:" + media[i].mid);
      continue;
    }
    if (p.legacySctpmap) {
      // Uses the older syntax when p.legacySctpmap is set. Port 9 is only a placeholder in both
      // forms: the real addresses are in the candidates.
      line(fmt::format("m=application 9 DTLS/SCTP {}", p.sctpPort));
    } else {
      line("m=application 9 UDP/DTLS/SCTP webrtc-datachannel");
    }
    line("c=IN IP4 0.0.0.0");
    for (auto& c : p.candidates) line("a=" + c);
    // Written only once gathering is done, since it tells the peer that no more candidates will
    // come.
    if (p.gatheringDone) line("a=end-of-candidates");
    line("a=ice-ufrag:" + p.iceUfrag);
    line("a=ice-pwd:" + p.icePwd);
    line("a=fingerprint:" + p.fingerprint.algorithm + " " + fingerprintText(p.fingerprint.digest));
    line(std::string("a=setup:") + kSetup[static_cast<int>(p.setup)]);
    line("a=mid:" + p.mid);
    // Must follow the same choice as the m-line above: the old form announces its port through
    // sctpmap, the new one through sctp-port.
    if (p.legacySctpmap) {
      line(fmt::format("a=sctpmap:{} webrtc-datachannel 1024", p.sctpPort));
    } else {
      line(fmt::format("a=sctp-port:{}", p.sctpPort));
    }
    line(fmt::format("a=max-message-size:{}", p.maxMessageSize));
  }
  return s;
}

}  // namespace platform::webrtc::sdp
