#pragma once
// The stream multiplexer, protocol version 2: many byte streams over one connection, with
// per-stream windows announced by UPD frames and a session-wide receive budget.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/bytes.hpp"
#include "base/sync.hpp"
#include "base/time.hpp"
#include "base/watermark.hpp"
#include "platform/exec/conn.hpp"
#include "platform/exec/wake.hpp"
#include "platform/net/conn.hpp"
#include "platform/sched/sched.hpp"

namespace platform::mux {

inline constexpr std::uint8_t kVersion = 2;
inline constexpr std::uint8_t kCmdSyn = 0;
inline constexpr std::uint8_t kCmdFin = 1;
inline constexpr std::uint8_t kCmdPsh = 2;
inline constexpr std::uint8_t kCmdNop = 3;
inline constexpr std::uint8_t kCmdUpd = 4;
inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::size_t kUpdSize = 8;

struct FrameHeader {
  std::uint8_t version = kVersion;
  std::uint8_t cmd = 0;
  std::uint16_t length = 0;
  std::uint32_t sid = 0;
};
// Header then body, as one buffer.
base::Bytes encodeFrame(std::uint8_t cmd, std::uint32_t sid, base::ByteSpan body = {});
FrameHeader decodeHeader(const std::uint8_t* p);

struct Config {
  base::Duration keepAliveInterval = std::chrono::seconds(10);
  base::Duration keepAliveTimeout = std::chrono::seconds(600);
  std::size_t maxFrameSize = 32768;
  std::size_t maxReceiveBuffer = 4194304;
  std::uint32_t maxStreamBuffer = 1048576;
  std::uint32_t initialPeerWindow = 262144;
  // Streams the peer opened that nobody accepted yet. At the ceiling further SYNs are
  // ignored until accepting brings the backlog down to half of it. A client session takes no
  // streams from its peer at all: nobody there would accept them.
  std::size_t acceptBacklog = 1024;
  sched::Scheduler* scheduler = nullptr;  // systemScheduler() when null
};

class Session;

class Stream final : public net::Conn {
 public:
  std::uint32_t id() const { return id_; }
  base::Result<std::size_t> read(base::MutByteSpan buf) override;
  base::Status write(base::ByteSpan buf) override;
  // Sends FIN once; later reads and writes fail.
  base::Status close() override;
  // Sends FIN and keeps reading what the peer still sends: the end of our direction only.
  // Later writes fail; close() then sends no second FIN.
  base::Status closeWrite() override;
  net::Addr localAddr() const override;
  net::Addr remoteAddr() const override;
  base::Status setReadDeadline(base::Deadline d) override;
  base::Status setWriteDeadline(base::Deadline d) override;

  Stream(std::shared_ptr<Session> s, std::uint32_t id, std::uint32_t peerWindow);

 private:
  friend class Session;
  friend class AsyncStream;
  // With the session's lock held: what a read returns now, or nothing when it would wait.
  std::optional<base::Result<std::size_t>> readLocked(base::MutByteSpan buf);
  // With the session's lock held: queues what the window allows from the front of buf (done
  // then tells when its last frame has been handed on), or fails; neither when the window
  // is shut.
  std::optional<base::Status> writeChunkLocked(base::ByteSpan& buf, std::shared_ptr<bool>& done,
                                               std::unique_lock<std::mutex>& lk);
  // Wakes the blocking waiters and, once per wait, the awaitable face's.
  void notifyLocked();
  std::shared_ptr<Session> sess_;
  const std::uint32_t id_;
  // Guarded by the session's lock.
  std::condition_variable cv_;
  std::deque<base::Bytes> buf_;
  std::size_t headOff_ = 0, bufBytes_ = 0;
  bool finRecv_ = false, finSent_ = false, closed_ = false;
  std::uint32_t numRead_ = 0, incr_ = 0;
  std::uint32_t numWritten_ = 0, peerConsumed_ = 0, peerWindow_;
  base::Deadline readDeadline_{}, writeDeadline_{};
  // The awaitable face: waker_ posts to its loop, called at most once per asyncWaiting_.
  std::function<void()> waker_;
  std::weak_ptr<Stream> self_;
  bool asyncWaiting_ = false;
};
using StreamPtr = std::shared_ptr<Stream>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Client ids are odd from 3, server ids even from 2. The session owns conn and must be
  // closed; its reading and writing threads end then.
  // Fails only when its threads cannot start (conn is closed then).
  static base::Result<std::shared_ptr<Session>> client(net::ConnPtr conn, Config cfg = {});
  static base::Result<std::shared_ptr<Session>> server(net::ConnPtr conn, Config cfg = {});
  // The same with the reading and writing as coroutines on face's loop, and the keep-alive
  // on its timers: no thread of its own. face is conn's awaitable face; the session owns both.
  static base::Result<std::shared_ptr<Session>> client(net::ConnPtr conn, exec::AsyncConnPtr face,
                                                       Config cfg = {});
  static base::Result<std::shared_ptr<Session>> server(net::ConnPtr conn, exec::AsyncConnPtr face,
                                                       Config cfg = {});

  Session(net::ConnPtr conn, Config cfg, bool client, exec::AsyncConnPtr face = nullptr);
  ~Session();

  // Queues a SYN; the stream is usable at once.
  base::Result<StreamPtr> openStream();
  // Waits for a stream the peer opened, until the deadline (zero: none) or close.
  base::Result<StreamPtr> acceptStream(base::Deadline d = base::kNoDeadline);
  base::Status close();
  // Waits until every frame queued so far (the FIN of a closed stream included) has been
  // handed to the connection. False at the deadline or when the session ends first.
  bool flush(base::Deadline d);
  // The same without waiting: a mark of the frames queued so far, and whether every frame up
  // to a mark has been handed to the connection.
  std::uint64_t framesQueued() const;
  bool handedOn(std::uint64_t mark) const;
  bool isClosed() const;
  // Why the session ended ("invalid protocol", the connection's error, ...).
  std::optional<base::Error> closeReason() const;
  // Fires when the session ends.
  base::Event& closedEvent() { return dead_; }
  std::size_t numStreams() const;

 private:
  friend class Stream;
  friend class AsyncStream;
  struct Pending {
    base::Bytes frame;
    std::shared_ptr<bool> done;  // set once written (or dropped on close), when waited on
    std::weak_ptr<Stream> notify;  // an awaitable face waiting for done
  };

  base::Status start();
  void recvLoop();
  void sendLoop();
  static exec::Task<void> recvTask(std::shared_ptr<Session> self);
  static exec::Task<void> sendTask(std::shared_ptr<Session> self);
  // Checks a frame's header before its body is read: the reason to end the session, if any.
  std::optional<base::Error> checkHeader(const FrameHeader& h);
  // Takes in a frame whose body has been read.
  void onFrame(const FrameHeader& h, base::Bytes& body);
  // Resumes the coroutine that set waiting_[dir] (0: it waits for room in the budget, 1: for
  // a frame to send).
  void wakeLocked(int dir);
  void frameHandedOn(const Pending& p);
  sched::TimerId after(base::Duration d, std::function<void()> fn);
  void cancelTimer(sched::TimerId& id);
  void die(base::Error why);
  void pushFrameLocked(base::Bytes frame, std::shared_ptr<bool> done = nullptr,
                       std::weak_ptr<Stream> notify = {});
  void streamClosed(std::uint32_t id);
  void armKeepAlive();
  void armTimeout();

  net::ConnPtr conn_;
  exec::AsyncConnPtr face_;
  std::shared_ptr<exec::Wakeups> wake_;  // the coroutines', with face_
  bool waiting_[2] = {false, false};
  Config cfg_;
  sched::Scheduler& sched_;
  const bool client_;

  mutable std::mutex mu_;
  std::condition_variable sendCv_, bucketCv_, acceptCv_, writtenCv_;
  std::map<std::uint32_t, StreamPtr> streams_;
  std::deque<StreamPtr> accepts_;
  base::Watermark backlog_;  // in streams
  std::uint64_t framesQueued_ = 0, framesWritten_ = 0;
  int flushWaiters_ = 0;
  std::deque<Pending> sendQ_;
  std::int64_t bucket_;
  std::uint32_t nextId_;
  bool closed_ = false;
  bool dataReady_ = false;
  std::optional<base::Error> reason_;
  base::Event dead_;
  sched::TimerId keepAliveTimer_ = 0, timeoutTimer_ = 0;
};
using SessionPtr = std::shared_ptr<Session>;

// The stream as a connection of one of the executor's loops: the session's threads hand its
// events over by posting, so a coroutine waits on it without a thread of its own. Reads,
// writes, closeWrite and close keep the stream's meaning.
exec::AsyncConnPtr asyncStream(StreamPtr s, exec::Loop& loop);

}  // namespace platform::mux
