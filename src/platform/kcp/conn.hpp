#pragma once
// A KCP session as a stream connection: the engine of kcp.hpp behind a lock, its updates on
// a Scheduler or a loop's timers (armed only while something is due, so idle sessions cost
// nothing), and its datagrams through a PacketConn, always to Options::remoteAddr.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/exec/conn.hpp"
#include "platform/kcp/kcp.hpp"
#include "platform/net/conn.hpp"
#include "platform/sched/sched.hpp"

namespace platform::kcp {

struct Options {
  sched::Scheduler* scheduler = nullptr;  // systemScheduler() when null
  // Updates on this loop's timers instead (the scheduler is then unused).
  exec::Loop* loop = nullptr;
  bool ownLink = false;                   // close the packet connection with the session
  net::Addr localAddr{"dummy", "dummy"};
  net::Addr remoteAddr{"dummy", "dummy"};  // where datagrams go; also the stream's remote
};

class KcpConn final : public net::Conn, public std::enable_shared_from_this<KcpConn> {
 public:
  // A session that reads its datagrams from pc on a thread of its own; the thread ends when
  // reading fails (pc closed). Writes to pc must not block for long: they run on the timer
  // thread or loop too (dropping is fine, KCP resends).
  static base::Result<std::shared_ptr<KcpConn>> dial(net::PacketConnPtr pc, std::uint32_t conv,
                                                     Options opts = {});
  // A session fed by whoever reads pc (a listener that sorts datagrams by sender).
  static std::shared_ptr<KcpConn> fed(net::PacketConnPtr pc, std::uint32_t conv, Options opts = {});

  KcpConn(net::PacketConnPtr pc, std::uint32_t conv, Options opts);
  ~KcpConn() override;

  // One datagram from the other end; a bad one is refused whole or in its tail.
  base::Status input(base::ByteSpan datagram);
  // Several at once, under one lock and with one wake-up of the reader; bad ones are
  // skipped as input() refuses them.
  void inputBatch(std::span<const base::ByteSpan> datagrams);

  base::Result<std::size_t> read(base::MutByteSpan buf) override;
  base::Status write(base::ByteSpan buf) override;
  base::Status close() override;
  net::Addr localAddr() const override { return opts_.localAddr; }
  net::Addr remoteAddr() const override { return opts_.remoteAddr; }
  base::Status setReadDeadline(base::Deadline d) override;
  base::Status setWriteDeadline(base::Deadline d) override;

  // Waits until everything written has been acknowledged, so that closing loses nothing.
  // Fails with a timeout at the deadline, with the closed error once closed.
  base::Status drain(base::Deadline d);
  // Segments not yet acknowledged, and when an acknowledgement last took some off (or data
  // began to wait after none did).
  std::size_t unacknowledged() const;
  base::Deadline lastAcknowledged() const;
  // The current retransmission time-out, in milliseconds.
  std::uint32_t rto() const;
  // The packet connection now reaches the far end another way: what is unacknowledged goes
  // again at once.
  void pathChanged();
  // Since when received segments have waited behind the same missing one; zero when none do.
  base::Deadline holeSince() const;

  std::uint32_t conv() const { return conv_; }
  bool dead() const;
  bool closed() const;
  std::uint64_t retransmissions() const;
  std::uint64_t earlyRetransmissions() const;

 private:
  friend class AsyncKcp;
  base::Deadline now() const;
  std::uint32_t nowMs() const;
  // Wakes the blocking waiters and, once per wait, the awaitable face's.
  void notifyLocked();
  void cancelTimerLocked();
  // What every datagram that got in changes: wake-ups, the last acknowledgement, the hole.
  void afterInputLocked(std::size_t waitBefore);
  void noteHoleLocked();
  void scheduleLocked();
  void onTimer(std::uint64_t gen);
  void sendOutbox();
  static void readLoop(std::weak_ptr<KcpConn> weak, net::PacketConnPtr pc);

  const std::uint32_t conv_;
  net::PacketConnPtr pc_;
  Options opts_;
  sched::Scheduler& sched_;

  mutable std::mutex mu_;
  std::condition_variable readable_, writable_;
  Kcp kcp_;
  // Datagrams of the last flushes waiting to be sent, and spent buffers kept for the next.
  std::vector<base::Bytes> outbox_, spare_;
  bool closed_ = false;
  sched::TimerId timer_ = 0;
  std::uint32_t timerAt_ = 0;
  std::uint64_t timerGen_ = 0;  // tells a stale callback from the armed one
  base::Deadline readDeadline_{}, writeDeadline_{};
  base::Deadline lastAck_ = base::Clock::now();
  std::optional<std::uint32_t> hole_;
  base::Deadline holeSince_{};
  // The awaitable face: waker_ posts to its loop, called at most once per asyncWaiting_.
  std::function<void()> waker_;
  bool asyncWaiting_ = false;
};

// The session as a connection of one of the executor's loops: whoever feeds it wakes the
// face's coroutines by posting, so a reader or writer waits without a thread of its own.
// Reads, writes and close keep the session's meaning; closeWrite closes (KCP has no half).
exec::AsyncConnPtr asyncConn(std::shared_ptr<KcpConn> c, exec::Loop& loop);

}  // namespace platform::kcp
