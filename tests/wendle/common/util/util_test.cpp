#include "wendle/common/util/util.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/net/addr.hpp"

namespace wendle::common::util {
namespace {

TEST(SessionDescription, SerializesTypeThenSdp) {
  auto s = SerializeSessionDescription({SdpType::offer, "v=0\r\n"});
  ASSERT_TRUE(s);
  // In the raw string \r\n is four visible characters, the JSON escapes for the real CR and LF in
  // the input. The comparison also fixes the field order.
  EXPECT_EQ(*s, R"({"type":"offer","sdp":"v=0\r\n"})");
  for (auto t : {SdpType::offer, SdpType::pranswer, SdpType::answer, SdpType::rollback}) {
    // The quotes and the final backslash make the round trip depend on correct escaping in both
    // directions.
    SessionDescription d{t, "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n\"quoted\"\\"};
    auto back = DeserializeSessionDescription(SerializeSessionDescription(d).value());
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, d);
  }
}

TEST(SessionDescription, DeserializeErrors) {
  // The rows also fix the order of checks: an object lacking both fields is reported as lacking
  // type, and type names are case-sensitive, so "Offer" is unknown.
  struct Case {
    std::string_view json, error;  // "*": some error other than the named ones
  } cases[] = {
      {R"({"type":"offer"})", "cannot deserialize SessionDescription without sdp field"},
      {R"({"sdp":"v=0"})", "cannot deserialize SessionDescription without type field"},
      {R"({})", "cannot deserialize SessionDescription without type field"},
      {R"({"type":"Offer","sdp":""})", "Unknown SDP type"},
      {R"({"type":"","sdp":""})", "Unknown SDP type"},
      {R"({"type":"Offer","sdp":5})", "Unknown SDP type"},  // the type is judged first
      {R"({"type":1,"sdp":""})", "*"},
      {R"({"type":"offer","sdp":null})", "*"},
      {R"({"type":"offer","sdp":["v=0"]})", "*"},
      {R"("offer")", "*"},
      {R"({"type":"offer",)", "*"},
      {"", "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = DeserializeSessionDescription(c.json);
    ASSERT_FALSE(got);
    if (c.error != "*") EXPECT_EQ(got.error().text(), c.error);
    else EXPECT_FALSE(got.error().text().empty());
  }
}

TEST(IsLocal, Table) {
  struct Case {
    std::string_view ip;
    bool local;
  } cases[] = {
      {"10.1.2.3", true},         {"172.16.0.1", true},      {"172.31.255.255", true},
      {"192.168.1.1", true},      {"100.64.0.1", true},      {"100.127.255.255", true},
      {"169.254.1.1", true},      {"fd00::1", true},         {"fc00::1", true},
      {"::ffff:10.0.0.1", true},  {"172.32.0.1", false},     {"172.15.255.255", false},
      {"100.128.0.1", false},     {"100.63.255.255", false}, {"11.0.0.1", false},
      {"8.8.8.8", false},         {"fe80::1", false},        {"127.0.0.1", false},
      {"::1", false},             {"fe00::1", false},        {"::ffff:8.8.8.8", false},
      {"::10.0.0.1", false},  // IPv4-compatible, not mapped
  };
  for (const auto& c : cases) {
    auto ip = platform::net::IpAddr::parse(c.ip);
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(IsLocal(ip->bytes16()), c.local) << c.ip;
    if (ip->isV4() && c.ip.find(':') == std::string_view::npos) {
      EXPECT_EQ(IsLocal(base::ByteSpan(ip->bytes4(), 4)), c.local) << c.ip;
    }
  }
  const std::uint8_t odd[5] = {10, 0, 0, 1, 0};
  EXPECT_FALSE(IsLocal(base::ByteSpan(odd, 5)));
  EXPECT_FALSE(IsLocal(base::ByteSpan(odd, 3)));
  EXPECT_FALSE(IsLocal({}));
}

// Ends inside the media section, so whatever offerWith inserts next becomes an attribute of that
// section.
constexpr std::string_view kHead =
    "v=0\r\n"
    "o=- 123 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n";
constexpr std::string_view kTail =
    "a=ice-ufrag:abcd\r\n"
    "a=ice-pwd:0123456789abcdefghijkl\r\n"
    "a=mid:0\r\n";

// Joins the parts as they are, so each candidate line must bring its own line ending.
std::string offerWith(std::string_view candidates) {
  return std::string(kHead) + std::string(candidates) + std::string(kTail);
}

TEST(StripLocalAddresses, Candidates) {
  struct Case {
    std::string_view line;
    bool removed;
  } cases[] = {
      {"a=candidate:1 1 udp 2122260223 192.168.1.5 50000 typ host generation 0\r\n", true},
      {"a=candidate:1 1 udp 2122260223 10.0.0.2 50000 typ host\r\n", true},
      {"a=candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host\r\n", true},
      {"a=candidate:1 1 udp 2122260223 127.9.9.9 50000 typ host\r\n", true},
      {"a=candidate:1 1 udp 2122260223 0.0.0.0 50000 typ host\r\n", true},
      {"a=candidate:1 1 udp 2122260223 :: 50000 typ host\r\n", true},
      {"a=candidate:1 1 udp 2122260223 ::1 50000 typ host\r\n", true},
      {"a=candidate:1 1 udp 2122260223 fd12:3456::9 50000 typ host\r\n", true},
      {"a=candidate:1 1 udp 2122260223 ::ffff:192.168.0.9 50000 typ host\r\n", true},
      {"a=candidate:1 1 udp 2122260223 fe80::21a:2bff:fe3c:4d5e 50000 typ host\r\n", true},
      {"a=candidate:1 1 udp 2122260223 febf::1 50000 typ host\r\n", true},
      {"a=candidate:1 1 udp 2122260223 fe80::1%eth0 50000 typ host\r\n", true},
      {"a=candidate:1 1 UDP 2122260223 192.168.1.5 50000 TYP HOST\r\n", true},
      {"a=candidate:1 1 tcp 1518280447 192.168.1.5 9 typ host tcptype active\r\n", true},
      {"a=candidate:1 1 udp 2122260223 192.168.1.5 50000 typ host\n", true},
      // Kept: public hosts, other types, names, and what the grammar refuses.
      {"a=candidate:2 1 udp 1686052607 203.0.113.9 40000 typ srflx raddr 192.168.1.5 "
       "rport 50000 generation 0\r\n", false},
      {"a=candidate:2 1 udp 1686052607 192.168.1.5 40000 typ srflx\r\n", false},
      {"a=candidate:3 1 udp 41885439 10.0.0.1 3478 typ relay raddr 0.0.0.0 rport 0\r\n", false},
      {"a=candidate:4 1 udp 2122260223 198.51.100.7 50000 typ host\r\n", false},
      {"a=candidate:4 1 udp 2122260223 2001:db8::7 50000 typ host\r\n", false},
      {"a=candidate:4 1 udp 2122260223 fec0::1 50000 typ host\r\n", false},
      {"a=candidate:4 1 udp 2122260223 2001:db8::7%eth0 50000 typ host\r\n", false},
      {"a=candidate:5 1 udp 2122260223 3c1f6a2e-0d77-4a6e-9a52-0e4c4e2f7d11.local 50000 "
       "typ host generation 0 network-cost 999\r\n", false},
      {"a=candidate:7 1 udp 2122260223  192.168.1.5 50000 typ host\r\n", false},
      {"a=candidate:7 1 udp 2122260223 192.168.1.5 50000 host\r\n", false},
      {"a=candidate:7 1 udp 2122260223 192.168.1.5 50000 typ host \r\n", false},
      {"a=candidate:7 1 udp 2122260223 192.168.1.5 port typ host\r\n", false},
      {"a=candidate:7 1 udp 21222602231 192.168.1.5 50000 typ host\r\n", false},
      {"a=candidate:7 1 udp 2122260223 192.168.1.5\r\n", false},
      {"a=candidate\r\n", false},
      {"a=candidates:1 1 udp 2122260223 192.168.1.5 50000 typ host\r\n", false},
      {"a=x-candidate:1 1 udp 2122260223 192.168.1.5 50000 typ host\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string keep = "a=candidate:9 1 udp 1 203.0.113.1 1 typ srflx\r\n";
    std::string in = offerWith(std::string(c.line) + keep);
    std::string want = c.removed ? offerWith(keep) : in;
    EXPECT_EQ(StripLocalAddresses(in), want);
  }
}

TEST(StripLocalAddresses, SessionLevelAndEveryMediaSection) {
  const std::string local = "a=candidate:1 1 udp 2122260223 192.168.1.5 50000 typ host\r\n";
  std::string session = std::string("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n") + local;
  std::string m1 = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n";
  std::string m2 = "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:1\r\n";
  // The doubled line at the end checks that the line after a removed one is examined as well.
  EXPECT_EQ(StripLocalAddresses(session + m1 + local + m2 + local + local), session + m1 + m2);
}

TEST(StripLocalAddresses, NotSdpComesBackUnchanged) {
  const std::string local = "a=candidate:1 1 udp 2122260223 192.168.1.5 50000 typ host\r\n";
  // Most rows hold a removable candidate, so any stripping would show. They break one rule each:
  // v= not first, t= missing, an empty line, an unknown letter, t= after m=, a NUL byte, a bare
  // CR. In the NUL row the bad line comes after the candidate, so the whole text must be judged
  // before anything is dropped. That string needs its explicit length of 7, or it would end at the
  // NUL.
  const std::string cases[] = {
      "",
      "hello world",
      "<html>\r\n",
      // Structure the description grammar refuses; the candidate must not be touched.
      "o=- 1 1 IN IP4 0.0.0.0\r\nv=0\r\ns=-\r\nt=0 0\r\nm=application 9 X 0\r\n" + local,
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nm=application 9 X 0\r\n" + local,
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=application 9 X 0\r\n\r\n" + local,
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=application 9 X 0\r\nZ=1\r\n" + local,
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=application 9 X 0\r\nt=0 0\r\n" + local,
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=application 9 X 0\r\n" + local +
          std::string("a=x\0y\r\n", 7),
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=application 9 X 0\r\na=x\ry\r\n" + local,
  };
  for (const auto& in : cases) EXPECT_EQ(StripLocalAddresses(in), in) << in;
}

TEST(StripLocalAddresses, LastLineWithoutTerminatorIsKept) {
  // The removed line lies before the unterminated one; the result must neither lose that last line
  // nor gain a line ending.
  std::string in = offerWith("a=candidate:1 1 udp 1 10.0.0.1 1 typ host\r\n") + "a=end-of-candidates";
  EXPECT_EQ(StripLocalAddresses(in), offerWith("") + "a=end-of-candidates");
}

// Binary mode keeps the CRLF endings as stored. A file that cannot be opened yields an empty
// string, which the caller has to check for.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// An offer made by an independent WebRTC stack (tests/data/wendle/capture_offer.sh) whose
// host candidates cover private, shared, unique-local and public addresses.
TEST(StripLocalAddresses, RealOffer) {
  const std::string offer = readFile(PROJECT_SOURCE_DIR "/tests/data/wendle/offer_aiortc.sdp");
  // Stops here if the file was not read or holds no candidates.
  ASSERT_NE(offer.find("a=candidate:"), std::string::npos);
  std::string want = offer;
  int removed = 0;
  for (std::string_view addr : {" 192.168.1.5 ", " 10.20.30.40 ", " 100.64.7.8 ", " fd00:1:2::5 "}) {
    std::size_t at = want.find(addr);
    ASSERT_NE(at, std::string::npos) << addr;
    // Begin is just after the previous newline; on the first line rfind returns npos, and adding 1
    // wraps to 0. End includes the line's own newline.
    std::size_t begin = want.rfind('\n', at) + 1, end = want.find('\n', at) + 1;
    if (want.compare(begin, 12, "a=candidate:") != 0) continue;  // the c= line stays
    want.erase(begin, end - begin);
    ++removed;
  }
  // A skipped address is not counted, so this confirms that the expected text really lost four
  // candidate lines.
  ASSERT_EQ(removed, 4);
  std::string got = StripLocalAddresses(offer);
  EXPECT_EQ(got, want);
  // The comparison above would also pass if the capture had no public hosts; these two checks make
  // sure it has them.
  EXPECT_NE(got.find(" 198.51.100.7 "), std::string::npos);
  EXPECT_NE(got.find(" 2001:db8::7 "), std::string::npos);
}

}  // namespace
}  // namespace wendle::common::util
