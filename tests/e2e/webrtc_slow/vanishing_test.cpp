// A peer that vanishes (killed, nothing said) is noticed by unanswered SCTP heartbeats;
// each case waits for that, so they are slow.

#include "tests/e2e/webrtc/session.hpp"

namespace {
using namespace webrtc_test;

const bool kIsolated = enterPrivateNetwork(true);

class Vanishing : public testing::TestWithParam<Kind> {};

TEST_P(Vanishing, KilledPeerIsReportedClosed) {
  ASSERT_TRUE(kIsolated);
  Session s;
  s.start(GetParam(), true);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(s.child->signal(SIGKILL));
  // Heartbeats go unanswered: five tries, each within a few seconds.
  EXPECT_TRUE(s.ours.closed.waitFor(40s));
  EXPECT_EQ(s.pc->state(), PeerConnection::State::failed);
}

INSTANTIATE_TEST_SUITE_P(Independent, Vanishing, testing::Values(kAiortc, kWrtc, kNdc),
                         [](const testing::TestParamInfo<Kind>& i) { return i.param.name; });

}  // namespace
