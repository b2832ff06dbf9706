#include "wendle/client/lib/peers.hpp"

#include <algorithm>

#include "wendle/common/log/log.hpp"

namespace wendle::client::lib {

// Room is at least 1: with 0, a Collect waiting for space would sleep until the melt. The null
// logger gives peers a valid target before setBytesLogger is called.
Peers::Peers(std::shared_ptr<Tongue> tongue)
    : tongue_(std::move(tongue)),
      bytesLogger_(std::make_shared<bytesNullLogger>()),
      room_(static_cast<std::size_t>(std::max(1, tongue_->GetMax()))) {}

base::Result<std::shared_ptr<Peers>> Peers::NewPeers(std::shared_ptr<Tongue> tongue) {
  if (!tongue) return base::fail("missing Tongue to catch Wendles with");
  return std::make_shared<Peers>(std::move(tongue));
}

void Peers::setBytesLogger(std::shared_ptr<bytesLogger> l) {
  std::lock_guard lk(loggerMu_);
  bytesLogger_ = std::move(l);
}

void Peers::purgeClosedPeers() {
  std::erase_if(activePeers_, [](const WendlePtr& p) { return p->Closed(); });
}

int Peers::Count() {
  std::lock_guard lk(collectLock_);
  purgeClosedPeers();
  return static_cast<int>(activePeers_.size());
}

std::optional<std::string> Peers::refusalLocked() {
  if (melt_.isSet()) return "Wendles have melted";
  purgeClosedPeers();
  int count = static_cast<int>(activePeers_.size());
  int cap = tongue_->GetMax();
  bool spare;
  {
    std::lock_guard q(qmu_);
    spare = spare_;
  }
  // The quiet peer in use still counts until its replacement is there.
  if (count >= cap + (spare ? 1 : 0)) return fmt::format("At capacity [{}/{}]", count, cap);
  return std::nullopt;
}

base::Result<WendlePtr> Peers::Collect() {
  std::lock_guard lk(collectLock_);
  if (auto why = refusalLocked()) return base::fail(*why);
  log::printf("WebRTC: Collecting a new Wendle. Currently at [{}/{}]", activePeers_.size(),
              tongue_->GetMax());
  WendlePtr p = TRY(tongue_->Catch(&melt_));
  activePeers_.push_back(p);
  std::unique_lock q(qmu_);
  // Peers that closed while waiting may still fill the queue; only Pop or the melt frees it.
  qcv_.wait(q, [&] { return queueClosed_ || queue_.size() < room_ || melt_.isSet(); });
  if (queueClosed_ || melt_.isSet()) return base::fail("Wendles have melted");
  queue_.push_back(p);
  qcv_.notify_all();
  spare_ = false;
  auto ready = std::exchange(ready_, {});
  q.unlock();
  if (ready) ready();
  return p;
}

std::optional<std::string> Peers::wouldNotCollect() {
  // A collection under way holds the lock for as long as it takes: then nobody knows yet.
  std::unique_lock lk(collectLock_, std::try_to_lock);
  if (!lk) return std::nullopt;
  return refusalLocked();
}

void Peers::WantReplacement(std::function<void()> ready) {
  {
    std::lock_guard q(qmu_);
    bool waiting = std::any_of(queue_.begin(), queue_.end(),
                               [](const WendlePtr& p) { return !p->Closed(); });
    if (!waiting) {
      spare_ = true;
      ready_ = std::move(ready);
      ready = nullptr;
    }
  }
  if (ready) {
    ready();
  } else {
    WantPeer();
  }
}

void Peers::CancelReplacement() {
  std::function<void()> ready;
  std::lock_guard q(qmu_);
  spare_ = false;
  ready = std::exchange(ready_, {});  // destroyed after the lock
}

WendlePtr Peers::Pop() {
  for (;;) {
    WendlePtr p;
    {
      std::unique_lock q(qmu_);
      qcv_.wait(q, [&] { return queueClosed_ || !queue_.empty(); });
      // Empty after the wait means the queue is closed; peers still queued at that point are
      // drained first.
      if (queue_.empty()) return nullptr;
      p = std::move(queue_.front());
      queue_.pop_front();
      qcv_.notify_all();
    }
    if (p->Closed()) continue;
    std::lock_guard lk(loggerMu_);
    p->setBytesLogger(bytesLogger_);
    return p;
  }
}

void Peers::End() {
  melt_.set();
  wake();
  {
    // Wakes a Collect that waits for room.
    std::lock_guard q(qmu_);
    qcv_.notify_all();
  }
  std::lock_guard lk(collectLock_);
  {
    std::lock_guard q(qmu_);
    queueClosed_ = true;
    qcv_.notify_all();
  }
  purgeClosedPeers();
  std::size_t n = activePeers_.size();
  for (auto& p : activePeers_) (void)p->close();
  activePeers_.clear();
  log::printf("WebRTC: melted all {} wendles.", n);
}

}  // namespace wendle::client::lib
