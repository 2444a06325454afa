#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UndefinedBehavior-
# Sanitizer, in build-fuzz/) and runs each for SECONDS (default 20) on a copy
# of its seed corpus in fuzz/corpus/NAME; the committed corpus never grows.
# Fails when a target crashes, leaks, breaks one of its properties or hangs
# on an input for over 10 s; the input is kept in build-fuzz/findings/NAME.
#   bash scripts/fuzz.sh                 every target, 20 s each
#   bash scripts/fuzz.sh 3600            the long run: an hour per target
#   bash scripts/fuzz.sh 60 http config  some targets only
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
[ $# -gt 0 ] && shift
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for d in fuzz/corpus/*/; do
    name=$(basename "$d")
    grep -q "^pageloom_fuzzer(${name} " fuzz/CMakeLists.txt && targets+=("$name")
  done
fi

export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPAGELOOM_FUZZ=ON \
  -DPAGELOOM_TESTS=OFF "${launcher[@]}" >/dev/null
nice -n 10 ninja -C build-fuzz -j2 "${targets[@]/#/fuzz_}" >/dev/null

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=()
for name in "${targets[@]}"; do
  work=build-fuzz/runs/$name
  findings=build-fuzz/findings/$name
  rm -rf "$work"
  mkdir -p "$work/corpus" "$findings"
  cp fuzz/corpus/"$name"/* "$work/corpus/"
  log=$work/fuzz.log
  status=0
  build-fuzz/fuzz/fuzz_"$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$work/corpus" >"$log" 2>&1 || status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  if [ "$status" -ne 0 ]; then
    echo "fuzz $name: FAILED (exit $status); input in $findings/, log $log"
    grep -E "PROPERTY VIOLATED|ERROR: |SUMMARY: |runtime error|ALARM|timeout" "$log" | head -5 | sed 's/^/  /'
    failed+=("$name")
  else
    echo "fuzz $name: ok, ${execs:-?} inputs in ${seconds} s (${rate:-?}/s)"
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: ${#failed[@]} failed: ${failed[*]}"
  exit 1
fi
