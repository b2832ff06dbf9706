# An independent WebRTC peer on aiortc: ROLE=answer | offer, the same signalling and
# channel behaviour as peer.js (see channel.js).
import asyncio, hashlib, json, os, sys
from aiortc import RTCPeerConnection, RTCSessionDescription, RTCConfiguration

ROLE = os.environ.get("ROLE", "answer")

def log(m):
    sys.stderr.write(f"[aiortc {ROLE}] {m}\n"); sys.stderr.flush()

def pattern(n, tag):
    b = bytearray((i * 7 + n) & 255 for i in range(n))
    if n: b[0] = tag
    return bytes(b)

def serve(dc):
    state = {"hash": hashlib.sha256(), "bulk": 0}
    def opened():
        log("open " + dc.label)
        for n in (1, 1200, 65536): dc.send(pattern(n, 0x4E))
    if dc.readyState == "open": opened()
    else: dc.on("open", opened)
    dc.on("close", lambda: log("close"))
    async def send_bulk(left):
        chunk = pattern(16384, 0x42)
        while left > 0:
            while dc.bufferedAmount > (4 << 20): await asyncio.sleep(0.002)
            dc.send(chunk); left -= len(chunk)
        dc.send("Z")
    @dc.on("message")
    def on_message(m):
        b = m.encode() if isinstance(m, str) else m
        t = b[0]
        if t == 0x45: dc.send(b)
        elif t == 0x42: state["bulk"] += len(b); state["hash"].update(b)
        elif t == 0x5A:
            dc.send("R%d %s" % (state["bulk"], state["hash"].hexdigest()))
            state["bulk"] = 0; state["hash"] = hashlib.sha256()
        elif t == 0x43: dc.close()
        elif t == 0x53: asyncio.ensure_future(send_bulk(int(b[1:].decode())))

async def readline():
    return await asyncio.get_event_loop().run_in_executor(None, sys.stdin.readline)

def emit(desc):
    sys.stdout.write(json.dumps({"type": desc.type, "sdp": desc.sdp}) + "\n"); sys.stdout.flush()

async def main():
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    if ROLE == "offer":
        serve(pc.createDataChannel("t"))
        await pc.setLocalDescription(await pc.createOffer())
        emit(pc.localDescription)
        a = json.loads(await readline())
        await pc.setRemoteDescription(RTCSessionDescription(a["sdp"], a["type"]))
    else:
        pc.on("datachannel", serve)
        o = json.loads(await readline())
        await pc.setRemoteDescription(RTCSessionDescription(o["sdp"], o["type"]))
        await pc.setLocalDescription(await pc.createAnswer())
        emit(pc.localDescription)
    # Until our side closes stdin.
    while await readline():
        pass
    await pc.close()

asyncio.run(main())
