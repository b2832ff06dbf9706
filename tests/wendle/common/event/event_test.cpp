#include "wendle/common/event/event.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pt/pt.hpp"

namespace wendle::common::event {
namespace {

struct Recorder : WendleEventReceiver {
  std::string name;
  // Borrowed from the test, which declares the vector before the recorders so that it outlives
  // them.
  std::vector<std::string>* log;
  Recorder(std::string n, std::vector<std::string>* l) : name(std::move(n)), log(l) {}
  void OnNewWendleEvent(const WendleEvent& e) override { log->push_back(name + ":" + e.String()); }
};

TEST(EventBus, DeliversToEveryListenerInOrder) {
  std::vector<std::string> log;
  auto bus = NewWendleEventDispatcher();
  auto a = std::make_shared<Recorder>("a", &log);
  auto b = std::make_shared<Recorder>("b", &log);
  bus->AddWendleEventListener(a);
  bus->AddWendleEventListener(b);
  // A second registration of the same listener is kept, so a is called again after b. The single
  // remove below takes out both.
  bus->AddWendleEventListener(a);
  bus->OnNewWendleEvent(EventOnWendleConnected{});
  EXPECT_EQ(log, (std::vector<std::string>{"a:connected", "b:connected", "a:connected"}));
  log.clear();
  bus->RemoveWendleEventListener(a);
  EventOnWendleConnectionFailed failed;
  failed.Error = base::Error("stale");
  bus->OnNewWendleEvent(failed);
  EXPECT_EQ(log, (std::vector<std::string>{"b:connection failed: stale"}));
}

// Status lines the logger writes, read back from a pipe standing in for standard output.
class PtEventLoggerTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    prev_ = pt::setStatusFd(fds_[1]);
  }
  void TearDown() override {
    pt::setStatusFd(prev_);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  std::string drain() {
    // The switch writes what is still queued to the pipe first.
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    pt::setStatusFd(devnull);
    ::close(fds_[1]);
    fds_[1] = devnull;
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }
  int fds_[2] = {-1, -1};
  int prev_ = -1;
};

// Seven events go in and six lines come out, in the same order: the logger passes over an event
// type it does not know. A set Error selects the failure text and is appended to it, while the
// session description of a created offer stays out of the line.
TEST_F(PtEventLoggerTest, OneNoticePerEvent) {
  auto logger = NewPtEventLogger();
  EventOnOfferCreated offer;
  offer.WebRTCLocalDescription = SessionDescription{platform::sdp::SdpType::offer, "v=0\r\n"};
  logger->OnNewWendleEvent(offer);
  EventOnOfferCreated offerFailed;
  offerFailed.Error = base::Error("no ICE candidates");
  logger->OnNewWendleEvent(offerFailed);
  logger->OnNewWendleEvent(EventOnBrokerRendezvous{});
  EventOnBrokerRendezvous brokerFailed;
  brokerFailed.Error = base::Error("Unexpected error, no answer.");
  logger->OnNewWendleEvent(brokerFailed);
  logger->OnNewWendleEvent(EventOnWendleConnected{});
  EventOnWendleConnectionFailed failed;
  failed.Error = base::Error("timeout waiting for DataChannel.OnOpen");
  logger->OnNewWendleEvent(failed);
  struct Other : WendleEvent {
    std::string String() const override { return "other"; }
  };
  logger->OnNewWendleEvent(Other{});
  EXPECT_EQ(drain(),
            "LOG SEVERITY=notice MESSAGE=\"offer created\"\n"
            "LOG SEVERITY=notice MESSAGE=\"offer creation failure no ICE candidates\"\n"
            "LOG SEVERITY=notice MESSAGE=\"broker rendezvous peer received\"\n"
            "LOG SEVERITY=notice MESSAGE=\"broker failure Unexpected error, no answer.\"\n"
            "LOG SEVERITY=notice MESSAGE=\"connected\"\n"
            "LOG SEVERITY=notice MESSAGE=\"connection failed timeout waiting for "
            "DataChannel.OnOpen\"\n");
}

}  // namespace
}  // namespace wendle::common::event
