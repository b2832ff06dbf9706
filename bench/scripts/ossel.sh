#!/usr/bin/env bash
# ossel_lite end to end: bulk throughput over h2 and HTTP/1.1 through the CDN stand-in beside
# the pass-through relay, and small-message latency at poll interval 0 and after back-off.
# Usage: bench/scripts/ossel.sh BUILD_DIR
set -euo pipefail
build=${1:?build dir}
"$build/bin/ossel-bench" -bin "$build/bin" -mib 64 -rounds 3 -idle 20
