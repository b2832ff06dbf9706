#pragma once
// Data-channel-only WebRTC: one peer connection carries reliable or partially reliable
// message channels over ICE, DTLS and SCTP. Offerer and answerer alike; the descriptions
// are complete (every candidate inside), nothing trickles.
//
// Threads: every method may be called from any thread. Callbacks run on one delivery
// thread per peer connection (or as jobs through the configuration's poster), one at a time
// and in order; a callback may block (a slow message callback holds back the peer through
// the SCTP receive window) and may call any method, close() included.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "platform/sdp/sdp.hpp"

namespace platform::webrtc {

struct IceServer {
  // "stun:host[:port]", "turn:host[:port][?transport=udp|tcp]", "turns:host[:port]".
  std::vector<std::string> urls;
  std::string username;    // TURN only
  std::string credential;  // TURN only
};

// Runs a job on some thread of the caller's, soon; jobs may run at once on several threads.
using Poster = std::function<void(std::function<void()>)>;

struct Configuration {
  std::vector<IceServer> iceServers;
  // When set, candidates are gathered on exactly these local IP addresses instead of on
  // every interface. Loopback addresses are only ever used when listed here.
  std::vector<std::string> localAddresses;
  // When set, callbacks run as jobs posted through it instead of on a thread of the
  // connection's own; they should then return promptly, as others' jobs wait behind them.
  Poster deliver;
};

// Offers and answers only: provisional answers and rollback are not supported.
using SessionDescription = platform::sdp::SessionDescription;
using SdpType = platform::sdp::SdpType;

struct DataChannelInit {
  bool ordered = true;
  // At most one of the two; neither means reliable.
  std::optional<std::uint16_t> maxRetransmits;
  std::optional<std::uint16_t> maxPacketLifeTimeMs;
  std::string protocol;
};

struct Message {
  base::Bytes data;
  bool isString = false;
};

class PeerConnection;
namespace detail {
class Core;
struct Channel;
}  // namespace detail

class DataChannel {
 public:
  enum class State { connecting, open, closing, closed };

  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  const std::string& label() const;
  const std::string& protocol() const;
  // The SCTP stream id, once the DTLS role has decided it.
  std::optional<std::uint16_t> id() const;
  State state() const;

  // Queues one message. Fails when the channel is not open, the message is longer than
  // the peer accepts, or the connection's send queue is at its ceiling (16 MiB over all
  // channels). Never blocks: the sender watches bufferedAmount.
  base::Status send(base::ByteSpan data);
  base::Status sendString(std::string_view text);
  // Bytes queued by send and not yet handed to SCTP.
  std::size_t bufferedAmount() const;
  void setBufferedAmountLowThreshold(std::size_t bytes);
  // Waits until bufferedAmount is at most the threshold; false on timeout, or when the
  // channel closed first.
  bool waitBufferedAmountLow(base::Deadline deadline);
  // Largest message the peer accepts.
  std::size_t maxMessageSize() const;

  // Closes the channel by resetting its stream; onClose follows once the peer agreed
  // (or the connection ended).
  void close();

  void onOpen(std::function<void()> cb);
  void onClose(std::function<void()> cb);
  void onError(std::function<void(base::Error)> cb);
  void onMessage(std::function<void(Message)> cb);
  void onBufferedAmountLow(std::function<void()> cb);

 private:
  friend class detail::Core;
  friend class PeerConnection;
  explicit DataChannel(std::shared_ptr<detail::Channel> ch);
  std::shared_ptr<detail::Channel> ch_;
};

class PeerConnection {
 public:
  enum class State { idle, connecting, connected, failed, closed };

  // Fails when the configuration cannot be used (an ICE server URL that does not parse,
  // a name that does not resolve, a local address that is not an IP address).
  static base::Result<std::shared_ptr<PeerConnection>> create(const Configuration& config);
  ~PeerConnection();  // closes
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Negotiated in band (DCEP); usable once onOpen fires.
  base::Result<std::shared_ptr<DataChannel>> createDataChannel(const std::string& label,
                                                               const DataChannelInit& init = {});

  // Both start candidate gathering; the description returned has no candidates yet.
  base::Result<SessionDescription> createOffer();
  base::Result<SessionDescription> createAnswer();
  base::Status setLocalDescription(const SessionDescription& desc);
  base::Status setRemoteDescription(const SessionDescription& desc);
  // The local description with every candidate gathered so far; complete once
  // gathering is.
  std::optional<SessionDescription> localDescription() const;
  bool gatheringComplete() const;
  bool waitGatheringComplete(base::Deadline deadline);
  State state() const;

  // Ends everything at once: channels close, ICE stops, sockets and timers go. Idempotent.
  void close();

  void onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> cb);
  void onGatheringComplete(std::function<void()> cb);
  void onStateChange(std::function<void(State)> cb);
  // A failure of the connection as a whole (ICE, the DTLS handshake or its deadline, SCTP).
  void onError(std::function<void(base::Error)> cb);

 private:
  explicit PeerConnection(std::shared_ptr<detail::Core> core);
  std::shared_ptr<detail::Core> core_;
};

}  // namespace platform::webrtc
