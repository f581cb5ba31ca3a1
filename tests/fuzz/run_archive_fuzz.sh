#!/bin/sh
# Builds the archive fuzz targets with clang (libFuzzer, ASan, UBSan) and runs
# each for SECONDS (default 60) on a copy of its seed corpus.
#   tests/fuzz/run_archive_fuzz.sh [SECONDS] [BUILD_DIR]
set -eu
seconds=${1:-60}
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${2:-/tmp/build-archive-fuzz}
CC=clang CXX=clang++ cmake -S "$repo" -B "$build" -DZQ_FUZZ=ON -DZQ_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j8 --target archive_fuzz_read_header archive_fuzz_parse_index archive_fuzz_archive_open >/dev/null
# The targets run side by side; each reports when all have finished.
for name in read_header parse_index archive_open; do
  exe=$(find "$build" -name "archive_fuzz_$name" -type f -perm -u+x | head -n1)
  work="$build/archive_fuzz_work/$name"
  rm -rf "$work" && mkdir -p "$work/corpus" "$work/artifacts"
  cp "$repo/tests/fuzz/corpus/archive_$name/"* "$work/corpus/" 2>/dev/null || true
  (cd "$work" && "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
     -artifact_prefix="$work/artifacts/" -print_final_stats=1 corpus 2>"$work/log") &
  echo $! >"$work/pid"
done
status=0
for name in read_header parse_index archive_open; do
  work="$build/archive_fuzz_work/$name"
  echo "== archive_fuzz_$name for ${seconds}s"
  if ! wait "$(cat "$work/pid")"; then
    status=1
    tail -n 40 "$work/log"
  fi
  grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$work/log" | sed 's/^/   /' || true
done
exit $status
