#pragma once
// Peers for the session tests: TCP connections to wendle-bridge (the testbed's far end) that
// can record every write as one message, and a pool maker over them.

#include <atomic>
#include <mutex>
#include <vector>

#include "base/sync.hpp"
#include "platform/net/tcp.hpp"
#include "wendle/client/lib/peers.hpp"

namespace wendle::client::lib::testing {

// A peer over a stream connection; each write is one message, kept when recording.
class StreamWendle final : public Wendle {
 public:
  explicit StreamWendle(platform::net::ConnPtr c) : c_(std::move(c)) {}
  base::Result<std::size_t> read(base::MutByteSpan b) override { return c_->read(b); }
  base::Status write(base::ByteSpan b) override {
    {
      std::lock_guard lk(mu_);
      messages_.emplace_back(b.begin(), b.end());
    }
    return c_->write(b);
  }
  base::Status close() override {
    closed_.set();
    return c_->close();
  }
  platform::net::Addr localAddr() const override { return c_->localAddr(); }
  platform::net::Addr remoteAddr() const override { return c_->remoteAddr(); }
  base::Status setReadDeadline(base::Deadline d) override { return c_->setReadDeadline(d); }
  base::Status setWriteDeadline(base::Deadline d) override { return c_->setWriteDeadline(d); }
  bool Closed() const override { return closed_.isSet(); }
  void setBytesLogger(std::shared_ptr<bytesLogger>) override {}

  std::vector<base::Bytes> messages() const {
    std::lock_guard lk(mu_);
    return messages_;
  }

 private:
  platform::net::ConnPtr c_;
  base::Event closed_;
  mutable std::mutex mu_;
  std::vector<base::Bytes> messages_;
};

// Catches peers by connecting to the bridge; waits while held.
class BridgeTongue final : public Tongue {
 public:
  BridgeTongue(std::string addr, int max) : addr_(std::move(addr)), max_(max) {}
  base::Result<WendlePtr> Catch(base::Event* cancel) override {
    if (held) {
      if (base::waitAny({&release, cancel}, base::deadlineIn(std::chrono::seconds(60))) != 0)
        return base::fail(base::Error::canceled());
    }
    auto c = TRY(platform::net::dial("tcp", addr_));
    auto w = std::make_shared<StreamWendle>(c);
    std::lock_guard lk(mu);
    made.push_back(w);
    return WendlePtr(w);
  }
  int GetMax() const override { return max_; }

  std::atomic<bool> held{false};
  base::Event release;
  std::mutex mu;
  std::vector<std::shared_ptr<StreamWendle>> made;

 private:
  std::string addr_;
  int max_;
};

}  // namespace wendle::client::lib::testing
