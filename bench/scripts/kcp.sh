#!/usr/bin/env bash
# KCP + multiplexer between two processes, ours against an independent pair built from
# Debian's Go packages with the same settings (bench/kcp/peer), interleaved in one run,
# medians of RUNS: loopback (speed, and CPU of both ends per GiB), 2% and 5% loss each way
# with 20 ms each way through testbed's lossy relay (1 and 4 streams, ours <-> ours against
# peer <-> peer, and our client against the peer's server against the peer's client), and a
# far end with the system's default socket buffers (4 streams).
# Usage: bench/scripts/kcp.sh BUILD_DIR    (RUNS, LOOP_MIB and LOSSY_MIB override the sizes;
# CASES, a subset of "loop loss thin", picks the cases)
set -euo pipefail
build=$(cd "${1:?build dir}" && pwd)
b=$build/bin
here=$(cd "$(dirname "$0")/.." && pwd)
RUNS=${RUNS:-5}
LOOP_MIB=${LOOP_MIB:-64}
LOSSY_MIB=${LOSSY_MIB:-16}
CASES=${CASES:-loop loss thin}
want() { [[ " $CASES " == *" $1 "* ]]; }
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The peer builds offline from the packages' sources: the Go KCP package's directory and,
# beside it, its author's multiplexer, linked in under neutral import paths.
gocode=/usr/share/gocode
kcpdir=$(find "$gocode/src/github.com" -mindepth 2 -maxdepth 2 -type d -name kcp-go | head -n 1)
muxdir=
[[ -n "$kcpdir" ]] && muxdir=$(find "$(dirname "$kcpdir")" -mindepth 1 -maxdepth 1 -type d -name '?mux' | head -n 1)
if [[ -z "$kcpdir" || -z "$muxdir" ]]; then
  echo "kcp bench: the Go KCP and multiplexer sources are not under $gocode (scripts/install-deps.sh)" >&2
  exit 1
fi
gopath=$build/go-peer
mkdir -p "$gopath/src/peerdeps"
ln -sfn "$kcpdir" "$gopath/src/peerdeps/kcp"
ln -sfn "$muxdir" "$gopath/src/peerdeps/mux"
peer=$build/bin/kcp-peer
GOPATH=$gopath:$gocode GO111MODULE=off GOFLAGS= GOCACHE=$build/go-cache \
  go build -o "$peer" "$here/kcp/peer/main.go"

# start NAME CMD... : runs a server in the background, sets $addr from its LISTEN line.
start() {
  local name=$1; shift
  "$@" >"$work/$name.out" 2>"$work/$name.err" &
  pids+=($!)
  eval "${name}_pid=$!"
  for _ in $(seq 100); do
    addr=$(awk '/^LISTEN/ {print $2; exit}' "$work/$name.out")
    [[ -n "$addr" ]] && break
    sleep 0.05
  done
  [[ -n "$addr" ]] || { echo "kcp bench: $name did not start" >&2; cat "$work/$name.err" >&2; exit 1; }
  eval "${name}_addr=$addr"
}
cpu_of() {  # CPU seconds of a running process
  awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$1/stat"
}

start ours_srv "$b/kcp-echo-server" 127.0.0.1:0
start peer_srv "$peer" server 127.0.0.1:0
start peer_thin "$peer" server 127.0.0.1:0 -default-buffers
for loss in 2 5; do
  p=$(awk -v l=$loss 'BEGIN { print l / 100 }')
  start "ours_l$loss" "$b/lossy-udp-relay" "$ours_srv_addr" -loss-up "$p" -loss-down "$p" -delay-ms 20 -seed $loss
  start "peer_l$loss" "$b/lossy-udp-relay" "$peer_srv_addr" -loss-up "$p" -loss-down "$p" -delay-ms 20 -seed $loss
done

# run KEY CLIENT ADDR SERVER_PID MIB STREAMS: one transfer; appends "MB/s CPU-s" to $work/KEY.
run() {
  local key=$1 client=$2 to=$3 spid=$4 mib=$5 streams=$6 out before after
  kill -0 "$spid" 2>/dev/null || { echo "kcp bench: the server for $key has died" >&2; exit 1; }
  before=$(cpu_of "$spid")
  if [[ $client == ours ]]; then
    out=$(timeout 300 "$b/kcp-echo-client" "$to" $((mib << 20)) "$streams" 2>&1) || { echo "kcp bench: $key: $out" >&2; return 0; }
  else
    out=$(timeout 300 "$peer" client "$to" $((mib << 20)) "$streams" 2>&1) || { echo "kcp bench: $key: $out" >&2; return 0; }
  fi
  after=$(cpu_of "$spid")
  sed -n 's/.* \([0-9.]*\) MB\/s, cpu \([0-9.]*\) s.*/\1 \2/p' <<<"$out" |
    awk -v b="$before" -v a="$after" '{print $1, $2 + a - b}' >>"$work/$key"
}
median() {  # column of $work/KEY
  [[ -s "$work/$1" ]] || { echo 0; return; }
  awk -v c="$2" '{print $c}' "$work/$1" | sort -g | awk '{v[NR] = $1} END { print v[int((NR + 1) / 2)] }'
}

for i in $(seq "$RUNS"); do
  for s in 1 4; do
    if want loop; then
      run "loop_oo_$s" ours "$ours_srv_addr" "$ours_srv_pid" "$LOOP_MIB" $s
      run "loop_pp_$s" peer "$peer_srv_addr" "$peer_srv_pid" "$LOOP_MIB" $s
    fi
    want loss || continue
    for loss in 2 5; do
      eval "oa=\$ours_l${loss}_addr pa=\$peer_l${loss}_addr"
      run "l${loss}_oo_$s" ours "$oa" "$ours_srv_pid" "$LOSSY_MIB" $s
      run "l${loss}_pp_$s" peer "$pa" "$peer_srv_pid" "$LOSSY_MIB" $s
      run "l${loss}_op_$s" ours "$pa" "$peer_srv_pid" "$LOSSY_MIB" $s
    done
  done
  if want thin; then
    run thin_o ours "$peer_thin_addr" "$peer_thin_pid" "$LOOP_MIB" 4
    run thin_p peer "$peer_thin_addr" "$peer_thin_pid" "$LOOP_MIB" 4
  fi
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2fx", a / b; else print "-" }'; }
row() {  # label ours-key peer-key goal
  local o p
  o=$(median "$2" 1); p=$(median "$3" 1)
  printf "%-44s %9s %9s %7s   %s\n" "$1" "$o" "$p" "$(ratio "$o" "$p")" "$4"
}
echo "medians of $RUNS, MB/s of echoed bytes (each byte goes both ways)"
printf "%-44s %9s %9s %7s   %s\n" case ours peer ratio goal
want loop && for s in 1 4; do
  row "loopback, $s stream(s), ours<->ours vs peer<->peer" "loop_oo_$s" "loop_pp_$s" ">= 1.15x"
done
want loss && for loss in 2 5; do
  for s in 1 4; do
    row "$loss% loss +20 ms each way, $s stream(s)" "l${loss}_oo_$s" "l${loss}_pp_$s" ">= 1.0x"
    row "  our client vs the peer's, its server" "l${loss}_op_$s" "l${loss}_pp_$s" ">= 0.9x"
  done
done
want thin && row "default-buffer far end, 4 streams, client" thin_o thin_p ">= 0.8x"
# CPU of both ends per GiB echoed, loopback, one stream.
want loop || exit 0
for k in loop_oo_1 loop_pp_1; do
  eval "${k}_cpu=$(awk -v m="$LOOP_MIB" '{print $2 / (m / 1024)}' "$work/$k" 2>/dev/null | sort -g | awk '{v[NR] = $1} END { print v[int((NR + 1) / 2)] + 0 }')"
done
printf "%-44s %9s %9s %7s   %s\n" "loopback CPU-s per GiB (both ends), 1 stream" "$loop_oo_1_cpu" "$loop_pp_1_cpu" \
  "$(ratio "$loop_oo_1_cpu" "$loop_pp_1_cpu")" "<= 0.7x"
