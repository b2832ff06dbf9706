/*
 * Checks that Scrub replaces IP addresses in log text with [scrubbed], and that LogScrubber does
 * the same for a stream of writes. Tables pin single results, and a random test compares Scrub
 * with scrubOnePass, a plain loop over fullRegex and addressRegex. The stream tests put a Capture
 * behind a LogScrubber, which holds text back until its newline arrives and then hands complete
 * lines to the output. They cover an address split between writes, an output that fails, and
 * threads that use Lock and Unlock around Write.
 */
#include "wendle/common/safelog/safelog.hpp"

#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace wendle::common::safelog {
namespace {

TEST(Scrub, Table) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      // IPv4, with and without ports, in the contexts a log line gives them.
      {"dial 10.0.0.1:5000 failed\n", "dial [scrubbed] failed\n"},
      {"dial 10.0.0.1 failed\n", "dial [scrubbed] failed\n"},
      {"10.0.0.1 at the start\n", "[scrubbed] at the start\n"},
      {"at the end 10.0.0.1", "at the end [scrubbed]"},
      {"(10.0.0.1) and 10.0.0.2, too\n", "([scrubbed]) and [scrubbed], too\n"},
      {"x10.0.0.1 10.0.0.1y\n", "x10.0.0.1 10.0.0.1y\n"},
      {"version 1.2.3.4 released\n", "version [scrubbed] released\n"},
      {"peer 203.0.113.9:443: connection refused\n", "peer [scrubbed]: connection refused\n"},
      {"10.0.0.1 10.0.0.2\n", "[scrubbed] 10.0.0.2\n"},
      {"10.0.0.1  10.0.0.2\n", "[scrubbed]  [scrubbed]\n"},
      {"a=10.0.0.1;b=10.0.0.2\n", "a=[scrubbed];b=[scrubbed]\n"},
      {"addr=\"192.168.1.1:65535\"\n", "addr=\"[scrubbed]\"\n"},
      // IPv6: bracketed with port, bare, compressed, with embedded IPv4.
      {"to [2001:db8::1]:443 ok\n", "to [scrubbed] ok\n"},
      {"to [2001:db8::1] ok\n", "to [scrubbed] ok\n"},
      {"link fe80::1 up\n", "link [scrubbed] up\n"},
      {"at 2001:db8:0:0:0:0:0:1\n", "at [scrubbed]\n"},
      {"mapped ::ffff:192.0.2.1 seen\n", "mapped [scrubbed] seen\n"},
      {"[::1]:8080\n", "[scrubbed]\n"},
      // Bytes outside ASCII stand beside an address as one character each: a UTF-8
      // sequence as a whole, any other byte by itself.
      {"\xff" "10.0.0.1" "\xfe\n", "\xff[scrubbed]\xfe\n"},
      {"at\xc3\xa9" "10.0.0.1" "\xe2\x80\x94ok\n", "at\xc3\xa9[scrubbed]\xe2\x80\x94ok\n"},
      {"10.0.0.1\xc3\xa9" "10.0.0.2\n", "[scrubbed]\xc3\xa9" "10.0.0.2\n"},
      {"10.0.0.1\xc3" "10.0.0.2\n", "[scrubbed]\xc3" "10.0.0.2\n"},
      {"10.0.0.1\xc3\xc3" "10.0.0.2\n", "[scrubbed]\xc3\xc3[scrubbed]\n"},
      // Not addresses.
      {"no address here\n", "no address here\n"},
      {"time 12:30:45 now\n", "time 12:30:45 now\n"},
      {"1.2.3 and 1.2\n", "1.2.3 and 1.2\n"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Scrub(c.in), c.want) << c.in;
}

// Realistic lines of the client's own log, as the session and the broker code write them.
TEST(Scrub, LogLines) {
  // The "->" between two endpoints gives each its own neighbouring character, so both are
  // replaced. Timestamps and a host name with a port must come through unchanged.
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"2026/12/22 07:40:01 WebRTC: Connected to 198.51.100.7:39512 via 203.0.113.5:3478\n",
       "2026/12/22 07:40:01 WebRTC: Connected to [scrubbed] via [scrubbed]\n"},
      {"2026/12/22 07:40:02 Error: dial udp 192.0.2.44:19302: i/o timeout\n",
       "2026/12/22 07:40:02 Error: dial udp [scrubbed]: i/o timeout\n"},
      {"2026/12/22 07:40:03 read udp [2001:db8:aa::5]:55000->[2606:4700::6810:85e5]:443: "
       "connection refused\n",
       "2026/12/22 07:40:03 read udp [scrubbed]->[scrubbed]: connection refused\n"},
      {"2026/12/22 07:40:04 candidate 2a02:8070:c1a2:4400:1d94:f6c3:e1b:81fa host\n",
       "2026/12/22 07:40:04 candidate [scrubbed] host\n"},
      {"2026/12/22 07:40:05 using STUN server stun.example.net:3478\n",
       "2026/12/22 07:40:05 using STUN server stun.example.net:3478\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Scrub(c.in), c.want) << c.in;
}

// The full pattern run once over the whole text, match by match, as the reference for
// Scrub's skipping of lines that cannot hold an address.
std::string scrubOnePass(std::string_view text) {
  // The full pattern finds an address with its neighbours; the address pattern then replaces only
  // the address inside that match, so the neighbours survive.
  const re2::RE2& full = fullRegex();
  const re2::RE2& address = addressRegex();
  std::string out;
  re2::StringPiece whole(text.data(), text.size()), m;
  std::size_t pos = 0, copied = 0;
  // The whole text is passed with an offset, not a cut-off tail, so a start-of-text anchor cannot
  // match in the middle.
  while (pos <= text.size() && full.Match(whole, pos, text.size(), re2::RE2::UNANCHORED, &m, 1)) {
    std::size_t start = static_cast<std::size_t>(m.data() - text.data());
    out.append(text.substr(copied, start - copied));
    std::string piece(m.data(), m.size());
    re2::RE2::GlobalReplace(&piece, address, "[scrubbed]");
    out += piece;
    // The next search begins after the neighbour just consumed, which is why that character cannot
    // also introduce the next address.
    copied = pos = start + m.size();
  }
  out.append(text.substr(copied));
  return out;
}

TEST(Scrub, SameAsOnePassOverTheWholeText) {
  // Addresses, near misses, separators and broken UTF-8 are glued together at random, so addresses
  // meet with no, one or several characters between them.
  const char* pieces[] = {"10.0.0.1", "1.2.3.4:80", "[2001:db8::1]:443", "fe80::1", "::",
                          "a:b:c:d:e:f", "1:2:3:4:5", "12:30:45", "1.2", "v1.2.3", " ", "  ",
                          "\n", "\n\n", "\t", ":", ": ", ",", "(", ")", "x", "abc", "[", "]",
                          "::ffff:192.0.2.1", "0.0.0.0 ", "999.999.999.999", "\xff",
                          "\xc3\xa9", "\xc3"};
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 rng(5);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    // Zero to eleven pieces, so the empty text is covered too.
    int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) text += pieces[rng() % std::size(pieces)];
    ASSERT_EQ(Scrub(text), scrubOnePass(text)) << testing::PrintToString(text);
  }
}

// Records each output call as one entry, so the size of writes counts calls, not lines. It has no
// lock of its own.
struct Capture {
  std::vector<std::string> writes;
  bool fail = false;
  LogScrubber::Output output() {
    // The lambda keeps a pointer to this Capture, which must therefore outlive the scrubber; the
    // tests declare it first.
    return [this](base::ByteSpan b) -> base::Status {
      if (fail) return base::fail("disk full");
      writes.emplace_back(base::asText(b));
      return {};
    };
  }
};

TEST(LogScrubber, WritesWholeLinesOnly) {
  Capture cap;
  LogScrubber s(cap.output());
  // The count is the input accepted by this call, even though all 20 bytes are still held back.
  EXPECT_EQ(s.Write("connecting to 10.0.0").value(), 20u);
  EXPECT_TRUE(cap.writes.empty());
  // The address split across two writes is still found, and both pieces go out in one write.
  EXPECT_EQ(s.Write(".1:80 now\nnext line 10.1.1.1 ").value(), 29u);
  ASSERT_EQ(cap.writes.size(), 1u);
  EXPECT_EQ(cap.writes[0], "connecting to [scrubbed] now\n");
  // Three lines are completed by this call and reach the output together, led by the tail held
  // from the previous write.
  EXPECT_EQ(s.Write("ends\na\nb\n").value(), 9u);
  ASSERT_EQ(cap.writes.size(), 2u);
  EXPECT_EQ(cap.writes[1], "next line [scrubbed] ends\na\nb\n");
}

TEST(LogScrubber, FailedOutputKeepsLinesForTheNextWrite) {
  Capture cap;
  LogScrubber s(cap.output());
  cap.fail = true;
  // The output's error reaches the caller, yet the line stays queued. A caller that wrote it again
  // would log it twice.
  auto r = s.Write("one 10.0.0.1\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "disk full");
  cap.fail = false;
  ASSERT_TRUE(s.Write("two\n"));
  ASSERT_EQ(cap.writes.size(), 1u);
  EXPECT_EQ(cap.writes[0], "one [scrubbed]\ntwo\n");
}

TEST(LogScrubber, ConcurrentWritersKeepLinesWhole) {
  Capture cap;
  LogScrubber s(cap.output());
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&s, t] {
      for (int i = 0; i < 200; ++i) {
        // Write has to work on a thread that already holds this lock. Without the lock, another
        // thread's piece could land between the two halves.
        s.Lock();  // two pieces of one line, held together
        (void)s.Write("writer " + std::to_string(t) + " peer 10.0.0." + std::to_string(t));
        (void)s.Write(" done\n");
        s.Unlock();
      }
    });
  }
  // Joining first makes it sound to read writes without a lock.
  for (auto& t : ts) t.join();
  // Four threads times 200 lines: the first half of a line causes no output, the second causes
  // exactly one.
  ASSERT_EQ(cap.writes.size(), 800u);
  for (const auto& w : cap.writes) {
    EXPECT_TRUE(w.starts_with("writer ") && w.ends_with(" peer [scrubbed] done\n")) << w;
  }
}

}  // namespace
}  // namespace wendle::common::safelog
