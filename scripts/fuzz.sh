#!/usr/bin/env bash
# Short runs of the fuzz targets, side by side: each starts from its seeds in a fresh corpus and
# writes to its own log, which is shown once every run has ended. Any run that fails fails this.
#   scripts/fuzz.sh FUZZ_BUILD_DIR
set -euo pipefail
build_dir=$1

# name  binary (under the build directory)  seeds (under the source tree)
targets=(
  "json desktop/foundation/ostrel-json/fuzz_json_text desktop/foundation/ostrel-json/fuzz/seeds"
  "cursor desktop/media/cursor/ostrel-cursor-format/fuzz_cursor_file desktop/media/cursor/ostrel-cursor-format/fuzz/seeds"
  "metadata desktop/media/ostrel-sample-metadata-codec/fuzz_metadata_codec desktop/media/ostrel-sample-metadata-codec/fuzz/seeds"
  "decoder desktop/media/ostrel-decode/fuzz_decoder desktop/media/ostrel-decode/fuzz/seeds"
)

pids=()
names=()
for t in "${targets[@]}"; do
  read -r name binary seeds <<<"$t"
  corpus=$build_dir/corpus-$name
  rm -rf "$corpus" && mkdir -p "$corpus"
  cp "$seeds"/* "$corpus"/
  "./$build_dir/$binary" -runs=200000 -max_total_time=60 -max_len=4096 -rss_limit_mb=1024 \
    -print_final_stats=1 "$corpus" >"$build_dir/fuzz-$name.log" 2>&1 &
  pids+=("$!")
  names+=("$name")
done

failed=0
for i in "${!pids[@]}"; do
  status=0
  wait "${pids[$i]}" || status=$?
  echo "== fuzz ${names[$i]} (exit $status)"
  # The run's summary, or all of it when it failed.
  if [ "$status" -eq 0 ]; then
    grep -E '^(Done|stat::)' "$build_dir/fuzz-${names[$i]}.log" || true
  else
    cat "$build_dir/fuzz-${names[$i]}.log"
    failed=1
  fi
done
exit "$failed"
