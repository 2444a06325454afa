#!/usr/bin/env bash
# Runs the CTest suite RUNS times (default 5) while a CPU hog keeps every
# processor busy, and prints each test that failed with how often it did:
# a test that waits a fixed time instead of for its event shows up here.
# Builds build-test first the way scripts/test.sh does. Each run's output is
# kept in build-test/stress/run-N.log. Exits non-zero when any run failed.
#
#     bash scripts/stress_tests.sh       # five runs
#     bash scripts/stress_tests.sh 10
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-5}"
case "$runs" in
  '' | *[!0-9]* | 0) echo "usage: $0 [RUNS]" >&2; exit 2 ;;
esac

bash scripts/setup.sh
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPAGELOOM_SANITIZE=ON -DPAGELOOM_TESTS=ON >/dev/null
cmake --build build-test
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

logs=build-test/stress
rm -rf "$logs"
mkdir -p "$logs"

cpus="$(nproc)"
stress-ng --cpu "$cpus" --quiet &
hog=$!
trap 'kill "$hog" 2>/dev/null || true; wait "$hog" 2>/dev/null || true' EXIT

declare -A failed=()   # CTest test -> runs it failed in
declare -A cases=()    # GoogleTest case -> runs it failed in
bad=0
start=$SECONDS
for ((i = 1; i <= runs; i++)); do
  log="$logs/run-$i.log"
  t0=$SECONDS
  if ctest --test-dir build-test --output-on-failure -j2 >"$log" 2>&1; then
    echo "run $i/$runs: passed ($((SECONDS - t0)) s)"
    continue
  fi
  bad=$((bad + 1))
  # "  12 - net_test (Failed)" below "The following tests FAILED:".
  mapfile -t tests < <(sed -n '/The following tests FAILED:/,$ s/^[[:space:]]*[0-9]\+ - \([^ ]\+\) (.*/\1/p' "$log" | sort -u)
  # "[  FAILED  ] Suite.Case (12 ms)" from the failed tests' output.
  mapfile -t names < <(sed -n 's/^\[  FAILED  \] \([A-Za-z0-9_/.]\+\)\( (\|, \|$\).*/\1/p' "$log" | sort -u)
  for t in "${tests[@]}"; do failed[$t]=$((${failed[$t]:-0} + 1)); done
  for n in "${names[@]}"; do cases[$n]=$((${cases[$n]:-0} + 1)); done
  echo "run $i/$runs: FAILED ${tests[*]:-(no test named; see $log)} ($((SECONDS - t0)) s)"
done

echo "$((runs - bad)) of $runs runs passed with $cpus processors busy, $((SECONDS - start)) s in all"
if ((bad > 0)); then
  echo "failing tests (runs failed of $runs):"
  for t in "${!failed[@]}"; do printf '  %-40s %d\n' "$t" "${failed[$t]}"; done | sort
  if ((${#cases[@]} > 0)); then
    echo "failing test cases:"
    for n in "${!cases[@]}"; do printf '  %-60s %d\n' "$n" "${cases[$n]}"; done | sort
  fi
  echo "logs: $logs/"
  exit 1
fi
