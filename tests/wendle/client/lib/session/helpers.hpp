#pragma once
// Peers for the session tests: TCP connections to wendle-bridge (the testbed's far end) that
// can record every write as one message, useless ones, and a pool maker over them.

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "base/sync.hpp"
#include "platform/kcp/kcp.hpp"
#include "platform/net/tcp.hpp"
#include "wendle/client/lib/peers.hpp"
#include "wendle/common/encapsulation/encapsulation.hpp"

namespace wendle::client::lib::testing {

// A peer over a stream connection; each write is one message, kept when recording.
class StreamWendle : public Wendle {
 public:
  explicit StreamWendle(platform::net::ConnPtr c) : c_(std::move(c)) {}
  base::Result<std::size_t> read(base::MutByteSpan b) override {
    for (;;) {
      auto n = c_->read(b);
      if (!n || !muted_) return n;
    }
  }
  base::Status write(base::ByteSpan b) override {
    if (muted_) return {};
    {
      std::lock_guard lk(mu_);
      messages_.emplace_back(b.begin(), b.end());
    }
    return c_->write(b);
  }
  // From now on the peer passes nothing either way and says nothing, yet stays open: a proxy
  // whose process was killed.
  void mute() { muted_ = true; }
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

 protected:
  platform::net::ConnPtr c_;

 private:
  base::Event closed_;
  std::atomic<bool> muted_{false};
  mutable std::mutex mu_;
  std::vector<base::Bytes> messages_;
};

// A proxy that passes nothing on yet keeps itself looking alive: what is written to it
// vanishes, and an empty padding record trickles out now and then.
class HoleWendle final : public Wendle {
 public:
  base::Result<std::size_t> read(base::MutByteSpan b) override {
    if (b.empty()) return std::size_t{0};
    if (closed_.waitFor(std::chrono::milliseconds(200))) return base::fail(base::Error::closed());
    b[0] = 0x00;
    return std::size_t{1};
  }
  base::Status write(base::ByteSpan) override {
    if (closed_.isSet()) return base::fail(base::Error::closed());
    return {};
  }
  base::Status close() override {
    closed_.set();
    return {};
  }
  platform::net::Addr localAddr() const override { return {"dummy", "dummy"}; }
  platform::net::Addr remoteAddr() const override { return {"dummy", "dummy"}; }
  base::Status setReadDeadline(base::Deadline) override { return {}; }
  base::Status setWriteDeadline(base::Deadline) override { return {}; }
  bool Closed() const override { return closed_.isSet(); }
  void setBytesLogger(std::shared_ptr<bytesLogger>) override {}

 private:
  base::Event closed_;
};

// A proxy that passes everything on except the first bulk data segment one way (the
// bridge's, or ours), which it withholds however often it is resent, so that what follows
// waits behind it.
class WithholdingWendle final : public StreamWendle {
 public:
  enum class Side { bridges, ours };
  WithholdingWendle(platform::net::ConnPtr c, Side side)
      : StreamWendle(std::move(c)), reader_(*c_, 16 * 1024), side_(side) {}
  base::Result<std::size_t> read(base::MutByteSpan b) override {
    if (side_ != Side::bridges) return StreamWendle::read(b);
    while (out_.empty()) {
      out_ = record(filter(TRY(common::encapsulation::ReadData(reader_))));
      off_ = 0;
    }
    std::size_t n = std::min(b.size(), out_.size() - off_);
    std::copy_n(out_.begin() + static_cast<long>(off_), n, b.begin());
    off_ += n;
    if (off_ == out_.size()) out_.clear();
    return n;
  }
  // After the token and the client id, each write is one record of one datagram.
  base::Status write(base::ByteSpan b) override {
    if (side_ != Side::ours || writes_++ < 2) return StreamWendle::write(b);
    struct Span {
      base::ByteSpan rest;
      base::Result<std::size_t> read(base::MutByteSpan to) {
        if (rest.empty()) return base::fail(base::Error::eof());
        std::size_t n = std::min(to.size(), rest.size());
        std::copy_n(rest.begin(), n, to.begin());
        rest = rest.subspan(n);
        return n;
      }
    } in{b};
    auto d = common::encapsulation::ReadData(in);
    if (!d) return StreamWendle::write(b);
    auto out = record(filter(*d));
    return out.empty() ? base::Status{} : StreamWendle::write(out);
  }

 private:
  // The datagram without the withheld segment.
  base::Bytes filter(base::ByteSpan d) {
    std::vector<std::pair<platform::kcp::SegmentHeader, base::ByteSpan>> segs;
    if (!platform::kcp::decodeSegments(d, segs)) return {};
    base::Bytes kept;
    for (auto& [h, body] : segs) {
      if (h.cmd == platform::kcp::kCmdPush && !sn_ && h.len > 1000) sn_ = h.sn;
      if (h.cmd == platform::kcp::kCmdPush && h.sn == sn_) continue;
      platform::kcp::encodeHeader(h, kept);
      kept.insert(kept.end(), body.begin(), body.end());
    }
    return kept;
  }
  static base::Bytes record(const base::Bytes& datagram) {
    if (datagram.empty()) return {};
    std::uint8_t prefix[3];
    std::size_t k = common::encapsulation::encodePrefix(datagram.size(), true, prefix);
    base::Bytes out(prefix, prefix + k);
    out.insert(out.end(), datagram.begin(), datagram.end());
    return out;
  }

  common::encapsulation::BufferedReader<platform::net::Conn> reader_;
  const Side side_;
  std::optional<std::uint32_t> sn_;  // touched by the filtering side's thread only
  base::Bytes out_;
  std::size_t off_ = 0;
  int writes_ = 0;
};

// Catches peers by connecting to the bridge (or, while `holes` is above zero, hands out
// holes, or a withholding peer as `withhold` says); waits while held.
class BridgeTongue final : public Tongue {
 public:
  BridgeTongue(std::string addr, int max) : addr_(std::move(addr)), max_(max) {}
  base::Result<WendlePtr> Catch(base::Event* cancel) override {
    {
      std::lock_guard lk(mu);
      caught.push_back(base::Clock::now());
    }
    if (held) {
      if (base::waitAny({&release, cancel}, base::deadlineIn(std::chrono::seconds(60))) != 0)
        return base::fail(base::Error::canceled());
    }
    if (holes > 0) {
      --holes;
      auto h = std::make_shared<HoleWendle>();
      std::lock_guard lk(mu);
      madeHoles.push_back(h);
      return WendlePtr(h);
    }
    auto c = TRY(platform::net::dial("tcp", addr_));
    if (auto side = withhold.exchange(std::nullopt)) {
      auto w = std::make_shared<WithholdingWendle>(c, *side);
      std::lock_guard lk(mu);
      madeWithholding.push_back(w);
      return WendlePtr(w);
    }
    auto w = std::make_shared<StreamWendle>(c);
    std::lock_guard lk(mu);
    made.push_back(w);
    return WendlePtr(w);
  }
  int GetMax() const override { return max_; }

  std::atomic<bool> held{false};
  std::atomic<int> holes{0};
  // Once set, the next peer withholds a segment that way.
  std::atomic<std::optional<WithholdingWendle::Side>> withhold{std::nullopt};
  base::Event release;
  std::mutex mu;
  std::vector<std::shared_ptr<StreamWendle>> made;
  std::vector<std::shared_ptr<HoleWendle>> madeHoles;
  std::vector<std::shared_ptr<WithholdingWendle>> madeWithholding;
  std::vector<base::Deadline> caught;  // when each Catch began

 private:
  std::string addr_;
  int max_;
};

}  // namespace wendle::client::lib::testing
