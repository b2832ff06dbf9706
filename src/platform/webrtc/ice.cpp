/*
 * Connects two peers through libnice, which finds candidates, checks paths and carries packets for
 * a single stream with one component. Server URLs are first turned into numeric addresses by
 * resolveIceServer. The constructor then sets up the agent and its callbacks, gather() collects
 * local candidates, and setRemote() supplies the peer's side. libnice reports back through static
 * functions that receive the object as their last argument and pass events on to the caller's
 * callbacks. The destructor cuts those links before it lets go of the agent.
 */
#include "platform/webrtc/ice.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <charconv>

#include <agent.h>

#include "base/goquote.hpp"

namespace platform::webrtc::detail {
namespace {
constexpr unsigned kComponent = 1;
// 4 MiB, that is 4194304 bytes, asked for in each direction.
constexpr std::size_t kSocketBuffer = 4 * 1024 * 1024;

base::Error badUrl(const std::string& url, std::string_view why) {
  return base::Error("webrtc: ICE server URL " + base::quote(url) + ": " + std::string(why));
}
}  // namespace

// Splits the URL by hand, then looks the host up, which blocks the calling thread. For
// "turn:host:3479?transport=tcp" the scheme is "turn", the query leaves "tcp", and what remains is
// "host:3479", giving a turnTcp server on port 3479.
base::Result<IceServerAddr> resolveIceServer(const std::string& url, const std::string& username,
                                            const std::string& credential) {
  IceServerAddr s;
  std::string_view rest = url;
  auto colon = rest.find(':');
  if (colon == std::string_view::npos) return base::fail(badUrl(url, "no scheme"));
  std::string_view scheme = rest.substr(0, colon);
  rest.remove_prefix(colon + 1);
  std::string_view transport;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    std::string_view query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    if (!query.starts_with("transport=")) return base::fail(badUrl(url, "unknown query"));
    // "transport=" is 10 characters long. An empty value after it is refused below, so an empty
    // transport later means that no query was given.
    transport = query.substr(10);
    if (transport != "udp" && transport != "tcp") {
      return base::fail(badUrl(url, "unknown transport"));
    }
  }
  if (scheme == "stun" || scheme == "stuns") {
    if (!transport.empty()) return base::fail(badUrl(url, "a STUN URL has no transport"));
    s.kind = IceServerAddr::Kind::stun;
  } else if (scheme == "turn") {
    s.kind = transport == "tcp" ? IceServerAddr::Kind::turnTcp : IceServerAddr::Kind::turnUdp;
  } else if (scheme == "turns") {
    s.kind = IceServerAddr::Kind::turnTls;
    // Only a default: a port written in the URL overrides it further down.
    s.port = 5349;
  } else {
    return base::fail(badUrl(url, "unknown scheme"));
  }
  if (s.kind != IceServerAddr::Kind::stun && (username.empty() || credential.empty())) {
    return base::fail(badUrl(url, "TURN needs a username and a credential"));
  }
  std::string host;
  // Brackets keep the colons of an IPv6 literal apart from the one before the port. Without them,
  // the last colon is taken as the port separator.
  if (!rest.empty() && rest.front() == '[') {
    auto end = rest.find(']');
    if (end == std::string_view::npos) return base::fail(badUrl(url, "unclosed ["));
    host = std::string(rest.substr(1, end - 1));
    rest.remove_prefix(end + 1);
    if (!rest.empty() && rest.front() != ':') return base::fail(badUrl(url, "bad port"));
  } else {
    auto c = rest.rfind(':');
    host = std::string(rest.substr(0, c));
    // rest keeps its leading colon, so "host:" arrives below as ":" and fails as a bad port, while
    // "host" leaves it empty and keeps the default.
    rest = c == std::string_view::npos ? std::string_view{} : rest.substr(c);
  }
  if (!rest.empty()) {
    std::string_view p = rest.substr(1);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    // from_chars stops at the first character that is not a digit, so the end check refuses
    // "3478x". Zero and 65536 parse but are out of range, and the range check comes before the
    // cast that would wrap them.
    if (ec != std::errc() || end != p.data() + p.size() || port == 0 || port > 65535) {
      return base::fail(badUrl(url, "bad port"));
    }
    s.port = static_cast<std::uint16_t>(port);
  }
  if (host.empty()) return base::fail(badUrl(url, "no host"));
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  // AI_ADDRCONFIG leaves out address families this machine has no address for, so the first
  // result, the only one used, is more likely to be reachable.
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0 || !res) {
    return base::fail(base::Error::lookup(host, "", gai_strerror(rc)));
  }
  char buf[NI_MAXHOST];
  // libnice is given IP addresses, not names, so the result is written back in numeric form.
  int rc = getnameinfo(res->ai_addr, res->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST);
  freeaddrinfo(res);
  if (rc != 0) return base::fail(base::Error::lookup(host, "", gai_strerror(rc)));
  s.ip = buf;
  s.username = username;
  s.credential = credential;
  return s;
}

IceTransport::IceTransport(Loop& loop, const IceConfig& cfg, bool controlling, Callbacks cbs)
    : loop_(loop), cbs_(std::move(cbs)) {
  agent_ = nice_agent_new_full(loop.context(), NICE_COMPATIBILITY_RFC5245,
                               NICE_AGENT_OPTION_NONE);
  // No UPnP (it would multicast SSDP) and no ICE-TCP: data channels run over UDP.
  g_object_set(agent_, "upnp", FALSE, "ice-tcp", FALSE, "controlling-mode",
               controlling ? TRUE : FALSE, nullptr);
  for (auto& s : cfg.servers) {
    if (s.kind == IceServerAddr::Kind::stun) {
      // libnice takes one STUN server; the first stands.
      gchar* have = nullptr;
      // g_object_get returns a copy that the caller must free, or null while no server has been
      // set.
      g_object_get(agent_, "stun-server", &have, nullptr);
      if (!have) {
        g_object_set(agent_, "stun-server", s.ip.c_str(), "stun-server-port", guint{s.port},
                     nullptr);
      }
      g_free(have);
    }
  }
  for (auto& a : cfg.localAddresses) {
    NiceAddress addr;
    nice_address_init(&addr);
    // Strings that are not IP addresses are skipped. If none is added, libnice gathers on the
    // interfaces it finds itself.
    if (nice_address_set_from_string(&addr, a.c_str())) nice_agent_add_local_address(agent_, &addr);
  }
  stream_ = nice_agent_add_stream(agent_, 1);
  nice_agent_set_stream_name(agent_, stream_, "application");
  // The servers are walked a second time because relays belong to a stream, which has to exist
  // first, while the STUN server is a property of the agent.
  for (auto& s : cfg.servers) {
    // Remembered for the destructor, which has to release relay allocations in a different way.
    relays_ = relays_ || s.kind != IceServerAddr::Kind::stun;
    NiceRelayType type = NICE_RELAY_TYPE_TURN_UDP;
    switch (s.kind) {
      // This continues the loop, not just the switch, so a STUN server never reaches
      // nice_agent_set_relay_info.
      case IceServerAddr::Kind::stun: continue;
      case IceServerAddr::Kind::turnUdp: type = NICE_RELAY_TYPE_TURN_UDP; break;
      case IceServerAddr::Kind::turnTcp: type = NICE_RELAY_TYPE_TURN_TCP; break;
      case IceServerAddr::Kind::turnTls: type = NICE_RELAY_TYPE_TURN_TLS; break;
    }
    nice_agent_set_relay_info(agent_, stream_, kComponent, s.ip.c_str(), s.port,
                              s.username.c_str(), s.credential.c_str(), type);
  }
  // The handlers are connected before gather() can run, since gathering may finish inside that
  // call.
  g_signal_connect(agent_, "candidate-gathering-done", G_CALLBACK(onGathered), this);
  g_signal_connect(agent_, "component-state-changed", G_CALLBACK(onComponentState), this);
  nice_agent_attach_recv(agent_, stream_, kComponent, loop.context(),
                         reinterpret_cast<NiceAgentRecvFunc>(onRecv), this);
  gchar *u = nullptr, *p = nullptr;
  nice_agent_get_local_credentials(agent_, stream_, &u, &p);
  ufrag_ = u ? u : "";
  pwd_ = p ? p : "";
  g_free(u);
  g_free(p);
}

IceTransport::~IceTransport() {
  // The agent can outlive this object while it closes asynchronously, so the receive callback and
  // the signals that carry this are detached first; otherwise they would be called with a dangling
  // pointer.
  nice_agent_attach_recv(agent_, stream_, kComponent, loop_.context(), nullptr, nullptr);
  g_signal_handlers_disconnect_by_data(agent_, this);
  if (relays_) {
    // TURN allocations are released on the server, not left to expire; the close holds
    // the agent until it is done. (It starts GLib's own worker thread, once per process,
    // so it is kept to where it matters.)
    nice_agent_close_async(agent_, nullptr, nullptr);
  } else {
    nice_agent_remove_stream(agent_, stream_);
  }
  g_object_unref(agent_);
}

// onGatheringDone can therefore run before this returns, and the caller must be ready for it
// beforehand.
base::Status IceTransport::gather() {
  // With no server to ask, the done signal fires inside this call.
  if (!nice_agent_gather_candidates(agent_, stream_)) {
    return base::fail("webrtc: ICE candidate gathering failed to start");
  }
  return {};
}

std::vector<std::string> IceTransport::localCandidates() const {
  std::vector<std::string> out;
  GSList* list = nice_agent_get_local_candidates(agent_, stream_, kComponent);
  for (GSList* i = list; i; i = i->next) {
    auto* c = static_cast<NiceCandidate*>(i->data);
    if (gchar* line = nice_agent_generate_local_candidate_sdp(agent_, c)) {
      std::string_view v(line);
      // The prefix is dropped so that callers handle "candidate:..." strings; setRemote() puts
      // "a=" back before parsing.
      if (v.starts_with("a=")) v.remove_prefix(2);
      out.emplace_back(v);
      g_free(line);
    }
    // The list and its candidates are copies owned by the caller, so both are freed, even when no
    // line could be generated.
    nice_candidate_free(c);
  }
  g_slist_free(list);
  return out;
}

base::Status IceTransport::setRemote(const std::string& ufrag, const std::string& pwd,
                                     const std::vector<std::string>& candidates) {
  if (!nice_agent_set_remote_credentials(agent_, stream_, ufrag.c_str(), pwd.c_str())) {
    return base::fail(base::Error::protocol("webrtc: remote ICE credentials refused"));
  }
  GSList* list = nullptr;
  for (auto& c : candidates) {
    std::string line = "a=" + c;
    NiceCandidate* nc = nice_agent_parse_remote_candidate_sdp(agent_, stream_, line.c_str());
    // A candidate that does not parse, is not UDP or names another component is skipped, so one
    // the agent cannot use does not spoil the rest.
    if (!nc) continue;
    if (nc->transport != NICE_CANDIDATE_TRANSPORT_UDP || nc->component_id != kComponent) {
      nice_candidate_free(nc);
      continue;
    }
    list = g_slist_append(list, nc);
  }
  // None at all is fine: the peer's checks teach us a peer-reflexive candidate.
  if (list) nice_agent_set_remote_candidates(agent_, stream_, kComponent, list);
  // libnice copies the candidates it is given, so the list and its elements are still ours to
  // free. An empty list is allowed here.
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  return {};
}

bool IceTransport::send(base::ByteSpan packet) {
  if (failed_) return false;
  int n = nice_agent_send(agent_, stream_, kComponent, static_cast<guint>(packet.size()),
                          reinterpret_cast<const gchar*>(packet.data()));
  // nice_agent_send returns the bytes sent or a negative value, so a full send buffer shows up as
  // false and the packet is not queued here.
  return n == static_cast<int>(packet.size());
}

void IceTransport::onGathered(NiceAgent*, unsigned, void* p) {
  auto* self = static_cast<IceTransport*>(p);
  // Later signals are ignored, so onGatheringDone is called at most once.
  if (self->gathered_) return;
  self->gathered_ = true;
  if (self->cbs_.onGatheringDone) self->cbs_.onGatheringDone();
}

void IceTransport::tuneSelectedSocket() {
  GSocket* sock = nice_agent_get_selected_socket(agent_, stream_, kComponent);
  if (!sock) return;
  // The default UDP buffers hold about 150 datagrams: an SCTP window's burst would be
  // dropped at the receiving socket and then retransmitted.
  int fd = g_socket_get_fd(sock);
  int size = static_cast<int>(kSocketBuffer);
  // The results are not checked: the kernel may grant less than asked, and a smaller buffer costs
  // retransmissions, not correctness.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  g_object_unref(sock);
}

// Connected and ready both map to State::connected, so onState can receive it twice. Other states,
// such as gathering, are not passed on.
void IceTransport::onComponentState(NiceAgent*, unsigned, unsigned, unsigned state, void* p) {
  auto* self = static_cast<IceTransport*>(p);
  State s;
  switch (state) {
    case NICE_COMPONENT_STATE_CONNECTED:
    case NICE_COMPONENT_STATE_READY:
      s = State::connected;
      // Done at both stages because the selected pair, and with it the socket, may change between
      // them, and before onState so that the larger buffers are requested before the caller starts
      // sending.
      self->tuneSelectedSocket();
      break;
    case NICE_COMPONENT_STATE_FAILED:
      s = State::failed;
      self->failed_ = true;
      break;
    case NICE_COMPONENT_STATE_CONNECTING: s = State::checking; break;
    default: return;
  }
  if (self->cbs_.onState) self->cbs_.onState(s);
}

void IceTransport::onRecv(NiceAgent*, unsigned, unsigned, unsigned len, char* buf, void* p) {
  auto* self = static_cast<IceTransport*>(p);
  if (self->cbs_.onPacket) {
    // The span points into libnice's buffer and holds only during the call, so onPacket must copy
    // whatever it keeps.
    self->cbs_.onPacket(base::ByteSpan(reinterpret_cast<const std::uint8_t*>(buf), len));
  }
}

}  // namespace platform::webrtc::detail
