// Our stack against independent WebRTC implementations: aiortc and the two npm stacks,
// each as answerer and as offerer.

#include "tests/e2e/webrtc/session.hpp"

namespace {
using namespace webrtc_test;

// Initialised before main, so the process has changed network before a test opens a socket or
// starts a peer. The result is kept because an ASSERT is only possible inside a test.
const bool kIsolated = enterPrivateNetwork(true);

struct Case {
  Kind kind;
  bool weOffer;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.kind.name << (c.weOffer ? " offer" : " answer"); }
std::string caseName(const testing::TestParamInfo<Case>& i) {
  // Gives names such as aiortc_WeOffer.
  return i.param.kind.name + (i.param.weOffer ? "_WeOffer" : "_WeAnswer");
}

class Peers : public testing::TestWithParam<Case> {};

TEST_P(Peers, MessagesBulkBothWaysAndThePeerClosing) {
  ASSERT_TRUE(kIsolated);
  Session s;
  s.start(GetParam().kind, GetParam().weOffer);
  // A failed ASSERT in start returns only from start, so without this check the exchange would use
  // a channel that may not exist.
  if (HasFatalFailure()) return;
  exchangeAndClose(s);
}

INSTANTIATE_TEST_SUITE_P(Independent, Peers,
                         testing::Values(Case{kAiortc, true}, Case{kAiortc, false},
                                         Case{kWrtc, true}, Case{kWrtc, false},
                                         Case{kNdc, true}, Case{kNdc, false}),
                         caseName);

}  // namespace
