#!/usr/bin/env bash
# The Makefile's default job counts: the builds of `make run` and `make test` run one compiler per
# core but no more than one per 2 GiB of available memory (at least one), the tests one job per
# core. Each row: cores, MemAvailable in kB, expected build jobs. The memory comes from a
# meminfo file of the row's own, the commands from `make -n` (nothing is built).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

rows=(
  "15 12582912 6"   # 15 cores, 12 GiB: memory decides
  "15 1048576 1"    # less than 2 GiB: still one job
  "4 67108864 4"    # plenty of memory: one job per core
  "15 0 1"
)
failures=0
for row in "${rows[@]}"; do
  read -r cores mem_kb expected <<<"$row"
  printf 'MemTotal:       %s kB\nMemFree:        %s kB\nMemAvailable:   %s kB\n' \
    "$mem_kb" "$mem_kb" "$mem_kb" >"$work/meminfo"
  for target in run test; do
    out="$(env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL -u MAKEOVERRIDES make -n -C "$root" --no-print-directory "$target" CORES="$cores" MEMINFO="$work/meminfo" 2>&1)"
    build="$(grep -E '^cmake --build --preset ci ' <<<"$out" | head -1)"
    if [[ "$build" != *" -j $expected" ]]; then
      echo "FAIL: make $target with $cores cores and $mem_kb kB available: '$build', expected -j $expected"
      failures=$((failures + 1))
    fi
    if [[ "$target" == test ]]; then
      tests="$(grep -E '^ctest --preset ci ' <<<"$out" | head -1)"
      if [[ "$tests" != *" -j $cores "* ]]; then
        echo "FAIL: make test with $cores cores runs its tests as '$tests', expected -j $cores"
        failures=$((failures + 1))
      fi
    fi
  done
done
# A file without the line (an old kernel's) gives two jobs at most.
printf 'MemTotal:       1000 kB\n' >"$work/meminfo"
out="$(env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL -u MAKEOVERRIDES make -n -C "$root" --no-print-directory run CORES=15 MEMINFO="$work/meminfo" 2>&1)"
if ! grep -qE '^cmake --build --preset ci --target ostrel -j 2$' <<<"$out"; then
  echo "FAIL: without MemAvailable: $(grep -E '^cmake --build' <<<"$out")"
  failures=$((failures + 1))
fi
if ((failures > 0)); then exit 1; fi
echo "all rows passed"
