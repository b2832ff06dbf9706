/*
 * Checks sdp::parse and sdp::write on whole session descriptions. parse is given a browser's
 * offer, an older form and a table of damaged offers, and must yield either the fields or an exact
 * error text. write is compared with literal text, and its output goes back through parse to show
 * that the two agree. The damaged offers are made by editing kBrowserOffer, so a change to that
 * string can affect the refusal table as well as the first test.
 */
#include <gtest/gtest.h>

#include "platform/webrtc/sdp.hpp"

namespace {
using namespace platform::webrtc;

// As a browser offers a data channel, session-level lines included.
const char* kBrowserOffer =
    "v=0\r\n"
    "o=- 4215775240449105457 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "a=extmap-allow-mixed\r\n"
    "a=msid-semantic: WMS\r\n"
    "m=application 54321 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 127.0.0.1\r\n"
    "a=candidate:1467250027 1 udp 2122260223 127.0.0.1 54321 typ host generation 0 "
    "network-id 1\r\n"
    "a=candidate:1 1 TCP 2105524479 127.0.0.1 9 typ host tcptype active\r\n"
    "a=ice-ufrag:Xk9+\r\n"
    "a=ice-pwd:PkTq3ptdMqjNM/6Rz1VwBXdP\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "8B:87:09:8A:5D:C2:F3:33:EF:C5:B1:F6:84:3A:3D:D6:A3:E2:9C:17:4C:E7:46:3B:1B:CE:84:98:"
    "DD:8E:AF:7B\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n";

TEST(Sdp, ReadsABrowserOffer) {
  auto d = sdp::parse(kBrowserOffer);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->iceUfrag, "Xk9+");
  EXPECT_EQ(d->icePwd, "PkTq3ptdMqjNM/6Rz1VwBXdP");
  ASSERT_EQ(d->fingerprints.size(), 1u);
  EXPECT_EQ(d->fingerprints[0].algorithm, "sha-256");
  // SHA-256 gives 32 bytes, written as 32 colon-separated hex pairs; the first pair, 8B, becomes
  // the first byte.
  EXPECT_EQ(d->fingerprints[0].digest.size(), 32u);
  EXPECT_EQ(d->fingerprints[0].digest[0], 0x8B);
  EXPECT_EQ(d->setup, sdp::Setup::actpass);
  EXPECT_EQ(d->mid, "0");
  EXPECT_EQ(d->sctpPort, 5000);
  EXPECT_EQ(d->maxMessageSize, 262144u);
  // The TCP candidate is kept beside the UDP one: parse does not filter by transport. Each is
  // stored as written but without the leading "a=", the form that write takes too.
  ASSERT_EQ(d->candidates.size(), 2u);
  EXPECT_TRUE(d->candidates[0].starts_with("candidate:1467250027 1 udp"));
  EXPECT_FALSE(d->legacySctpmap);
}

// Attributes above the first m-line apply to the data section when it has none of its own, which
// is how the credentials are found here.
TEST(Sdp, ReadsTheOlderFormAndSessionLevelAttributes) {
  // LF-only lines, credentials and fingerprint at session level, sctpmap, an audio line
  // first, two fingerprints of which sha-256 is preferred.
  std::string text =
      "v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\nt=0 0\n"
      "a=ice-ufrag:abcd\na=ice-pwd:0123456789012345678901\n"
      "a=fingerprint:SHA-1 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33\n"
      "a=fingerprint:sha-256 "
      "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:"
      "DD:EE:FF\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\na=mid:audio\n"
      "m=application 9 DTLS/SCTP 5001\na=setup:active\na=mid:data\n"
      "a=sctpmap:5001 webrtc-datachannel 1024\n";
  auto d = sdp::parse(text);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->iceUfrag, "abcd");
  EXPECT_EQ(d->setup, sdp::Setup::active);
  // There is no a=sctp-port in this form; 5001 stands in the m-line and again in a=sctpmap.
  EXPECT_EQ(d->sctpPort, 5001);
  EXPECT_TRUE(d->legacySctpmap);
  // An absent size stays unset, so a caller can tell "not stated" from a stated number.
  EXPECT_FALSE(d->maxMessageSize);
  // SHA-1 comes first in the text, so this choice goes by algorithm and not by position.
  EXPECT_EQ(sdp::preferredFingerprint(*d)->algorithm, "sha-256");
  ASSERT_EQ(d->media.size(), 2u);
  // An index into media that counts the audio section too, which is why it is 1 and not 0.
  EXPECT_EQ(d->dataIndex, 1u);
  EXPECT_EQ(d->media[0].mid, "audio");
  EXPECT_EQ(d->media[1].mid, "data");
}

// One edit to the browser offer and the exact error that must follow from it.
struct Bad {
  const char* name;
  std::string from, to;  // replace in kBrowserOffer (to empty: remove the line)
  const char* error;
};

TEST(Sdp, RefusesMissingRepeatedAndMalformedAttributes) {
  // The case that uses this renames the attribute to one that parse does not know. Unknown
  // attributes are skipped, so the error is "missing" and not "malformed"; a fingerprint with only
  // an unknown hash ends the same way.
  const std::string fp = "a=fingerprint:sha-256 8B:87";
  // A repeated attribute is refused even when both copies agree, as with the two a=sctp-port:5000
  // lines. Fingerprints may appear more than once if the hash differs, as in the test above, but
  // not twice for sha-256. Port 0 on an m-line means the section is rejected, so that offer counts
  // as having no data line, while 70000 fails because a port ends at 65535.
  const Bad cases[] = {
      {"no ufrag", "a=ice-ufrag:Xk9+\r\n", "", "sdp: missing a=ice-ufrag"},
      {"no pwd", "a=ice-pwd:PkTq3ptdMqjNM/6Rz1VwBXdP\r\n", "", "sdp: missing a=ice-pwd"},
      {"repeated ufrag", "a=ice-ufrag:Xk9+\r\n", "a=ice-ufrag:Xk9+\r\na=ice-ufrag:Zz9+\r\n",
       "sdp: repeated a=ice-ufrag"},
      {"repeated setup", "a=setup:actpass\r\n", "a=setup:actpass\r\na=setup:active\r\n",
       "sdp: repeated a=setup"},
      {"repeated sctp-port", "a=sctp-port:5000\r\n", "a=sctp-port:5000\r\na=sctp-port:5000\r\n",
       "sdp: repeated a=sctp-port"},
      {"repeated fingerprint", "a=setup:actpass\r\n",
       "a=setup:actpass\r\na=fingerprint:sha-256 "
       "00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:"
       "00:00:00\r\n",
       "sdp: repeated a=fingerprint"},
      {"short fingerprint", ":DD:8E:AF:7B\r\n", ":DD:8E:AF\r\n", "sdp: malformed a=fingerprint"},
      {"bad hex", "8B:87:09", "8B:8G:09", "sdp: malformed a=fingerprint"},
      {"no fingerprint", fp, "a=x-fingerprint:sha-256 8B:87", "sdp: missing a=fingerprint"},
      {"unknown hash only", "a=fingerprint:sha-256", "a=fingerprint:md5",
       "sdp: missing a=fingerprint"},
      {"bad setup", "a=setup:actpass", "a=setup:holdconn", "sdp: malformed a=setup"},
      {"bad port", "a=sctp-port:5000", "a=sctp-port:70000", "sdp: malformed a=sctp-port"},
      {"bad size", "a=max-message-size:262144", "a=max-message-size:-1",
       "sdp: malformed a=max-message-size"},
      {"ufrag with blank", "a=ice-ufrag:Xk9+", "a=ice-ufrag:Xk 9+", "sdp: malformed a=ice-ufrag"},
      {"no data line", "m=application 54321 UDP/DTLS/SCTP", "m=video 54321 UDP/TLS/RTP/SAVPF",
       "sdp: no data-channel m-line"},
      {"rejected data line", "m=application 54321", "m=application 0",
       "sdp: no data-channel m-line"},
      {"no version", "v=0\r\n", "", "sdp: missing v= line"},
      {"short m-line", "m=application 54321 UDP/DTLS/SCTP webrtc-datachannel", "m=application 9",
       "sdp: malformed m-line"},
  };
  for (auto& c : cases) {
    std::string text = kBrowserOffer;
    auto at = text.find(c.from);
    // Names the case whose fragment is no longer in kBrowserOffer; without it, replace() would
    // throw on npos.
    ASSERT_NE(at, std::string::npos) << c.name;
    // Only the first occurrence is edited, so a fragment must be long enough to hit the intended
    // line first.
    text.replace(at, c.from.size(), c.to);
    auto d = sdp::parse(text);
    ASSERT_FALSE(d) << c.name;
    EXPECT_EQ(d.error().text(), c.error) << c.name;
  }
  // One byte over the length limit. Only the refusal is checked here, not its text.
  EXPECT_FALSE(sdp::parse(std::string(sdp::kMaxLength + 1, 'a')));
  EXPECT_FALSE(sdp::parse("not sdp at all"));
}

// Leaves the role, mid and SCTP port at their defaults, which the expected text shows to be
// actpass, 0 and 5000.
TEST(Sdp, WritesAnOfferAsBrowsersDo) {
  sdp::LocalParams p;
  p.sessionId = 42;
  p.iceUfrag = "uf12";
  p.icePwd = "pw34567890123456789012";
  p.fingerprint = {"sha-256", base::Bytes(32, 0xAB)};
  p.maxMessageSize = 262144;
  p.candidates = {"candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host"};
  // Adds the a=end-of-candidates line, which tells the peer to expect no more of them.
  p.gatheringDone = true;
  std::string ab;
  // Builds "AB:AB:...:AB": 32 pairs with 31 colons between them and none in front.
  for (int i = 0; i < 32; ++i) ab += i ? ":AB" : "AB";
  EXPECT_EQ(sdp::write(p),
            "v=0\r\n"
            "o=- 42 2 IN IP4 127.0.0.1\r\n"
            "s=-\r\n"
            "t=0 0\r\n"
            "a=group:BUNDLE 0\r\n"
            "a=msid-semantic: WMS\r\n"
            "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
            "c=IN IP4 0.0.0.0\r\n"
            "a=candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host\r\n"
            "a=end-of-candidates\r\n"
            "a=ice-ufrag:uf12\r\n"
            "a=ice-pwd:pw34567890123456789012\r\n"
            "a=fingerprint:sha-256 " + ab + "\r\n"
            "a=setup:actpass\r\n"
            "a=mid:0\r\n"
            "a=sctp-port:5000\r\n"
            "a=max-message-size:262144\r\n");
  auto back = sdp::parse(sdp::write(p));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->fingerprints[0].digest, p.fingerprint.digest);
  EXPECT_EQ(back->candidates, p.candidates);
}

// An answer must have the same m-lines in the same order as the offer, so media that is not wanted
// is refused in place and not left out.
TEST(Sdp, AnswerRejectsTheMediaItDoesNotCarry) {
  sdp::LocalParams p;
  p.offer = false;
  p.iceUfrag = "uf12";
  p.icePwd = "pw34567890123456789012";
  p.fingerprint = {"sha-256", base::Bytes(32, 1)};
  p.setup = sdp::Setup::active;
  p.mid = "data";
  // Selects the older form: the port goes into the m-line and a=sctpmap.
  p.legacySctpmap = true;
  p.sctpPort = 5001;
  // The sections of the offer being answered; dataIndex picks the one to accept.
  p.media = {{"audio", "UDP/TLS/RTP/SAVPF", "111", "audio"},
             {"application", "DTLS/SCTP", "5001", "data"}};
  p.dataIndex = 1;
  std::string s = sdp::write(p);
  // Port 0 refuses the audio section, which still keeps its format and mid so that the offerer can
  // match it to its own.
  EXPECT_NE(s.find("m=audio 0 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:audio\r\n"),
            std::string::npos) << s;
  EXPECT_NE(s.find("m=application 9 DTLS/SCTP 5001\r\n"), std::string::npos);
  EXPECT_NE(s.find("a=sctpmap:5001 webrtc-datachannel 1024\r\n"), std::string::npos);
  EXPECT_NE(s.find("a=setup:active\r\n"), std::string::npos);
  auto back = sdp::parse(s);
  ASSERT_TRUE(back) << back.error().text();
  // The refused audio section still counts when the answer is parsed, so the index is the same on
  // both sides.
  EXPECT_EQ(back->dataIndex, 1u);
  EXPECT_EQ(back->sctpPort, 5001);
}
}  // namespace
