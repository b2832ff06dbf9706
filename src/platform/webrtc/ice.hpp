#pragma once
// ICE (RFC 8445) on libnice: one stream, one component, UDP only, no trickle. Lives on the
// stack's loop; every method and callback runs there.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "platform/webrtc/loop.hpp"

typedef struct _NiceAgent NiceAgent;

namespace platform::webrtc::detail {

struct IceServerAddr {
  enum class Kind { stun, turnUdp, turnTcp, turnTls };
  Kind kind = Kind::stun;
  std::string ip;  // numeric
  std::uint16_t port = 3478;
  std::string username, credential;
};

struct IceConfig {
  std::vector<IceServerAddr> servers;
  std::vector<std::string> localAddresses;
};

// Parses "stun:", "turn:" and "turns:" URLs and resolves their host names.
base::Result<IceServerAddr> resolveIceServer(const std::string& url, const std::string& username,
                                            const std::string& credential);

class IceTransport {
 public:
  enum class State { gathering, checking, connected, failed };
  struct Callbacks {
    std::function<void(base::ByteSpan)> onPacket;
    std::function<void(State)> onState;
    std::function<void()> onGatheringDone;
  };

  IceTransport(Loop& loop, const IceConfig& cfg, bool controlling, Callbacks cbs);
  ~IceTransport();
  IceTransport(const IceTransport&) = delete;
  IceTransport& operator=(const IceTransport&) = delete;

  base::Status gather();
  bool gatheringDone() const { return gathered_; }
  std::string ufrag() const { return ufrag_; }
  std::string pwd() const { return pwd_; }
  // "candidate:..." values of what has been gathered so far.
  std::vector<std::string> localCandidates() const;
  // Candidates that libnice cannot use (TCP, other components, host names) are skipped.
  base::Status setRemote(const std::string& ufrag, const std::string& pwd,
                         const std::vector<std::string>& candidates);
  // One datagram to the selected pair; false when there is none yet or the send failed.
  bool send(base::ByteSpan packet);

 private:
  void tuneSelectedSocket();
  static void onGathered(NiceAgent*, unsigned stream, void* self);
  static void onComponentState(NiceAgent*, unsigned stream, unsigned comp, unsigned state,
                               void* self);
  static void onRecv(NiceAgent*, unsigned stream, unsigned comp, unsigned len, char* buf,
                     void* self);

  Loop& loop_;
  Callbacks cbs_;
  NiceAgent* agent_ = nullptr;
  unsigned stream_ = 0;
  bool gathered_ = false;
  bool failed_ = false;
  bool relays_ = false;
  std::string ufrag_, pwd_;
};

}  // namespace platform::webrtc::detail
