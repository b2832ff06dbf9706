#!/usr/bin/env bash
# Captures a real WebRTC offer from python3-aiortc into offer_aiortc.sdp. Run once, as root;
# the result is committed. The offer is made inside a network namespace of its own whose
# only link (a veth pair) carries private, shared, unique-local and documentation addresses, so that it
# holds host candidates of every kind the address stripping must tell apart.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
ns=wendle-offer-$$
ip netns add "$ns"
trap 'ip netns del "$ns"' EXIT
ip netns exec "$ns" ip link set lo up
ip netns exec "$ns" ip link add d0 type veth peer name d1
ip netns exec "$ns" ip link set d1 up
ip netns exec "$ns" ip link set d0 up
for a in 192.168.1.5/24 10.20.30.40/8 100.64.7.8/10 198.51.100.7/24; do
  ip netns exec "$ns" ip addr add "$a" dev d0
done
ip netns exec "$ns" ip -6 addr add fd00:1:2::5/64 dev d0 nodad
ip netns exec "$ns" ip -6 addr add 2001:db8::7/64 dev d0 nodad
ip netns exec "$ns" /usr/bin/python3 - >"$here/offer_aiortc.sdp" <<'PY'
import asyncio, sys
from aiortc import RTCPeerConnection, RTCConfiguration

async def main():
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    pc.createDataChannel("wendle")
    await pc.setLocalDescription(await pc.createOffer())
    sys.stdout.buffer.write(pc.localDescription.sdp.encode())
    await pc.close()

asyncio.run(main())
PY
