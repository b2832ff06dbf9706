#!/usr/bin/env bash
# zarn4 end to end: throughput against the pass-through relay and shadowsocks-libev, bridge
# handshakes per second beside the handshake computation alone, memory per connection and
# an idle bridge. Usage: bench/scripts/zarn4.sh BUILD_DIR
set -euo pipefail
build=${1:?build dir}
b=$build/bin
"$b/zarn4-bench" -bin "$b" -mode throughput -mib 512 -runs 5 -streams 1,4,16
# A loaded machine must not make the many-stream case collapse. The two cores are the first
# two this script may run on, so that a run confined to some cores stays on them.
two=$(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0))[:2])))')
echo "16 streams with every process pinned to 2 cores ($two):"
taskset -c "$two" "$b/zarn4-bench" -bin "$b" -mode throughput -mib 512 -runs 5 -streams 16 -loaded
# The bridge's CPU per handshake under load, beside the handshake computation alone (its CPU
# time on one core, session key pair included).
computation_us=$("$b/bench_zarn4_wire" --benchmark_filter='BM_ServerHandshake/' --benchmark_format=csv 2>/dev/null |
  awk -F, '/BM_ServerHandshake/ {printf "%.1f", $4 / 1000}')
"$b/bench_zarn4_wire" --benchmark_filter='BM_ServerHandshake|BM_SessionKeypair' 2>/dev/null | grep BM_ || true
"$b/zarn4-bench" -bin "$b" -mode handshakes -clients 16 -seconds 5 -computation-us "${computation_us:-0}"
# The rate the bridge reaches when it, not its clients, is the limit: on the last four cores
# this script may use, the clients in four processes on the others.
four=$(python3 -c 'import os; c = sorted(os.sched_getaffinity(0)); print(",".join(map(str, c[-4:])) if len(c) >= 8 else "")')
if [[ -n $four ]]; then
  "$b/zarn4-bench" -bin "$b" -mode handshakes -clients 32 -client-procs 4 -bridge-cpus "$four" -seconds 5 \
    -computation-us "${computation_us:-0}"
fi
# Open files are capped at 20,000 per process here and a bridge holds two descriptors per
# relayed connection, so 8,000 is what fits (not 10,000).
"$b/zarn4-bench" -bin "$b" -mode conns -n 8000 -seconds 0
"$b/zarn4-bench" -bin "$b" -mode conns -n 1000 -seconds 10
# The client program: its threads for 1,000 carried connections, beside a client whose
# transport still takes a thread per connection.
"$b/zarn4-bench" -bin "$b" -mode client-conns -n 1000
