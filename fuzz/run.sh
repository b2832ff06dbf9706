#!/usr/bin/env bash
# ./x fuzz [NAME] [SECONDS]: builds the fuzz targets in build-fuzz and runs each (or NAME)
# for SECONDS (default 60) over its seeds in fuzz/corpus/NAME; ./x test runs all of them
# for 20 s each. Targets run side by side, FUZZ_JOBS at a time (default: the number of cores). New inputs collect in
# build-fuzz/corpus/NAME, findings in build-fuzz/artifacts/NAME, logs in build-fuzz/logs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=$top/build-fuzz
name=
seconds=60
if [[ $# -ge 1 && $1 =~ ^[0-9]+$ ]]; then
  seconds=$1
elif [[ $# -ge 1 ]]; then
  name=$1
  seconds=${2:-60}
fi
jobs=${FUZZ_JOBS:-$(nproc)}

# Randomness in this tree is a fixed stream that each input starts again (csrand, and
# fuzz/common/replay.cpp for libsodium), so that a finding replays from its artifact.
replay=-DFUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION

# clang-19 links the real libFuzzer engine; where it is missing (or cannot compile
# libstdc++'s <expected>), g++ builds the targets against the coverage shim instead.
cxx=clang++-19
if command -v "$cxx" >/dev/null && echo '#include <expected>
std::expected<int, int> e;' | "$cxx" -std=c++2b -x c++ - -fsyntax-only 2>/dev/null; then
  link=()
  command -v ld.lld-19 >/dev/null && link=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld)
  compilers=(-DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER="$cxx" "${link[@]}"
             "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link $replay" "-DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link $replay")
else
  echo "fuzz: clang-19 not usable, building with g++ and the coverage shim" >&2
  # Coverage goes in the build type's flags: CMake's compiler checks link without our
  # callback and use only the plain flags.
  cov="-O2 -g -fsanitize-coverage=trace-pc,trace-cmp"
  compilers=(-DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DFUZZ=ON
             "-DCMAKE_CXX_FLAGS=$replay" "-DCMAKE_C_FLAGS=$replay"
             -DCMAKE_BUILD_TYPE=RelWithDebInfo
             "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$cov" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$cov")
fi

# A tree configured for another compiler cannot switch in place: start it afresh.
want_cxx=
for a in "${compilers[@]}"; do [[ $a == -DCMAKE_CXX_COMPILER=* ]] && want_cxx=${a#*=}; done
if [[ -f $out/CMakeCache.txt ]] &&
   ! grep -q "^CMAKE_CXX_COMPILER:[A-Z]*=.*/\?$want_cxx\$" "$out/CMakeCache.txt"; then
  rm -rf "$out/CMakeCache.txt" "$out/CMakeFiles"
fi
cmake -S "$top" -B "$out" -G Ninja -DSANITIZE=address,undefined "${compilers[@]}" >/dev/null
if [[ -n $name ]]; then
  cmake --build "$out" -j "$(nproc)" --target "fuzz_$name"
else
  cmake --build "$out" -j "$(nproc)" --target fuzz_targets
fi

if [[ -n $name ]]; then
  names=("$name")
else
  names=()
  for bin in "$out"/bin/fuzz_*; do names+=("${bin##*/fuzz_}"); done
fi

mkdir -p "$out/logs"
sanitizers=(ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)
engine=(-timeout=10 -rss_limit_mb=4096)
extra_of() {  # name: the target's own engine flags
  local extra=(-close_fd_mask=1)
  # Status lines on stdout are noise; stderr carries the invariant messages, except for
  # targets whose options file says otherwise (a parser that prints its usage text).
  [[ -f $top/fuzz/options/$1 ]] && read -ra extra <"$top/fuzz/options/$1"
  echo "${extra[@]}"
}
run_one() {  # name
  local n=$1
  local seeds=$top/fuzz/corpus/$n work=$out/corpus/$n art=$out/artifacts/$n/
  mkdir -p "$work" "$art" "$seeds"
  local dict=() extra
  read -ra extra <<<"$(extra_of "$n")"
  [[ -f $top/fuzz/dict/$n.dict ]] && dict=(-dict="$top/fuzz/dict/$n.dict")
  env "${sanitizers[@]}" timeout -k 10 $((seconds + 120)) "$out/bin/fuzz_$n" \
    -max_total_time="$seconds" "${engine[@]}" "${extra[@]}" \
    -artifact_prefix="$art" -print_final_stats=1 "${dict[@]}" "$work" "$seeds" \
    >"$out/logs/$n.log" 2>&1
}

declare -A pid_of
failed=()
running=0
for n in "${names[@]}"; do
  if (( running >= jobs )); then
    wait -n || true
    running=$((running - 1))
  fi
  run_one "$n" &
  pid_of[$n]=$!
  running=$((running + 1))
done
for n in "${names[@]}"; do
  if ! wait "${pid_of[$n]}"; then failed+=("$n"); fi
done

printf '%-22s %10s %10s %8s  %s\n' target runs exec/s corpus result
for n in "${names[@]}"; do
  log=$out/logs/$n.log
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  units=$(find "$out/corpus/$n" "$top/fuzz/corpus/$n" -type f | wc -l)
  result=ok
  [[ " ${failed[*]} " == *" $n "* ]] && result="FAILED: see $log and $out/artifacts/$n"
  printf '%-22s %10s %10s %8s  %s\n' "$n" "${runs:--}" "${rate:--}" "$units" "$result"
done
for n in "${failed[@]}"; do
  echo "---- $n: the end of $out/logs/$n.log" >&2
  grep -v -E '^#[0-9]+' "$out/logs/$n.log" | tail -40 >&2
  # The input the engine saved, and how to run the target on it alone.
  artifact=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$out/logs/$n.log" | tail -1)
  if [[ -n $artifact && -f $artifact ]]; then
    echo "---- $n: artifact $artifact" >&2
    echo "base64: $(base64 -w0 "$artifact")" >&2
    echo "replay: cd $top && ${sanitizers[*]} $out/bin/fuzz_$n ${engine[*]} $(extra_of "$n") $artifact" >&2
  else
    echo "---- $n: the engine saved no input (killed, or it failed outside an input)" >&2
  fi
done
(( ${#failed[@]} == 0 ))
