#!/usr/bin/env bash
# wendle end to end: bulk throughput through one of our volunteer proxies and through headless
# chromium, against the same session over plain TCP peers and against the raw data channel
# between two of our WebRTC stacks, all measured in this run; recovery time after the proxy in
# use dies; memory and threads of wendle-client with 10 SOCKS connections.
# Usage: bench/scripts/wendle.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?build dir}" && pwd)
b=$build/bin
MIB=${MIB:-32}
out=$("$b/wendle-bench" -bin "$b" -mib "$MIB")
echo "$out"
raw=$(unshare --net bash -c "ip link set lo up; '$b/webrtc-bench' -mib $MIB -name ours-ours -- '$b/webrtc-peer'" | tail -1)
echo "raw data channel: $raw"
field() { sed -n "s/.*$2=\([0-9.]*\).*/\1/p" <<<"$1" | head -1; }
proxy=$(field "$out" proxy_mbps)
browser=$(field "$out" browser_mbps)
up=$(field "$raw" up_mbps)
down=$(field "$raw" down_mbps)
rawmin=$(awk -v a="$up" -v b="$down" 'BEGIN { print (a < b ? a : b) }')
awk -v p="$proxy" -v br="$browser" -v r="$rawmin" 'BEGIN {
  if (r > 0) printf "ratio proxy/raw_datachannel %.2f\n", p / r;
  if (r > 0 && br != "") printf "ratio browser/raw_datachannel %.2f\n", br / r }'
