#pragma once
// The behaviour every Conn owes its callers, run against each implementation.
//
// To add a Conn: in exactly one *_test.cpp of a test executable, include this header, list
// Subjects that each make a connected pair, and instantiate the suite:
//
//   const conn_conformance::Subject kSubjects[] = {{.name = "Pipe", .make = [] { ... }}};
//   INSTANTIATE_TEST_SUITE_P(Pipe, ConnConformance, testing::ValuesIn(kSubjects),
//                            conn_conformance::subjectName);
//
// Flags say which optional behaviours a Conn has; a Conn without one must still fail cleanly
// (no hang, no crash) where the suite exercises it.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "base/sync.hpp"
#include "base/thread.hpp"
#include "platform/net/conn.hpp"

namespace conn_conformance {

using namespace std::chrono_literals;

struct Pair {
  platform::net::ConnPtr a, b;
  std::function<void()> cleanup;  // runs after both ends are closed (stops servers, ...)
};

struct Subject {
  std::string name;
  std::function<base::Result<Pair>()> make;
  // setReadDeadline / setWriteDeadline work; without, they return an error and change nothing.
  bool readDeadline = true;
  bool writeDeadline = true;
  // A read that timed out leaves the connection usable once the deadline is cleared.
  bool survivesReadTimeout = true;
  // A passed read deadline wins over bytes already decoded and waiting. Connections layered on
  // another one may hand out what they hold without asking the layer below.
  bool deadlineBeatsBufferedData = true;
  // closeWrite ends one direction and leaves the other one working.
  bool halfClose = true;
};

inline std::string subjectName(const testing::TestParamInfo<Subject>& i) { return i.param.name; }
inline void PrintTo(const Subject& s, std::ostream* os) { *os << s.name; }

// Bounds every blocking step of the suite; only a hang reaches it.
inline constexpr base::Duration kLimit = 30s;

// The error of one blocking call run on its own thread, waited for with a limit.
class Blocked {
 public:
  explicit Blocked(std::function<base::Status()> call)
      : t_(base::spawn([this, call = std::move(call)] {
          started_.set();
          auto st = call();
          if (!st) err_ = st.error();
          done_.set();
        }).value()) {
    (void)started_.waitFor(kLimit);
  }
  // False when the call is still blocked after the limit.
  bool finished() { return done_.waitFor(kLimit); }
  const std::optional<base::Error>& error() const { return err_; }
  void join() { t_.join(); }

 private:
  base::Event started_, done_;
  std::optional<base::Error> err_;
  base::Thread t_;
};

}  // namespace conn_conformance

class ConnConformance : public testing::TestWithParam<conn_conformance::Subject> {
 protected:
  void SetUp() override {
    auto p = GetParam().make();
    ASSERT_TRUE(p) << p.error().text();
    pair_ = std::move(*p);
    a_ = pair_.a;
    b_ = pair_.b;
  }
  void TearDown() override {
    if (a_) (void)a_->close();
    if (b_) (void)b_->close();
    if (pair_.cleanup) pair_.cleanup();
  }
  // Reads until n bytes or an error.
  base::Result<std::string> readN(platform::net::Conn& c, std::size_t n) {
    std::string out(n, '\0');
    auto st = platform::net::readFull(c, base::MutByteSpan(
                                             reinterpret_cast<std::uint8_t*>(out.data()), n));
    if (!st) return base::fail(st.error());
    return out;
  }

  conn_conformance::Pair pair_;
  platform::net::ConnPtr a_, b_;
};

TEST_P(ConnConformance, BytesBothWaysThenEofAfterThePeerCloses) {
  ASSERT_TRUE(a_->write(base::asBytes("hello")));
  ASSERT_TRUE(b_->write(base::asBytes("world!")));
  EXPECT_EQ(readN(*b_, 5).value_or("<error>"), "hello");
  EXPECT_EQ(readN(*a_, 6).value_or("<error>"), "world!");
  ASSERT_TRUE(a_->write(base::asBytes("last")));
  ASSERT_TRUE(a_->close());
  EXPECT_EQ(readN(*b_, 4).value_or("<error>"), "last");
  std::uint8_t buf[8];
  auto r = b_->read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isEof()) << r.error().text();
  // Still eof on the next call: the end is sticky.
  r = b_->read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isEof()) << r.error().text();
}

TEST_P(ConnConformance, ReadAndWriteAfterOwnCloseFail) {
  ASSERT_TRUE(b_->write(base::asBytes("unread")));
  ASSERT_TRUE(a_->close());
  std::uint8_t buf[8];
  auto r = a_->read(buf);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().isEof()) << r.error().text();
  EXPECT_TRUE(r.error().is(base::ErrorKind::closed)) << r.error().text();
  auto w = a_->write(base::asBytes("x"));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is(base::ErrorKind::closed)) << w.error().text();
  (void)a_->close();  // a second close is harmless
}

TEST_P(ConnConformance, CloseFromAnotherThreadWakesABlockedRead) {
  conn_conformance::Blocked reader([&]() -> base::Status {
    std::uint8_t buf[8];
    auto r = b_->read(buf);
    if (r) return base::fail("read returned data nobody sent");
    return base::fail(r.error());
  });
  ASSERT_TRUE(b_->close());
  ASSERT_TRUE(reader.finished()) << "read still blocked after close";
  reader.join();
  ASSERT_TRUE(reader.error());
  EXPECT_FALSE(reader.error()->isEof()) << reader.error()->text();
}

TEST_P(ConnConformance, CloseFromAnotherThreadWakesABlockedWrite) {
  // More than any buffer between the ends holds, with nobody reading.
  base::Bytes big(32 << 20, 0x5a);
  conn_conformance::Blocked writer([&] { return a_->write(big); });
  ASSERT_TRUE(a_->close());
  ASSERT_TRUE(writer.finished()) << "write still blocked after close";
  writer.join();
  EXPECT_TRUE(writer.error());
}

TEST_P(ConnConformance, ReadDeadlineExpires) {
  std::uint8_t buf[8];
  auto set = b_->setReadDeadline(base::deadlineIn(std::chrono::milliseconds(20)));
  if (!GetParam().readDeadline) {
    EXPECT_FALSE(set);
    return;
  }
  ASSERT_TRUE(set) << set.error().text();
  auto r = b_->read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isTimeout()) << r.error().text();
  if (!GetParam().survivesReadTimeout) return;
  ASSERT_TRUE(b_->setReadDeadline(base::kNoDeadline));
  ASSERT_TRUE(a_->write(base::asBytes("after")));
  EXPECT_EQ(readN(*b_, 5).value_or("<error>"), "after");
}

TEST_P(ConnConformance, PassedDeadlinesFailAtOnceAndCorruptNothing) {
  const auto& p = GetParam();
  const auto past = base::Clock::now() - std::chrono::milliseconds(1);
  if (p.writeDeadline) {
    // Once something went through, so that any per-stream preamble is behind us.
    ASSERT_TRUE(b_->write(base::asBytes("warm")));
    EXPECT_EQ(readN(*a_, 4).value_or("<error>"), "warm");
    ASSERT_TRUE(b_->setWriteDeadline(past));
    auto w = b_->write(base::asBytes("lost"));
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().isTimeout()) << w.error().text();
    ASSERT_TRUE(b_->setWriteDeadline(base::kNoDeadline));
    // Whatever the failed write did, the peer never reads bytes nobody meant to send: later
    // writes either fail or arrive intact.
    if (!b_->write(base::asBytes("fine"))) return;  // the failure ended the connection
    EXPECT_EQ(readN(*a_, 4).value_or("<error>"), "fine");
  } else {
    EXPECT_FALSE(b_->setWriteDeadline(past));
  }

  if (!p.readDeadline) return;
  // The rest of a message already read waits while the deadline passes.
  ASSERT_TRUE(a_->write(base::asBytes("data")));
  EXPECT_EQ(readN(*b_, 1).value_or("<error>"), "d");
  std::uint8_t buf[8];
  ASSERT_TRUE(b_->setReadDeadline(past));
  auto r = b_->read(buf);
  if (p.deadlineBeatsBufferedData) {
    ASSERT_FALSE(r) << "read after its deadline returned data";
    EXPECT_TRUE(r.error().isTimeout()) << r.error().text();
  } else if (r) {
    EXPECT_EQ(std::string(buf, buf + *r), std::string("ata").substr(0, *r));
  }
}

TEST_P(ConnConformance, DeadlineMovedWhileBlockedWakesTheCall) {
  if (!GetParam().readDeadline) return;  // covered by ReadDeadlineExpires
  conn_conformance::Blocked reader([&]() -> base::Status {
    std::uint8_t buf[8];
    auto r = b_->read(buf);
    if (r) return base::fail("read returned data nobody sent");
    return base::fail(r.error());
  });
  ASSERT_TRUE(b_->setReadDeadline(base::Clock::now()));
  ASSERT_TRUE(reader.finished()) << "read still blocked after its deadline moved";
  reader.join();
  ASSERT_TRUE(reader.error());
  EXPECT_TRUE(reader.error()->isTimeout()) << reader.error()->text();
}

TEST_P(ConnConformance, ZeroLengthReadAndWrite) {
  ASSERT_TRUE(a_->write({}));
  ASSERT_TRUE(a_->write(base::asBytes("z")));
  std::uint8_t buf[1];
  auto r = b_->read(std::span(buf).first(0));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, 0u);
  EXPECT_EQ(readN(*b_, 1).value_or("<error>"), "z");
}

TEST_P(ConnConformance, CloseWriteEndsOneDirection) {
  ASSERT_TRUE(a_->write(base::asBytes("req")));
  ASSERT_TRUE(a_->closeWrite());
  EXPECT_EQ(readN(*b_, 3).value_or("<error>"), "req");
  std::uint8_t buf[4];
  auto r = b_->read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isEof()) << r.error().text();
  if (!GetParam().halfClose) return;
  ASSERT_TRUE(b_->write(base::asBytes("resp")));
  EXPECT_EQ(readN(*a_, 4).value_or("<error>"), "resp");
  EXPECT_FALSE(a_->write(base::asBytes("x")));
}
