/*
 * Tests the server side of a SOCKS5 handshake that carries transport arguments in the username and
 * password fields. Handshake runs on its own thread at one end of an in-memory pipe, while the
 * test plays the client at the other end, sending bytes and comparing the answers. Each case is a
 * script of such exchanges plus the expected request or error text. Two further tables cover the
 * argument syntax and the mapping from dial errors to reply codes.
 */
#include "zarn4/common/socks5/socks5.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/thread.hpp"
#include "platform/net/pipe.hpp"

namespace zarn4::common::socks5 {
namespace {

using base::Error;
using std::string_literals::operator""s;

// Flattens the arguments into one string for comparison. A repeated key appears once per value, so
// a=1;b=;a=2 becomes a=1|a=2|b=.
std::string argsText(const pt::Args& a) {
  std::string out;
  for (const auto& [k, vs] : a.items()) {
    for (const auto& v : vs) out += (out.empty() ? "" : "|") + k + "=" + v;
  }
  return out;
}

TEST(ParseClientParameters, Table) {
  struct Case {
    std::string in;
    std::string args;  // key=value joined by "|", in key order
    std::string err;
  } cases[] = {
      {"", "", ""},
      {"cert=abc;iat-mode=0", "cert=abc|iat-mode=0", ""},
      {"a=b=c", "a=b=c", ""},
      {"k=", "k=", ""},
      {"a=1;b=;a=2", "a=1|a=2|b=", ""},
      {R"(a\=b=c\;d\\)", R"(a=b=c;d\)", ""},
      {"a=b;", "", "unexpected ';' at 3"},
      {"a=b;;c=d", "", "unexpected ';' at 4"},
      {";", "", "unexpected ';' at 0"},
      {"=v", "", "unexpected '=' at 0"},
      {R"(a\b=c)", "", R"(unexpected '\' at 1)"},
      {R"(a=b\)", "", "underminated escape character"},
      {"abc", "", "final key with no value"},
      {"a=1;abc", "", "final key with no value"},
  };
  for (const auto& c : cases) {
    auto r = parseClientParameters(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().text();
      EXPECT_EQ(argsText(*r), c.args) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().text(), c.err) << c.in;
    }
  }
}

TEST(ErrorToReplyCode, Table) {
  // Wraps an errno the way a failed dial does, inside a network operation error.
  auto dialErr = [](int e) {
    return Error::netOp("dial", "tcp", "", "192.0.2.1:443", Error::os(e, "connect"));
  };
  // A refused and a reset connection share code 0x05. An errno without a code of its own, such as
  // EACCES, falls back to the general failure 0x01.
  struct Case {
    Error err;
    std::uint8_t code;
  } cases[] = {
      {dialErr(EADDRNOTAVAIL), 0x08}, {dialErr(ENETUNREACH), 0x03}, {dialErr(EHOSTUNREACH), 0x04},
      {dialErr(ECONNREFUSED), 0x05},  {dialErr(ECONNRESET), 0x05},  {dialErr(ETIMEDOUT), 0x06},
      {dialErr(EACCES), 0x01},
      // A deadline of our own is not the kernel's timeout.
      {Error::netOp("dial", "tcp", "", "192.0.2.1:443", Error::timeout()), 0x01},
      // The errno counts only inside a network operation error.
      {Error::os(ECONNREFUSED, "connect"), 0x01},
      {Error("handshake failed"), 0x01},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorToReplyCode(c.err), c.code) << c.err.text();
}

// One exchange: the bytes the client sends, then the bytes it must get back.
struct Step {
  // An empty expect means the test reads nothing back after this send.
  std::string send, expect;
};
// Failing cases leave target and args out, so those stay empty.
struct HandshakeCase {
  const char* name;
  std::vector<Step> steps;
  std::string err;     // empty: success
  std::string target;  // on success
  std::string args;
};
// Keeps test names short: the name, not a byte dump of the case.
void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.name; }

// The s suffix keeps embedded NUL bytes. A plain literal would end at the first one, leaving two
// bytes here instead of three.
const std::string kGreetNone = "\x05\x01\x00"s;
const std::string kGreetUser = "\x05\x02\x00\x02"s;
const std::string kChoseNone = "\x05\x00"s;
const std::string kChoseUser = "\x05\x02"s;
const std::string kAuthOk = "\x01\x00"s;
const std::string kAuthFail = "\x01\x01"s;
// Ten bytes: version, code, reserved byte, address type IPv4, then a zero address and port.
std::string reply(char code) { return "\x05"s + code + "\x00\x01\x00\x00\x00\x00\x00\x00"s; }
std::string connect4(std::string_view ip4, std::uint16_t port) {
  // The port goes out high byte first: 443 is 0x01bb, sent as 0x01 0xbb.
  return "\x05\x01\x00\x01"s + std::string(ip4) + char(port >> 8) + char(port & 0xff);
}
std::string userPass(std::string_view u, std::string_view p) {
  // Each field is preceded by a single length byte, so neither may exceed 255 bytes.
  return "\x01"s + char(u.size()) + std::string(u) + char(p.size()) + std::string(p);
}

class Socks5Handshake : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(Socks5Handshake, SendsExactlyTheAnswersAndCloses) {
  const HandshakeCase& c = GetParam();
  auto [client, server] = platform::net::pipe();
  // The thread writes result, so the test reads it only after join().
  base::Result<Request> result = base::fail("not run");
  // The init capture gives the thread its own copy of the server handle; the other locals are
  // shared by reference and must outlive the thread.
  base::Thread t = base::spawn([&, server = server] {
    result = Handshake(server);
    // Closing on failure lets the client's last read end with EOF instead of waiting for more. On
    // success the connection stays open for Reply.
    if (!result) (void)server->close();
  }).value();
  for (const Step& s : c.steps) {
    ASSERT_TRUE(client->write(base::asBytes(s.send)));
    // Reads exactly as many bytes as expected. Surplus bytes are caught later, by the reply
    // comparison on success or the EOF check on failure.
    std::string got(s.expect.size(), '\0');
    if (!got.empty()) {
      ASSERT_TRUE(platform::net::readFull(*client, base::MutByteSpan(
                                                       reinterpret_cast<std::uint8_t*>(got.data()), got.size())));
    }
    EXPECT_EQ(got, s.expect);
  }
  t.join();
  if (c.err.empty()) {
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->Target, c.target);
    EXPECT_EQ(argsText(result->Args), c.args);
    // Handshake sends no reply to a good request; the caller does so once it knows the outcome.
    ASSERT_TRUE(Reply(*result, 0x05));
    std::string got(10, '\0');
    ASSERT_TRUE(platform::net::readFull(*client, base::MutByteSpan(
                                                     reinterpret_cast<std::uint8_t*>(got.data()), 10)));
    EXPECT_EQ(got, reply(0x05));
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.err);
    // Nothing beyond the expected answers.
    std::uint8_t b;
    auto n = client->read(base::MutByteSpan(&b, 1));
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().isEof());
  }
}

// Username and password are joined before parsing, so "cert=a" and "bc;iat-mode=0" give cert=abc;
// a password of one NUL byte adds nothing. Bytes sent ahead of an answer are refused: an IPv4
// request is 4 + 4 + 2 bytes, hence "10 bytes of trailing data". The domain with a NUL has length
// 0x17, 9 + 1 + 13 = 23. Some literals are split in two because a hex escape would swallow
// following letters such as "abc". Names become test names, so they must be unique and use letters
// and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, Socks5Handshake,
    ::testing::Values(
        HandshakeCase{"NoAuthIPv4", {{kGreetNone, kChoseNone}, {connect4("\xc0\x00\x02\x01"s, 443), ""}},
                      "", "192.0.2.1:443", ""},
        HandshakeCase{"UserPassPreferred",
                      {{"\x05\x02\x02\x00"s, kChoseUser},
                       {userPass("cert=abc;iat-mode=0", "\x00"s), kAuthOk},
                       {"\x05\x01\x00\x03\x03" "abc\x01\xbb"s, ""}},
                      "", "abc:443", "cert=abc|iat-mode=0"},
        HandshakeCase{"ArgsSplitAcrossFields",
                      {{kGreetUser, kChoseUser}, {userPass("cert=a", "bc;iat-mode=0"), kAuthOk},
                       {"\x05\x01\x00\x04"s + std::string(15, '\0') + "\x01\x00\x50"s, ""}},
                      "", "[::1]:80", "cert=abc|iat-mode=0"},
        HandshakeCase{"MappedIPv6InBrackets",
                      {{kGreetNone, kChoseNone},
                       {"\x05\x01\x00\x04"s + std::string(10, '\0') + "\xff\xff\x7f\x00\x00\x01\x00\x50"s, ""}},
                      "", "[127.0.0.1]:80", ""},
        HandshakeCase{"BadGreetingVersion", {{"\x04\x01\x00"s, ""}}, "message field 'version' was 0x04 (expected 0x05)"},
        HandshakeCase{"NoAcceptableMethod", {{"\x05\x01\x01"s, "\x05\xff"s}}, "no acceptable authentication methods"},
        HandshakeCase{"EverythingInOnePacket",
                      {{kGreetNone + connect4("\x7f\x00\x00\x01"s, 80), kChoseNone}},
                      "read buffer has 10 bytes of trailing data"},
        HandshakeCase{"BadAuthVersion", {{kGreetUser, kChoseUser}, {"\x02\x01" "a\x01" "b"s, kAuthFail}},
                      "message field 'auth version' was 0x02 (expected 0x01)"},
        HandshakeCase{"EmptyUsername", {{kGreetUser, kChoseUser}, {"\x01\x00"s, kAuthFail}}, "username with 0 length"},
        HandshakeCase{"EmptyPassword", {{kGreetUser, kChoseUser}, {"\x01\x01" "a\x00"s, kAuthFail}}, "password with 0 length"},
        HandshakeCase{"BadArguments", {{kGreetUser, kChoseUser}, {userPass("abc", "\x00"s), kAuthFail}}, "final key with no value"},
        HandshakeCase{"BytesAfterAuth",
                      {{kGreetUser, kChoseUser}, {userPass("a=b", "\x00"s) + connect4("\x7f\x00\x00\x01"s, 80), kAuthOk}},
                      "read buffer has 10 bytes of trailing data"},
        HandshakeCase{"RequestVersion", {{kGreetNone, kChoseNone}, {"\x04\x01\x00\x01"s, reply(0x01)}},
                      "message field 'version' was 0x04 (expected 0x05)"},
        HandshakeCase{"Bind", {{kGreetNone, kChoseNone}, {"\x05\x02\x00\x01"s, reply(0x07)}},
                      "message field 'command' was 0x02 (expected 0x01)"},
        HandshakeCase{"Reserved", {{kGreetNone, kChoseNone}, {"\x05\x01\x01\x01"s, reply(0x01)}},
                      "message field 'reserved' was 0x01 (expected 0x00)"},
        HandshakeCase{"AddressType", {{kGreetNone, kChoseNone}, {"\x05\x01\x00\x05"s, reply(0x08)}},
                      "unsupported address type 0x05"},
        HandshakeCase{"EmptyDomain", {{kGreetNone, kChoseNone}, {"\x05\x01\x00\x03\x00"s, reply(0x01)}},
                      "domain name with 0 length"},
        HandshakeCase{"DomainWithNul",
                      {{kGreetNone, kChoseNone}, {"\x05\x01\x00\x03\x17" "127.0.0.1\0.evil.example"s, reply(0x01)}},
                      "domain name with a NUL byte"},
        HandshakeCase{"BytesAfterRequest",
                      {{kGreetNone, kChoseNone}, {connect4("\x7f\x00\x00\x01"s, 80) + "GET"s, ""}},
                      "read buffer has 3 bytes of trailing data"}),
    [](const auto& info) { return std::string(info.param.name); });

// A request cut short: the address read fails and the client still gets reply 0x01.
TEST(Socks5HandshakeEof, TruncatedRequestRepliesGeneralFailure) {
  auto [client, server] = platform::net::pipe();
  base::Result<Request> result = base::fail("not run");
  base::Thread t = base::spawn([&, server = server] { result = Handshake(server); }).value();
  ASSERT_TRUE(client->write(base::asBytes(kGreetNone)));
  std::uint8_t two[2];
  ASSERT_TRUE(platform::net::readFull(*client, two));
  // Stops after the first of the four address bytes, so the read fails partway through a field.
  ASSERT_TRUE(client->write(base::asBytes("\x05\x01\x00\x01\x7f"s)));
  // Ends just the client's sending direction, which the server sees as EOF, while the reply can
  // still come back.
  ASSERT_TRUE(client->closeWrite());
  std::uint8_t got[10];
  ASSERT_TRUE(platform::net::readFull(*client, got));
  EXPECT_EQ(base::asText(got), reply(0x01));
  t.join();
  ASSERT_FALSE(result);
  // The error differs from a plain "EOF" because part of the address had already arrived.
  EXPECT_EQ(result.error().text(), "unexpected EOF");
}

}  // namespace
}  // namespace zarn4::common::socks5
