#pragma once
// SCTP (RFC 9260) on usrsctp, over DTLS, as data channels use it (RFC 8831): one
// association, messages with a payload id per stream, stream resets to close a channel.
// usrsctp runs without threads; the stack's loop drives its clock and every call.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "platform/webrtc/loop.hpp"

struct socket;

namespace platform::webrtc::detail {

// Called by the loop's clock.
void sctpClockTick(unsigned elapsedMs);

// Largest message we take; announced as our max-message-size.
inline constexpr std::size_t kMaxMessageSize = 256 * 1024;

class SctpTransport {
 public:
  struct Callbacks {
    std::function<bool(base::ByteSpan)> sendDown;  // one packet to DTLS
    std::function<void()> onOpen;
    // oversized: the message was longer than kMaxMessageSize and is cut off.
    std::function<void(std::uint16_t sid, std::uint32_t ppid, base::Bytes data, bool oversized)>
        onMessage;
    std::function<void(std::uint16_t sid)> onIncomingReset;
    std::function<void()> onWritable;
    // The association ended: the peer shut it down or aborted (error set), or it failed.
    std::function<void(std::optional<base::Error>)> onClosed;
  };
  struct SendOptions {
    bool ordered = true;
    std::optional<std::uint16_t> maxRetransmits;
    std::optional<std::uint16_t> maxLifetimeMs;
  };
  enum class SendResult { ok, wouldBlock, failed };

  SctpTransport(Loop& loop, std::uint16_t localPort, std::uint16_t remotePort, Callbacks cbs);
  ~SctpTransport();  // aborts the association if it still stands
  SctpTransport(const SctpTransport&) = delete;
  SctpTransport& operator=(const SctpTransport&) = delete;

  base::Status start();
  void input(base::ByteSpan packet);
  SendResult send(std::uint16_t sid, std::uint32_t ppid, base::ByteSpan data,
                  const SendOptions& o);
  // Resets our outgoing side of a stream (the channel close of RFC 8831 section 6.7).
  void resetStream(std::uint16_t sid);
  // While paused nothing is read, so the receive window closes on the peer.
  void pauseReading(bool paused);
  bool established() const { return established_; }

 private:
  static void upcall(struct socket* so, void* arg, int flags);
  static int output(void* addr, void* buf, std::size_t len, std::uint8_t tos, std::uint8_t df);
  void schedule();
  void process();
  void readAll();
  void notification(const std::uint8_t* data, std::size_t len);
  void flushResets();
  void closed(std::optional<base::Error> e);

  Loop& loop_;
  std::uint16_t localPort_, remotePort_;
  Callbacks cbs_;
  struct socket* sock_ = nullptr;
  std::uintptr_t id_;
  bool established_ = false, ended_ = false, paused_ = false, scheduled_ = false;
  Timer idle_;
  std::map<std::uint16_t, base::Bytes> partial_;
  std::map<std::uint16_t, bool> oversized_;
  std::vector<std::uint16_t> pendingResets_;
  bool resetInFlight_ = false;
  base::Bytes rbuf_;
};

}  // namespace platform::webrtc::detail
