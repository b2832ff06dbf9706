#!/usr/bin/env bash
# WebRTC data channels on loopback, in a private network namespace: bulk throughput each way
# (16 KiB messages), message rate (64-byte messages) and time to an open channel, between
# two of ours, between the two npm stacks (the independent yardstick), and between ours and
# each of them; then the resident memory of an idle open connection.
# Usage: bench/scripts/webrtc.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?build dir}" && pwd)
top=$(cd "$(dirname "$0")/../.." && pwd)
"$top/tests/e2e/webrtc/npm-setup.sh" "$build/npm"
export NODE_PATH=$build/npm/node_modules MIB=${MIB:-64}
exec unshare --net bash -s "$build" "$top" <<'INNER'
set -euo pipefail
build=$1 top=$2
ip link set lo up
peers=$top/tests/e2e/webrtc/peers
bench=$build/bin/webrtc-bench
run() { echo "$1" >&2; shift; "$@" | tee /dev/stderr | tail -1; }
pair=$(run "independent pair: node-datachannel offers, wrtc answers" \
  env IMPL=ndc NAME=ndc-wrtc node "$top/bench/webrtc/offer.js" env IMPL=wrtc node "$peers/peer.js")
ours=$(run "ours to ours" "$bench" -mib "$MIB" -name ours-ours -- "$build/bin/webrtc-peer")
wrtc=$(run "ours to wrtc" env IMPL=wrtc "$bench" -mib "$MIB" -name ours-wrtc -- "$(command -v node)" "$peers/peer.js")
ndc=$(run "ours to node-datachannel" env IMPL=ndc "$bench" -mib "$MIB" -name ours-ndc -- "$(command -v node)" "$peers/peer.js")
field() { sed -n "s/.*$2=\([0-9.]*\).*/\1/p" <<<"$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
for k in up_mbps down_mbps msgs_per_s; do
  echo "ratio $k: ours-ours/ndc-wrtc $(ratio "$(field "$ours" $k)" "$(field "$pair" $k)")" \
    "ours-wrtc/ndc-wrtc $(ratio "$(field "$wrtc" $k)" "$(field "$pair" $k)")" \
    "ours-ndc/ndc-wrtc $(ratio "$(field "$ndc" $k)" "$(field "$pair" $k)")"
done
echo "open: ours-ours $(field "$ours" open_s) s, ndc-wrtc $(field "$pair" open_s) s"
"$bench" -idle 20
INNER
