/*
 * Carries messages of many streams over a caller's packet path, using usrsctp as a library with no
 * threads of its own. Packets from below enter through input, and those usrsctp emits leave
 * through output and sendDown. An upcall only schedules a pass on the loop; that pass reads
 * messages and notifications and reports writability. Construction registers the transport and
 * start connects it, but send works only once the association is reported up. Timers advance only
 * through sctpClockTick, and after closed has run, input, reading and sending do nothing more.
 */
#include "platform/webrtc/sctp.hpp"

#include <arpa/inet.h>
#include <usrsctp.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace platform::webrtc::detail {
namespace {

// usrsctp names an association's lower link by an opaque pointer; ours is a serial
// number, so a packet usrsctp emits for a transport already gone finds nothing.
std::mutex gRegMu;
// Guarded by gRegMu, like the two variables below. Lookups release the lock before using the
// transport, because callbacks and usrsctp calls can lead back to output, which takes it again.
std::unordered_map<std::uintptr_t, SctpTransport*> gTransports;
// Starting at 1 keeps an id from becoming a null pointer when cast, and counting up without reuse
// keeps a late packet from reaching a newer transport.
std::uintptr_t gNextId = 1;
bool gInitialised = false;

constexpr std::uint32_t kBufferSize = 4 * 1024 * 1024;
// With DTLS over UDP the packet must fit kDtlsMtu after the record's overhead.
constexpr std::uint32_t kPathMtu = 1191;
// Asked for in both directions, so stream ids run from 0 to 1023 at most; the peer's own limits
// can lower that.
constexpr std::uint16_t kStreams = 1024;

// usrsctp's state is process-wide, so the first transport sets it up and later calls return early.
// All transports share one output function, which tells them apart by address.
void initOnce(int (*out)(void*, void*, size_t, uint8_t, uint8_t)) {
  {
    std::lock_guard lk(gRegMu);
    if (gInitialised) return;
    gInitialised = true;
  }
  {
    usrsctp_init_nothreads(0, out, nullptr);
    // The lower link passes only packet bytes, so congestion marks from an IP header have no way
    // through.
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    // The limited-retransmit and lifetime policies in send depend on this, and resetStream depends
    // on the reconfig setting below.
    usrsctp_sysctl_set_sctp_pr_enable(1);
    usrsctp_sysctl_set_sctp_reconfig_enable(1);
    usrsctp_sysctl_set_sctp_default_cc_module(SCTP_CC_HTCP);
    usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
    usrsctp_sysctl_set_sctp_max_chunks_on_queue(64 * 1024);
    // A peer that vanished is noticed through unanswered heartbeats within seconds,
    // not minutes: 1 s between heartbeats, retransmission timeouts of 0.2 to 3 s and
    // five tries.
    usrsctp_sysctl_set_sctp_heartbeat_interval_default(1000);
    usrsctp_sysctl_set_sctp_rto_min_default(200);
    // The timeout doubles with each miss up to this cap: from 200 ms it goes 200, 400, 800, 1600,
    // 3000, so the first five add up to 6 s.
    usrsctp_sysctl_set_sctp_rto_max_default(3000);
    usrsctp_sysctl_set_sctp_rto_initial_default(1000);
    usrsctp_sysctl_set_sctp_init_rto_max_default(3000);
    usrsctp_sysctl_set_sctp_init_rtx_max_default(8);
    usrsctp_sysctl_set_sctp_assoc_rtx_max_default(5);
    usrsctp_sysctl_set_sctp_path_rtx_max_default(5);
  }
}

// The option length is taken from T, so pass exactly the type usrsctp expects, for example an int
// and not a bool for a switch.
template <class T>
bool setOpt(struct socket* s, int level, int name, const T& v) {
  return usrsctp_setsockopt(s, level, name, &v, sizeof v) == 0;
}

// The id sits in the pointer field and is not a real address. Both ends of an association use the
// same id and differ only in port.
sockaddr_conn connAddr(std::uintptr_t id, std::uint16_t port) {
  sockaddr_conn a{};
  a.sconn_family = AF_CONN;
  a.sconn_port = htons(port);
  a.sconn_addr = reinterpret_cast<void*>(id);
  return a;
}

}  // namespace

// Expects the milliseconds since the previous call. The lock is dropped before the timers run,
// since a retransmission calls output, which locks gRegMu itself.
void sctpClockTick(unsigned elapsedMs) {
  bool ready = false;
  {
    std::lock_guard lk(gRegMu);
    ready = gInitialised;
  }
  if (ready) usrsctp_handle_timers(elapsedMs);
}

SctpTransport::SctpTransport(Loop& loop, std::uint16_t localPort, std::uint16_t remotePort,
                             Callbacks cbs)
    : loop_(loop), localPort_(localPort), remotePort_(remotePort), cbs_(std::move(cbs)) {
  initOnce(output);
  std::lock_guard lk(gRegMu);
  id_ = gNextId++;
  gTransports[id_] = this;
}

// The order matters: the pending pass is stopped first as it captures this, and the id stays
// registered until after the close, or output could not find the transport to send the ABORT.
SctpTransport::~SctpTransport() {
  idle_.stop();
  // Nothing is reported from here on, but the way down stays for the close's ABORT.
  Callbacks keep;
  keep.sendDown = std::move(cbs_.sendDown);
  cbs_ = std::move(keep);
  if (sock_) {
    usrsctp_set_upcall(sock_, nullptr, nullptr);
    // Linger 0: the close aborts, so the peer learns of it at once.
    usrsctp_close(sock_);
  }
  cbs_ = {};
  usrsctp_deregister_address(reinterpret_cast<void*>(id_));
  std::lock_guard lk(gRegMu);
  gTransports.erase(id_);
}

// Success means only that the handshake has begun; onOpen follows when the association comes up.
// On failure the socket stays in sock_ for the destructor to close.
base::Status SctpTransport::start() {
  // usrsctp binds an AF_CONN socket only to an address registered beforehand.
  usrsctp_register_address(reinterpret_cast<void*>(id_));
  sock_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (!sock_) return base::fail(base::Error::os(errno, "usrsctp_socket"));
  usrsctp_set_non_blocking(sock_, 1);
  usrsctp_set_upcall(sock_, upcall, reinterpret_cast<void*>(id_));
  linger lg{1, 0};
  sctp_assoc_value reset{SCTP_FUTURE_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ};
  sctp_initmsg init{};
  init.sinit_num_ostreams = kStreams;
  init.sinit_max_instreams = kStreams;
  int on = 1;
  int buf = kBufferSize;
  // The chain stops at the first failure, as does the loop below, so errno still belongs to the
  // option that failed. SCTP_RECVRCVINFO is what gives readAll the stream and payload ids.
  bool ok = setOpt(sock_, SOL_SOCKET, SO_LINGER, lg) &&
            setOpt(sock_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset) &&
            setOpt(sock_, IPPROTO_SCTP, SCTP_RECVRCVINFO, on) &&
            setOpt(sock_, IPPROTO_SCTP, SCTP_NODELAY, on) &&
            setOpt(sock_, IPPROTO_SCTP, SCTP_INITMSG, init) &&
            setOpt(sock_, SOL_SOCKET, SO_SNDBUF, buf) && setOpt(sock_, SOL_SOCKET, SO_RCVBUF, buf);
  for (std::uint16_t ev : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SENDER_DRY_EVENT,
                           SCTP_REMOTE_ERROR, SCTP_SHUTDOWN_EVENT}) {
    sctp_event e{};
    e.se_assoc_id = SCTP_ALL_ASSOC;
    e.se_on = 1;
    e.se_type = ev;
    ok = ok && setOpt(sock_, IPPROTO_SCTP, SCTP_EVENT, e);
  }
  if (!ok) return base::fail(base::Error::os(errno, "usrsctp_setsockopt"));
  auto local = connAddr(id_, localPort_);
  if (usrsctp_bind(sock_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    return base::fail(base::Error::os(errno, "usrsctp_bind"));
  }
  // Both ends send INIT; SCTP resolves the collision (RFC 9260 section 5.2.1).
  auto remote = connAddr(id_, remotePort_);
  if (usrsctp_connect(sock_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 &&
      errno != EINPROGRESS) {
    return base::fail(base::Error::os(errno, "usrsctp_connect"));
  }
  // Set after connect, when the peer address is known to the association. With path MTU discovery
  // off, packets keep to the fixed kPathMtu.
  sctp_paddrparams pp{};
  std::memcpy(&pp.spp_address, &remote, sizeof remote);
  pp.spp_flags = SPP_PMTUD_DISABLE | SPP_HB_ENABLE;
  pp.spp_pathmtu = kPathMtu;
  pp.spp_hbinterval = 1000;
  setOpt(sock_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, pp);
  return {};
}

// Can run inside send, input, a timer tick or the close. The buffer belongs to usrsctp and is
// valid only during the call, so sendDown must copy what it keeps.
int SctpTransport::output(void* addr, void* buf, std::size_t len, std::uint8_t, std::uint8_t) {
  SctpTransport* t = nullptr;
  {
    std::lock_guard lk(gRegMu);
    auto it = gTransports.find(reinterpret_cast<std::uintptr_t>(addr));
    if (it != gTransports.end()) t = it->second;
  }
  if (!t || !t->cbs_.sendDown) return -1;
  t->cbs_.sendDown(base::ByteSpan(static_cast<const std::uint8_t*>(buf), len));
  return 0;
}

void SctpTransport::upcall(struct socket*, void* arg, int) {
  SctpTransport* t = nullptr;
  {
    std::lock_guard lk(gRegMu);
    auto it = gTransports.find(reinterpret_cast<std::uintptr_t>(arg));
    if (it != gTransports.end()) t = it->second;
  }
  // Inside usrsctp: look at the socket once usrsctp has returned.
  if (t) t->schedule();
}

// Merges bursts: three upcalls before the pass runs lead to one pass.
void SctpTransport::schedule() {
  if (scheduled_ || ended_) return;
  scheduled_ = true;
  idle_.start(loop_, 0, [this] {
    // Cleared before process, because readAll may ask for another pass and a flag still set would
    // drop that request.
    scheduled_ = false;
    process();
    return false;
  });
}

void SctpTransport::input(base::ByteSpan packet) {
  if (ended_) return;
  usrsctp_conninput(reinterpret_cast<void*>(id_), packet.data(), packet.size(), 0);
}

void SctpTransport::process() {
  if (ended_ || !sock_) return;
  int ev = usrsctp_get_events(sock_);
  if ((ev & SCTP_EVENT_READ) && !paused_) readAll();
  // Reading may have delivered the end of the association, after which writability must not be
  // reported.
  if (ended_) return;
  if ((ev & SCTP_EVENT_WRITE) && cbs_.onWritable) cbs_.onWritable();
}

void SctpTransport::readAll() {
  rbuf_.resize(256 * 1024);
  // Both flags are tested again each round, since a callback may pause reading or a notification
  // may end the association.
  for (int i = 0; i < 4096 && !ended_ && !paused_; ++i) {
    sctp_rcvinfo info{};
    socklen_t infolen = sizeof info;
    unsigned infotype = 0;
    int flags = 0;
    sockaddr_conn from{};
    socklen_t fromlen = sizeof from;
    ssize_t n = usrsctp_recvv(sock_, rbuf_.data(), rbuf_.size(), reinterpret_cast<sockaddr*>(&from),
                              &fromlen, &info, &infolen, &infotype, &flags);
    if (n < 0) {
      if (errno == EWOULDBLOCK || errno == EAGAIN) return;
      return closed(base::Error::os(errno, "usrsctp_recvv"));
    }
    if (n == 0) return closed(std::nullopt);
    if (flags & MSG_NOTIFICATION) {
      notification(rbuf_.data(), static_cast<std::size_t>(n));
      continue;
    }
    std::uint16_t sid = infotype == SCTP_RECVV_RCVINFO ? info.rcv_sid : 0;
    // usrsctp hands the payload id over in network order, untouched; send does the reverse swap.
    std::uint32_t ppid = ntohl(info.rcv_ppid);
    auto& acc = partial_[sid];
    bool& over = oversized_[sid];
    // A piece that would pass the limit is dropped, but reading goes on to the end of the message
    // so the next one starts at its own first byte. The flag tells onMessage that the bytes are
    // incomplete.
    if (acc.size() + static_cast<std::size_t>(n) > kMaxMessageSize) {
      over = true;
    } else {
      acc.insert(acc.end(), rbuf_.begin(), rbuf_.begin() + n);
    }
    if (flags & MSG_EOR) {
      base::Bytes msg = std::move(acc);
      // Copied first, because the erase below ends the life of what acc and over refer to.
      bool wasOver = over;
      partial_.erase(sid);
      oversized_.erase(sid);
      if (cbs_.onMessage) cbs_.onMessage(sid, ppid, std::move(msg), wasOver);
    }
  }
  schedule();  // more may wait; let other sources run first
}

void SctpTransport::notification(const std::uint8_t* data, std::size_t len) {
  std::uint16_t type = 0;
  if (len < 8) return;
  std::memcpy(&type, data, sizeof type);
  switch (type) {
    case SCTP_ASSOC_CHANGE: {
      if (len < sizeof(sctp_assoc_change)) return;
      sctp_assoc_change ac;
      std::memcpy(&ac, data, sizeof ac);
      if (ac.sac_state == SCTP_COMM_UP || ac.sac_state == SCTP_RESTART) {
        if (!established_) {
          established_ = true;
          if (cbs_.onOpen) cbs_.onOpen();
        }
      } else if (ac.sac_state == SCTP_COMM_LOST) {
        closed(base::Error("webrtc: SCTP association lost"));
      } else if (ac.sac_state == SCTP_CANT_STR_ASSOC) {
        closed(base::Error("webrtc: SCTP association could not start"));
      } else if (ac.sac_state == SCTP_SHUTDOWN_COMP) {
        closed(std::nullopt);
      }
      break;
    }
    case SCTP_SHUTDOWN_EVENT:
      // The peer has begun an orderly shutdown. This already counts as the end, so a later
      // SCTP_SHUTDOWN_COMP changes nothing.
      closed(std::nullopt);
      break;
    case SCTP_STREAM_RESET_EVENT: {
      if (len < sizeof(sctp_stream_reset_event)) return;
      sctp_stream_reset_event re;
      std::memcpy(&re, data, sizeof re);
      // The ids follow a 12-byte header, two bytes each: a 16-byte event gives (16 - 12) / 2 = 2
      // streams.
      std::size_t count = (std::min<std::size_t>(re.strreset_length, len) -
                           sizeof(sctp_stream_reset_event)) / sizeof(std::uint16_t);
      const std::uint8_t* list = data + sizeof(sctp_stream_reset_event);
      resetInFlight_ = false;
      // Only the peer's resets are reported. Unfinished data on such a stream is discarded, so it
      // cannot run into the first message after the reset.
      if ((re.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) == 0 &&
          (re.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN)) {
        for (std::size_t i = 0; i < count && !ended_; ++i) {
          std::uint16_t sid;
          std::memcpy(&sid, list + 2 * i, 2);
          partial_.erase(sid);
          oversized_.erase(sid);
          if (cbs_.onIncomingReset) cbs_.onIncomingReset(sid);
        }
      }
      flushResets();
      break;
    }
    case SCTP_SENDER_DRY_EVENT:
      if (cbs_.onWritable) cbs_.onWritable();
      break;
    default:
      break;
  }
}

// Hands over one whole message without blocking. On wouldBlock the caller keeps the message and
// tries again after onWritable.
SctpTransport::SendResult SctpTransport::send(std::uint16_t sid, std::uint32_t ppid,
                                              base::ByteSpan data, const SendOptions& o) {
  if (!established_ || ended_) return SendResult::failed;
  sctp_sendv_spa spa{};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = sid;
  spa.sendv_sndinfo.snd_ppid = htonl(ppid);
  spa.sendv_sndinfo.snd_flags = SCTP_EOR | (o.ordered ? 0 : SCTP_UNORDERED);
  // If both limits are set, the retransmit count wins. A count of 0 means the message is sent once
  // and never repeated.
  if (o.maxRetransmits) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
    spa.sendv_prinfo.pr_value = *o.maxRetransmits;
  } else if (o.maxLifetimeMs) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
    spa.sendv_prinfo.pr_value = *o.maxLifetimeMs;
  }
  // An empty message travels as one zero byte under the "empty" payload ids.
  static const std::uint8_t zero = 0;
  // SCTP cannot carry a message of no bytes. The ppid is not changed here, so the caller must pass
  // the one that marks it as empty.
  const void* p = data.empty() ? &zero : data.data();
  std::size_t n = data.empty() ? 1 : data.size();
  ssize_t r = usrsctp_sendv(sock_, p, n, nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
  if (r >= 0) return SendResult::ok;
  if (errno == EWOULDBLOCK || errno == EAGAIN) return SendResult::wouldBlock;
  return SendResult::failed;
}

// One request runs at a time. On an open association, resetting 2, 4 and 6 in a row sends 2 at
// once, then 4 and 6 together after the next reset event.
void SctpTransport::resetStream(std::uint16_t sid) {
  pendingResets_.push_back(sid);
  flushResets();
}

void SctpTransport::flushResets() {
  if (pendingResets_.empty() || resetInFlight_ || ended_ || !established_) return;
  // The stream list follows the 8-byte header directly, so three streams need 8 + 3 * 2 = 14
  // bytes.
  std::size_t len = sizeof(sctp_reset_streams) + pendingResets_.size() * sizeof(std::uint16_t);
  base::Bytes buf(len);
  auto* rs = reinterpret_cast<sctp_reset_streams*>(buf.data());
  rs->srs_assoc_id = SCTP_ALL_ASSOC;
  rs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  rs->srs_number_streams = static_cast<std::uint16_t>(pendingResets_.size());
  for (std::size_t i = 0; i < pendingResets_.size(); ++i) rs->srs_stream_list[i] = pendingResets_[i];
  if (usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, buf.data(),
                         static_cast<socklen_t>(len)) == 0) {
    pendingResets_.clear();
    resetInFlight_ = true;
  }
  // Otherwise a reset is under way; the next reset event retries.
}

// While paused, data stays in usrsctp's receive buffer, so the window shrinks and the peer slows
// down. Resuming schedules a pass because data already waiting may cause no new upcall.
void SctpTransport::pauseReading(bool paused) {
  if (paused_ == paused) return;
  paused_ = paused;
  if (!paused_) schedule();
}

// Only the first end is reported, with an error or with nullopt for an orderly one. ended_ is set
// before the callback so that calls made from it see the transport as finished; the socket itself
// stays until the destructor.
void SctpTransport::closed(std::optional<base::Error> e) {
  if (ended_) return;
  ended_ = true;
  auto cb = cbs_.onClosed;
  if (cb) cb(std::move(e));
}

}  // namespace platform::webrtc::detail
