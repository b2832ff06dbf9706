#!/usr/bin/env bash
# zarn2 and zarn3 bridges holding many connections: relayed and idle, then half-finished
# handshakes, with the bridge's threads, mappings and memory per connection. Usage:
# bench/scripts/legacy.sh BUILD_DIR (throughput and UniformDH run as build/bin/bench_legacy).
set -euo pipefail
build=${1:?build dir}
# The bench holds two descriptors per connection and the bridge as many; 20,000 fit here.
"$build/bin/bench_legacy" --conns 4000
