/*
 * Exercises the SOCKS5 server side at three levels: the bare handshake over an in-memory pipe, the
 * listener under misbehaving clients, and a complete exchange with curl. In each, one side runs on
 * its own thread while the test drives or watches the other, so results written by a thread are
 * read only after it has been joined or has passed them through a channel. The handshake itself
 * sends no final reply on success; that is left to Grant or RejectReason on the accepted
 * connection.
 */
#include <gtest/gtest.h>

#include "base/thread.hpp"
#include "helpers.hpp"
#include "platform/net/pipe.hpp"
#include "platform/net/tcp.hpp"
#include "testbed/kelvo/kelvo.hpp"

using namespace std::chrono_literals;
using platform::net::ConnPtr;

namespace {

// Turns two-digit hex groups with one separator between them into bytes: the index moves by 3, so
// "05 01" gives 0x05 and 0x01. A lone digit at the end is dropped.
base::Bytes hex(std::string_view s) {
  base::Bytes out;
  for (std::size_t i = 0; i + 1 < s.size() + 1; i += 3) {
    if (i + 2 > s.size()) break;
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  }
  return out;
}
base::Bytes text(std::string_view s) { return base::toBytes(s); }
// Joins fixed bytes and text into one message, so that a step sends it in a single write.
base::Bytes cat(std::initializer_list<base::Bytes> parts) {
  base::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Reads until the peer closes; the bytes, or nullopt if it stayed open past the limit.
std::optional<base::Bytes> readToEof(platform::net::Conn& c, base::Duration limit = 3s) {
  (void)c.setReadDeadline(base::deadlineIn(limit));
  base::Bytes out;
  std::uint8_t buf[512];
  for (;;) {
    auto n = c.read(buf);
    if (!n) {
      // Only a timeout means the peer kept the connection open. Any other error, including a
      // reset, counts as the end, and the bytes read so far are returned.
      if (n.error().isTimeout()) return std::nullopt;
      return out;
    }
    out.insert(out.end(), buf, buf + *n);
  }
}

const base::Bytes kConnectV4 = hex("05 01 00 01 7f 00 00 01 00 50");
const base::Bytes kGreetNone = hex("05 01 00");
// Offers two methods, no authentication (00) and username/password (02). The table expects 02 to
// be chosen, so the server prefers the method that can carry arguments.
const base::Bytes kGreetAuth = hex("05 02 00 02");

}  // namespace

TEST(Socks, HandshakeTable) {
  // One message from the client and the exact answer to wait for. An empty expect means that
  // nothing is read before the next step.
  struct Step {
    base::Bytes send, expect;
  };
  // A case scripts the client's half of a handshake and gives the expected outcome. The target,
  // user, pass and args fields are compared only when err is null.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* err;  // nullptr: the handshake succeeds
    const char* target = "";
    const char* user = "";
    // The password as the handshake reports it: a single NUL byte on the wire, sent as 01 00, is
    // expected to come out as an empty password.
    std::string pass = "";
    std::map<std::string, std::vector<std::string>> args = {};
  } cases[] = {
      {"no auth", {{kGreetNone, hex("05 00")}, {kConnectV4, {}}}, nullptr, "127.0.0.1:80"},
      {"args in username and NUL password",
       {{kGreetAuth, hex("05 02")},
        {cat({hex("01 07"), text("a=1;b=2"), hex("01 00")}), hex("01 00")},
        {kConnectV4, {}}},
       nullptr, "127.0.0.1:80", "a=1;b=2", "", {{"a", {"1"}}, {"b", {"2"}}}},
      {"args split over both fields",
       {{kGreetAuth, hex("05 02")},
        {cat({hex("01 04"), text("k=v;"), hex("03"), text("x=y")}), hex("01 00")},
        {hex("05 01 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 04 38"), {}}},
       nullptr, "[::1]:1080", "k=v;", "x=y", {{"k", {"v"}}, {"x", {"y"}}}},
      {"domain name kept as received",
       {{kGreetNone, hex("05 00")}, {cat({hex("05 01 00 03 07"), text("Ex.Test"), hex("01 bb")}), {}}},
       nullptr, "Ex.Test:443"},
      {"wrong greeting version", {{hex("04 01 00"), {}}},
       "SOCKS message field version was 0x04, not 0x05"},
      {"no compatible method", {{hex("05 01 01"), hex("05 ff")}},
       "SOCKS method select had no compatible methods"},
      {"greeting pipelined with the request", {{cat({kGreetNone, kConnectV4}), hex("05 00")}},
       "10 bytes left after SOCKS message"},
      {"bad auth version",
       {{kGreetAuth, hex("05 02")}, {hex("02 01 61 01 62"), hex("01 01")}},
       "SOCKS message field auth version was 0x02, not 0x01"},
      {"empty username", {{kGreetAuth, hex("05 02")}, {hex("01 00"), hex("01 01")}},
       "RFC1929 username with 0 length"},
      {"empty password", {{kGreetAuth, hex("05 02")}, {hex("01 01 61 00"), hex("01 01")}},
       "RFC1929 password with 0 length"},
      {"malformed args",
       {{kGreetAuth, hex("05 02")}, {cat({hex("01 01"), text("k"), hex("01 00")}), hex("01 01")}},
       "no equals sign in \"k\""},
      {"truncated username", {{kGreetAuth, hex("05 02")}, {hex("01 05 61"), {}}},
       "unexpected EOF"},
      {"BIND", {{kGreetNone, hex("05 00")}, {hex("05 02 00 01 7f 00 00 01 00 50"),
                                             hex("05 07 00 01 00 00 00 00 00 00")}},
       "SOCKS message field command was 0x02, not 0x01"},
      {"request version", {{kGreetNone, hex("05 00")}, {hex("04 01 00 01 7f 00 00 01 00 50"),
                                                        hex("05 01 00 01 00 00 00 00 00 00")}},
       "SOCKS message field version was 0x04, not 0x05"},
      {"reserved byte", {{kGreetNone, hex("05 00")}, {hex("05 01 01 01 7f 00 00 01 00 50"),
                                                      hex("05 01 00 01 00 00 00 00 00 00")}},
       "SOCKS message field reserved was 0x01, not 0x00"},
      {"address type", {{kGreetNone, hex("05 00")}, {hex("05 01 00 05 7f 00 00 01 00 50"),
                                                     hex("05 08 00 01 00 00 00 00 00 00")}},
       "SOCKS request had unsupported address type 0x05"},
      {"empty domain", {{kGreetNone, hex("05 00")}, {hex("05 01 00 03 00 00 50"), {}}},
       "SOCKS request had domain name with 0 length"},
      {"domain with a NUL byte",
       {{kGreetNone, hex("05 00")},
        {cat({hex("05 01 00 03 17"), text(std::string("127.0.0.1\0.evil.example", 23))}),
         hex("05 01 00 01 00 00 00 00 00 00")}},
       "SOCKS request had domain name with a NUL byte"},
      {"data before the reply", {{kGreetNone, hex("05 00")}, {cat({kConnectV4, text("GET")}), {}}},
       "3 bytes left after SOCKS message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [client, server] = platform::net::pipe();
    std::optional<base::Result<pt::SocksRequest>> result;
    // The thread holds its own copy of the server handle but writes result by reference, so result
    // may be read only after the join.
    base::Thread t = base::spawn([&, server = server] {
      // A successful handshake leaves the connection open and unanswered. The close that follows
      // gives the client an end to read; without it readToEof would run into its limit.
      result = pt::socks5Handshake(*server);
      (void)server->close();
    }).value();
    // The server may reject a message and close while the client is still sending, so a failed
    // write is only noted here and is accepted later if the case expects an error.
    bool wrote = true;
    for (const auto& step : c.steps) {
      if (!client->write(step.send)) wrote = false;
      // Sized to the expected answer, so readFull takes exactly that many bytes and leaves
      // anything beyond them for the final check.
      base::Bytes got(step.expect.size());
      if (!got.empty()) {
        ASSERT_TRUE(platform::net::readFull(*client, got)) << "no answer";
        EXPECT_EQ(got, step.expect);
      }
    }
    (void)client->closeWrite();
    // The half-close before this ends the server's input. That is what finishes the truncated
    // username, which announces 5 bytes but sends 1. Bytes still arriving here would be an answer
    // the case did not list.
    auto rest = readToEof(*client);
    t.join();
    ASSERT_TRUE(wrote || c.err);
    ASSERT_TRUE(rest);
    EXPECT_TRUE(rest->empty()) << "unexpected extra answer bytes";
    ASSERT_TRUE(result);
    if (c.err) {
      ASSERT_FALSE(*result);
      EXPECT_EQ(result->error().text(), c.err);
    } else {
      ASSERT_TRUE(*result) << result->error().text();
      // The first dereference opens the optional that the thread filled, the second the
      // handshake's own result.
      const pt::SocksRequest& r = **result;
      EXPECT_EQ(r.Target, c.target);
      EXPECT_EQ(r.Username, c.user);
      EXPECT_EQ(r.Password, c.pass);
      EXPECT_EQ(r.args.items(), c.args);
    }
    (void)client->close();
  }
}

// The listener: failures close only that client, the next one is served, a silent client
// holds up the queue for 5 seconds at most, and nothing is left open afterwards.
TEST(Socks, ListenerSurvivesBadClientsWithoutLeaks) {
  // The baseline is taken before the listener exists, and the inner block destroys everything it
  // opened before the counts are compared.
  int fds = pttest::openFds(), threads = pttest::threads();
  {
    auto ln = pt::ListenSocks("tcp", "127.0.0.1:0");
    ASSERT_TRUE(ln) << ln.error().text();
    std::string addr = (*ln)->addr().text;
    base::Chan<pt::SocksConnPtr> accepted(16);
    // Loops until AcceptSocks fails, which should happen only when the listener is closed. If a
    // bad client made it fail, the loop would end early and the good client would never be served.
    base::Thread acceptor = base::spawn([&] {
      for (;;) {
        auto c = (*ln)->AcceptSocks();
        if (!c) break;
        accepted.send(*c);
      }
    }).value();

    auto junk = platform::net::dial("tcp", addr);
    ASSERT_TRUE(junk);
    ASSERT_TRUE((*junk)->write(hex("04 01 00 50 7f 00 00 01 00")));  // SOCKS4
    auto junkRest = readToEof(**junk);
    ASSERT_TRUE(junkRest) << "bad client was not closed";
    EXPECT_TRUE(junkRest->empty());

    // Connects and sends nothing, ahead of the good client, so that its handshake is the one the
    // listener is waiting on.
    auto silent = platform::net::dial("tcp", addr);
    ASSERT_TRUE(silent);
    auto started = base::Clock::now();
    std::optional<base::Result<testbed::kelvo::SocksResult>> good;
    // Needs its own thread, because socks5Connect waits for a reply that is sent only when this
    // thread calls RejectReason below.
    base::Thread client = base::spawn([&] {
      good = testbed::kelvo::socks5Connect(addr, "192.0.2.7:9", "a=1", 15s);
    }).value();
    std::optional<pt::SocksConnPtr> c;
    // The 12 seconds leave room for the 5 second stall before the good client's turn.
    ASSERT_EQ(accepted.recvFor(c, 12s, {}), base::RecvStatus::ok);
    // Asks for 4 seconds rather than 5, since the clock was started after the silent client had
    // already connected.
    EXPECT_GE(base::Clock::now() - started, 4s) << "handshakes are sequential";
    EXPECT_EQ((*c)->Req.Target, "192.0.2.7:9");
    EXPECT_EQ((*c)->Req.args.Get("a"), "1");
    ASSERT_TRUE((*c)->RejectReason(0x05));
    client.join();
    ASSERT_TRUE(*good) << (*good).error().text();
    EXPECT_EQ((**good).reply, 0x05);
    // One second is enough, as the good client could be served only after the silent one had been
    // given up.
    auto silentRest = readToEof(**silent, 1s);
    ASSERT_TRUE(silentRest) << "stalled client was not closed";

    (void)(**good).conn->close();
    (void)(*c)->close();
    (void)(*junk)->close();
    (void)(*silent)->close();
    // Closing makes the acceptor's pending AcceptSocks fail and its loop end, so this must come
    // before the join.
    ASSERT_TRUE((*ln)->close());
    acceptor.join();
  }
  EXPECT_EQ(pttest::openFds(), fds);
  EXPECT_EQ(pttest::threads(), threads);
}

// An independent client: curl puts the arguments in the username and password.
TEST(Socks, CurlClient) {
  auto ln = pt::ListenSocks("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln);
  // The listener was bound to port 0, so the real port is taken from its address, after the last
  // colon.
  std::string port = (*ln)->addr().text.substr((*ln)->addr().text.rfind(':') + 1);
  base::Thread server = base::spawn([&] {
    auto c = (*ln)->AcceptSocks();
    if (!c) return;
    pt::SocksConnPtr conn = *c;
    // curl sends its HTTP request only after the SOCKS reply, so reading before this would wait in
    // vain.
    if (!conn->Grant()) return;
    // Answer as the target would: a tiny HTTP/1.0 reply naming what was asked for.
    std::uint8_t buf[1024];
    std::string req;
    (void)conn->setReadDeadline(base::deadlineIn(10s));
    while (req.find("\r\n\r\n") == std::string::npos) {
      auto n = conn->read(buf);
      if (!n) return;
      req.append(reinterpret_cast<char*>(buf), *n);
    }
    std::string body = "target=" + conn->Req.Target + " user=" + conn->Req.Username +
                       " pass=" + conn->Req.Password;
    for (const auto& [k, vs] : conn->Req.args.items()) {
      for (const auto& v : vs) body += " " + k + ":" + v;
    }
    std::string resp = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n" + body;
    (void)conn->write(base::asBytes(resp));
    (void)conn->close();
  }).value();
  // curl splits --proxy-user at the first colon, giving user a=1;b= and password 2;c=x\;y. Joined
  // again without a separator they read a=1;b=2;c=x\;y, hence b is 2, and the escaped semicolon
  // stays inside the value of c. With --socks5-hostname the name is passed on unresolved, so
  // bridge.invalid need not exist.
  auto curl = testbed::kelvo::Child::start(
      {.program = "/usr/bin/curl",
       .args = {"-sS", "--max-time", "20", "--socks5-hostname", "127.0.0.1:" + port,
                "--proxy-user", "a=1;b=:2;c=x\\;y", "http://bridge.invalid:8080/"}});
  ASSERT_TRUE(curl) << curl.error().text();
  // Longer than curl's own limit of 20 seconds, so a stuck transfer ends with curl's exit code and
  // message.
  auto st = (*curl)->wait(25s);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->code, 0) << (*curl)->stderrText();
  EXPECT_EQ((*curl)->stdoutText(),
            "target=bridge.invalid:8080 user=a=1;b= pass=2;c=x\\;y a:1 b:2 c:x;y");
  (void)(*ln)->close();
  // The close before this releases the server thread if curl never connected and it is still in
  // AcceptSocks.
  server.join();
}
