#!/usr/bin/env bash
# wendle-client's resident memory over a long churn (4 connections at a time, one proxy killed
# every 20 s): the end of the run against its first minute, and the idle figure after. With gdb
# on the machine, the idle client's allocator also tells bytes in use (a leak) from bytes held.
# Usage: bench/scripts/wendle_soak.sh BUILD_DIR   (SOAK_MINUTES, default 10)
set -euo pipefail
build=$(cd "${1:?build dir}" && pwd)
b=$build/bin
probe=()
[[ -x /usr/bin/gdb ]] && probe=(-probe)
"$b/wendle-soak" -bin "$b" -minutes "${SOAK_MINUTES:-10}" "${probe[@]}"
