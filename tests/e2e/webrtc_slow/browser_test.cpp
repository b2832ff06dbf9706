// Our offerer against headless chromium as the answerer: a browser-grade stack, slow to
// start, so one case.

#include "tests/e2e/webrtc/session.hpp"

namespace {
using namespace webrtc_test;

const bool kIsolated = enterPrivateNetwork(true);
const Kind kChromium{"chromium", "/usr/bin/python3", "chromium_peer.py", ""};

TEST(Browser, ChromiumAnswersOurOffer) {
  ASSERT_TRUE(kIsolated);
  Session s;
  s.start(kChromium, true);
  if (HasFatalFailure()) return;
  exchangeAndClose(s);
}
}  // namespace
