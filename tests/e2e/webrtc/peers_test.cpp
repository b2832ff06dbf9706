// Our stack against independent WebRTC implementations: aiortc and the two npm stacks,
// each as answerer and as offerer.

#include "tests/e2e/webrtc/session.hpp"

namespace {
using namespace webrtc_test;

const bool kIsolated = enterPrivateNetwork(true);

struct Case {
  Kind kind;
  bool weOffer;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.kind.name << (c.weOffer ? " offer" : " answer"); }
std::string caseName(const testing::TestParamInfo<Case>& i) {
  return i.param.kind.name + (i.param.weOffer ? "_WeOffer" : "_WeAnswer");
}

class Peers : public testing::TestWithParam<Case> {};

TEST_P(Peers, MessagesBulkBothWaysAndThePeerClosing) {
  ASSERT_TRUE(kIsolated);
  Session s;
  s.start(GetParam().kind, GetParam().weOffer);
  if (HasFatalFailure()) return;
  auto& dc = *s.ours.dc;
  for (std::size_t n : {1, 1200, 65536}) {
    ASSERT_TRUE(dc.send(pattern(n, 'E')));
    auto m = s.ours.next();
    ASSERT_TRUE(m) << n << s.log();
    EXPECT_EQ(m->data, pattern(n, 'E')) << n;
  }

  constexpr std::size_t kBulk = 10 << 20, kChunk = 16384;
  base::Bytes chunk(kChunk);
  platform::crypto::Sha256 sent;
  dc.setBufferedAmountLowThreshold(1 << 20);
  for (std::size_t off = 0; off < kBulk; off += kChunk) {
    platform::crypto::randomBytes(chunk);
    chunk[0] = 'B';
    if (dc.bufferedAmount() > (4 << 20)) {
      ASSERT_TRUE(dc.waitBufferedAmountLow(base::deadlineIn(30s))) << s.log();
    }
    ASSERT_TRUE(dc.send(chunk));
    sent.update(chunk);
  }
  ASSERT_TRUE(dc.send(base::asBytes("Z")));
  auto r = s.ours.next(60s);
  ASSERT_TRUE(r) << s.log();
  auto d = sent.final();
  EXPECT_EQ(base::asText(r->data),
            fmt::format("R{} {:02x}", kBulk, fmt::join(d.begin(), d.end(), "")));

  ASSERT_TRUE(dc.send(base::asBytes(fmt::format("S{}", kBulk))));
  platform::crypto::Sha256 got, want;
  std::size_t n = 0;
  auto one = pattern(kChunk, 'B');
  for (std::size_t off = 0; off < kBulk; off += kChunk) want.update(one);
  for (;;) {
    auto m = s.ours.next(60s);
    ASSERT_TRUE(m) << n << s.log();
    if (m->data.size() == 1 && m->data[0] == 'Z') break;
    got.update(m->data);
    n += m->data.size();
  }
  EXPECT_EQ(n, kBulk);
  EXPECT_EQ(got.final(), want.final());

  ASSERT_TRUE(dc.send(base::asBytes("C")));
  EXPECT_TRUE(s.ours.closed.waitFor(15s)) << s.log();
  EXPECT_EQ(dc.state(), DataChannel::State::closed);
}

INSTANTIATE_TEST_SUITE_P(Independent, Peers,
                         testing::Values(Case{kAiortc, true}, Case{kAiortc, false},
                                         Case{kWrtc, true}, Case{kWrtc, false},
                                         Case{kNdc, true}, Case{kNdc, false}),
                         caseName);

}  // namespace
