#!/usr/bin/env bash
# Runs the whole test suite several times in a row with twice as many jobs as cores, while one
# busy loop per core competes for the processor. A test that orders events by timing fails here.
#   scripts/stress-test.sh BUILD_DIR CORES [ROUNDS]
# STRESS_BUSY=0 leaves the busy loops out.
set -euo pipefail
build_dir=$1
cores=$2
rounds=${3:-5}

busy=()
stop_busy() {
  if [ "${#busy[@]}" -gt 0 ]; then
    kill "${busy[@]}" 2>/dev/null || true
    wait "${busy[@]}" 2>/dev/null || true
  fi
}
trap stop_busy EXIT

if [ "${STRESS_BUSY:-1}" != 0 ]; then
  for _ in $(seq "$cores"); do
    bash -c 'while :; do :; done' &
    busy+=("$!")
  done
  echo "stress-test: ${#busy[@]} busy loops beside the suite"
fi

for round in $(seq "$rounds"); do
  echo "stress-test: round $round of $rounds, $((cores * 2)) jobs"
  ctest --test-dir "$build_dir" -j "$((cores * 2))" --output-on-failure --no-tests=error
done
echo "stress-test: $rounds rounds passed"
