#pragma once
// The pool of volunteer-proxy peers of one transport connection: collected up to a capacity
// in the background, handed out one by one to the session, all closed when the connection
// ends ("melted").

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/sync.hpp"
#include "platform/net/conn.hpp"
#include "wendle/client/lib/bytes_logger.hpp"

namespace wendle::client::lib {

// One connected peer as the pool and the session see it: a byte stream whose writes each leave
// as one message.
class Wendle : public platform::net::Conn {
 public:
  virtual bool Closed() const = 0;
  // From now on the peer's traffic is counted there.
  virtual void setBytesLogger(std::shared_ptr<bytesLogger> l) = 0;
};
using WendlePtr = std::shared_ptr<Wendle>;

// The maker of new peers.
class Tongue {
 public:
  virtual ~Tongue() = default;
  // May take many seconds; gives up with a canceled error once cancel fires.
  virtual base::Result<WendlePtr> Catch(base::Event* cancel) = 0;
  // The capacity, at least 1.
  virtual int GetMax() const = 0;
};

class WendleCollector {
 public:
  virtual ~WendleCollector() = default;
  virtual base::Result<WendlePtr> Collect() = 0;
  virtual base::Event& Melted() = 0;
  // The next usable peer; nullptr once the pool has melted and nothing usable is left.
  virtual WendlePtr Pop() = 0;
  // The peer in use has ended: the connect loop collects a replacement at once instead of at
  // its next tick.
  void WantPeer() {
    (void)wanted_.trySend(true);
    wake();
  }
  base::Chan<bool>& Wanted() { return wanted_; }
  // The peer in use has gone quiet without ending: one peer beyond the capacity may be
  // collected, at once, and `ready` runs once a live peer waits to be taken (at once when one
  // already does), on the thread that queued it. The allowance ends with that peer or with
  // CancelReplacement.
  virtual void WantReplacement(std::function<void()> ready) {
    (void)ready;
    WantPeer();
  }
  virtual void CancelReplacement() {}
  // Why a collection now would fail at once (at capacity, melted), when that is known
  // without waiting; the connect loop then needs no thread to hear it.
  virtual std::optional<std::string> wouldNotCollect() { return std::nullopt; }
  // Run when a peer is wanted or the pool melts; must not block.
  void setWake(std::function<void()> fn) {
    std::lock_guard lk(wakeMu_);
    wake_ = std::move(fn);
  }

 protected:
  void wake() {
    std::function<void()> fn;
    {
      std::lock_guard lk(wakeMu_);
      fn = wake_;
    }
    if (fn) fn();
  }

 private:
  base::Chan<bool> wanted_{1};
  std::mutex wakeMu_;
  std::function<void()> wake_;
};

class Peers : public WendleCollector {
 public:
  // Fails with "missing Tongue to catch Wendles with" without a tongue.
  static base::Result<std::shared_ptr<Peers>> NewPeers(std::shared_ptr<Tongue> tongue);

  base::Result<WendlePtr> Collect() override;
  base::Event& Melted() override { return melt_; }
  WendlePtr Pop() override;
  std::optional<std::string> wouldNotCollect() override;
  void WantReplacement(std::function<void()> ready) override;
  void CancelReplacement() override;
  // Melts the pool: no more collecting, every peer closed. Never waits for a broker or a full
  // queue: a running Collect is cut short.
  void End();
  // Live peers, after purging the closed ones.
  int Count();

  int GetMax() const { return tongue_->GetMax(); }
  void setBytesLogger(std::shared_ptr<bytesLogger> l);

  explicit Peers(std::shared_ptr<Tongue> tongue);

 private:
  void purgeClosedPeers();  // collectLock_ held
  // With collectLock_ held: why a collection now would be refused, if it would.
  std::optional<std::string> refusalLocked();

  std::shared_ptr<Tongue> tongue_;
  std::mutex loggerMu_;
  std::shared_ptr<bytesLogger> bytesLogger_;
  // wendleChan: room for GetMax peers. A put waits for room or the melt; Pop waits for a
  // peer or the close.
  const std::size_t room_;
  std::mutex qmu_;
  std::condition_variable qcv_;
  std::deque<WendlePtr> queue_;
  bool queueClosed_ = false;
  // A replacement for a quiet peer in use is wanted: the capacity is one higher until a peer
  // is queued, and then ready_ runs.
  bool spare_ = false;
  std::function<void()> ready_;

  std::vector<WendlePtr> activePeers_;
  base::Event melt_;
  std::mutex collectLock_;
};

}  // namespace wendle::client::lib
