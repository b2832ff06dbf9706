/*
 * Serves a page that makes a browser act as a volunteer proxy, along with the endpoints that page
 * calls. The page polls /proxy for offers and posts replies to /answer, both of which are
 * forwarded to the broker, so the script talks only to its own origin. For each data channel it
 * opens a WebSocket on /ws, which the handler upgrades and passes to relayWebSocket. Client bytes
 * thus travel from data channel to WebSocket to a TCP connection to the bridge, and replies take
 * the same way back.
 */
#include "testbed/wendle/browser_proxy.hpp"

#include <cstring>
#include <openssl/sha.h>

#include "base/thread.hpp"
#include "platform/encoding/encoding.hpp"
#include "platform/httpclient/httpclient.hpp"
#include "platform/net/tcp.hpp"

namespace testbed::wendle {
namespace {

// In the script, several callbacks can end a session, so the done flag makes sure active is
// lowered once per client; otherwise the capacity check would drift. Messages that arrive before
// the WebSocket opens wait in early and are sent in order from onopen. The answer is posted only
// after gathering completes, because candidates travel inside the SDP and are not sent separately.
// serve isn't awaited, so polling goes on while clients are being served.
constexpr const char* kPage = R"PAGE(<!doctype html>
<html><head><meta charset="utf-8"><title>volunteer proxy</title></head><body>
<pre id="log"></pre>
<script>
const CAPACITY = %CAPACITY%;
let active = 0, served = 0;
const log = (m) => { document.getElementById('log').textContent += m + '\n'; };
const sleep = (ms) => new Promise(r => setTimeout(r, ms));

function gathered(pc) {
  if (pc.iceGatheringState === 'complete') return Promise.resolve();
  return new Promise(r => pc.addEventListener('icegatheringstatechange',
      () => { if (pc.iceGatheringState === 'complete') r(); }));
}

async function serve(id, offer) {
  active++;
  const pc = new RTCPeerConnection({iceServers: []});
  let done = false;
  const end = () => { if (done) return; done = true; active--; try { pc.close(); } catch (e) {} };
  pc.onconnectionstatechange = () => {
    if (['failed', 'closed'].includes(pc.connectionState)) end();
  };
  pc.ondatachannel = (ev) => {
    const dc = ev.channel;
    dc.binaryType = 'arraybuffer';
    const ws = new WebSocket('ws://' + location.host + '/ws');
    ws.binaryType = 'arraybuffer';
    const early = [];
    ws.onopen = () => { for (const m of early) ws.send(m); early.length = 0; };
    dc.onmessage = (m) => { if (ws.readyState === 1) ws.send(m.data); else early.push(m.data); };
    ws.onmessage = (m) => { if (dc.readyState === 'open') dc.send(m.data); };
    dc.onclose = () => { ws.close(); end(); };
    ws.onclose = () => { dc.close(); end(); };
    served++;
    log('serving client ' + served);
  };
  try {
    await pc.setRemoteDescription(offer);
    await pc.setLocalDescription(await pc.createAnswer());
    await gathered(pc);
    await fetch('/answer', {method: 'POST', body: JSON.stringify(
        {id: id, answer: JSON.stringify({type: 'answer', sdp: pc.localDescription.sdp})})});
  } catch (e) {
    log('answer failed: ' + e);
    end();
  }
}

async function main() {
  // Without a media permission the browser hides its host addresses behind mDNS names.
  try { (await navigator.mediaDevices.getUserMedia({video: true})).getTracks().forEach(t => t.stop()); }
  catch (e) { log('no media: ' + e); }
  log('polling');
  for (;;) {
    if (active >= CAPACITY) { await sleep(200); continue; }
    let r = null;
    try { r = await (await fetch('/proxy', {method: 'POST', body: '{}'})).json(); }
    catch (e) { await sleep(200); continue; }
    if (r.status !== 'client match') continue;
    serve(r.id, JSON.parse(r.offer));
  }
}
main();
</script></body></html>
)PAGE";

// Computes the Sec-WebSocket-Accept value of RFC 6455: SHA-1 over the key text and a fixed GUID,
// then base64. The key is used as received, not decoded; the 20-byte digest gives 28 characters.
std::string acceptKey(const std::string& key) {
  std::string s = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return platform::encoding::base64Encode(base::ByteSpan(d, sizeof d));
}

using ReadFn = std::function<long(std::uint8_t*, std::size_t)>;
using WriteFn = std::function<bool(const std::uint8_t*, std::size_t)>;

// Loops because rd may deliver fewer bytes than asked. On false, part of the buffer may already be
// filled.
bool readExact(const ReadFn& rd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    long k = rd(p, n);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

// Writes one complete, unmasked frame, as a server must. Lengths below 126 fit in the second byte;
// 300 is sent as 126, 1, 44; from 65536 on, 127 and eight big-endian bytes follow. Header and
// payload go out in one wr call, and callers hold the write mutex so frames can't interleave.
bool sendFrame(const WriteFn& wr, std::uint8_t opcode, const std::uint8_t* p, std::size_t n) {
  std::uint8_t h[10];
  std::size_t hl = 2;
  h[0] = static_cast<std::uint8_t>(0x80 | opcode);
  if (n < 126) {
    h[1] = static_cast<std::uint8_t>(n);
  } else if (n < 65536) {
    h[1] = 126;
    h[2] = static_cast<std::uint8_t>(n >> 8);
    h[3] = static_cast<std::uint8_t>(n);
    hl = 4;
  } else {
    h[1] = 127;
    for (int i = 0; i < 8; ++i) h[2 + i] = static_cast<std::uint8_t>(std::uint64_t(n) >> (56 - 8 * i));
    hl = 10;
  }
  std::string out(reinterpret_cast<char*>(h), hl);
  out.append(reinterpret_cast<const char*>(p), n);
  return wr(reinterpret_cast<const std::uint8_t*>(out.data()), out.size());
}

// Relays one WebSocket (RFC 6455, the server's side) to a TCP connection to the bridge.
void relayWebSocket(const ReadFn& rd, const WriteFn& wr, const std::string& bridge) {
  auto conn = platform::net::dial("tcp", bridge, base::deadlineIn(std::chrono::seconds(5)));
  if (!conn) return;
  auto tcp = *conn;
  std::mutex wmu;  // frames from both directions share the socket
  // This thread carries bridge data to the browser as binary frames and sends a close frame once
  // reading or writing fails. It uses the locals here by reference, so it must be joined before
  // they go away.
  auto up = base::spawn([&] {
    std::vector<std::uint8_t> buf(16384);
    for (;;) {
      auto n = tcp->read(buf);
      if (!n) break;
      std::lock_guard lk(wmu);
      if (!sendFrame(wr, 2, buf.data(), *n)) break;
    }
    std::lock_guard lk(wmu);
    (void)sendFrame(wr, 8, nullptr, 0);
  });
  std::vector<std::uint8_t> payload;
  for (;;) {
    std::uint8_t h[2];
    if (!readExact(rd, h, 2)) break;
    std::uint8_t opcode = h[0] & 0x0F;
    std::uint64_t len = h[1] & 0x7F;
    // 126 announces a 16-bit length and 127 a 64-bit one, high byte first: bytes 1 and 44 give 1 *
    // 256 + 44 = 300.
    if (len == 126 || len == 127) {
      std::uint8_t ext[8];
      std::size_t el = len == 126 ? 2 : 8;
      if (!readExact(rd, ext, el)) break;
      len = 0;
      for (std::size_t i = 0; i < el; ++i) len = len << 8 | ext[i];
    }
    // The 16 MiB limit is tested before the resize, so a declared length alone can't force a huge
    // allocation.
    if (len > (16u << 20)) break;
    // The mask stays zero for an unmasked frame, and the XOR below then changes nothing.
    std::uint8_t mask[4] = {0, 0, 0, 0};
    if ((h[1] & 0x80) && !readExact(rd, mask, 4)) break;
    payload.resize(len);
    if (len && !readExact(rd, payload.data(), len)) break;
    for (std::size_t i = 0; i < len; ++i) payload[i] ^= mask[i & 3];
    if (opcode == 8) break;
    // A ping is answered with a pong carrying the same payload, and none of it reaches the bridge.
    if (opcode == 9) {
      std::lock_guard lk(wmu);
      (void)sendFrame(wr, 10, payload.data(), payload.size());
      continue;
    }
    // Continuation, text and binary payloads are written alike, since the TCP side is a plain byte
    // stream without message boundaries. Other opcodes, such as pong, are dropped.
    if (opcode == 0 || opcode == 1 || opcode == 2) {
      if (!tcp->write(payload)) break;
    }
  }
  (void)tcp->close();
  // The close has to come first: it is what ends a read still pending in the other thread, and the
  // join would otherwise wait for the bridge.
  if (up) up->join();
}

}  // namespace

std::string browserProxyPage(int capacity) {
  std::string page = kPage;
  // The placeholder is 10 characters long and must be present in the page, since replace throws
  // when given npos.
  page.replace(page.find("%CAPACITY%"), 10, std::to_string(capacity));
  return page;
}

HttpHandler browserProxyHandler(std::string broker, std::string bridge, int capacity) {
  // Capturing by value lets the handler outlive the arguments of this function.
  return [=](const HttpRequest& req) -> HttpResponse {
    std::string path = req.target.substr(0, req.target.find('?'));
    if (req.method == "GET" && path == "/") {
      return {.headers = {{"Content-Type", "text/html; charset=utf-8"}},
              .body = browserProxyPage(capacity)};
    }
    if (req.method == "POST" && (path == "/proxy" || path == "/answer")) {
      // broker is a base URL without a trailing slash, because path begins with one. Any query
      // string has been cut off by now.
      auto r = platform::httpclient::Client::shared().roundTrip(
          {.method = "POST", .url = broker + path, .body = req.body, .bodyLimit = 1 << 20});
      if (!r) return {.status = 502, .body = r.error().text()};
      return {.status = r->status, .headers = {{"Content-Type", "application/json"}},
              .body = std::move(r->body)};
    }
    if (req.method == "GET" && path == "/ws") {
      auto key = req.header("Sec-WebSocket-Key");
      if (!key) return {.status = 400};
      return {.status = 101,
              .reason = "Switching Protocols",
              .headers = {{"Upgrade", "websocket"},
                          {"Connection", "Upgrade"},
                          {"Sec-WebSocket-Accept", acceptKey(*key)}},
              .takeover = [bridge](ReadFn rd, WriteFn wr) { relayWebSocket(rd, wr, bridge); }};
    }
    return {.status = 404};
  };
}

}  // namespace testbed::wendle
