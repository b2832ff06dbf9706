#!/usr/bin/env bash
# Runs every benchmark: the Google Benchmark programs build/bin/bench_* and the end-to-end
# scripts bench/scripts/*.sh (each gets the build directory). Each prints its own ratios
# against a peer measured in the same run.
set -uo pipefail
build=${1:?build dir}
shift || true
filter=${1:-}
here=$(cd "$(dirname "$0")" && pwd)
status=0
for b in "$build"/bin/bench_*; do
  [[ -x "$b" ]] || continue
  [[ -n "$filter" && "$(basename "$b")" != *"$filter"* ]] && continue
  echo "== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true || status=1
done
for s in "$here"/scripts/*.sh; do
  [[ -f "$s" ]] || continue
  [[ -n "$filter" && "$(basename "$s")" != *"$filter"* ]] && continue
  echo "== $(basename "$s")"
  bash "$s" "$build" || status=1
done
exit $status
