#!/bin/sh
# Builds the codec fuzz targets with clang (libFuzzer, ASan, UBSan) and runs
# each for SECONDS (default 60) on a scratch copy of its seed corpus, so the
# seeds under tests/fuzz/corpus/codec_* stay as committed.
#   tests/fuzz/run_codec_fuzz.sh [SECONDS] [BUILD_DIR]
# Crashing inputs land in BUILD_DIR/codec_fuzz_work/NAME/artifacts/.
set -eu
seconds=${1:-60}
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${2:-/tmp/build-codec-fuzz}
names="decrypt_payload open_blob payload_inflate"
CC=clang CXX=clang++ cmake -S "$repo" -B "$build" -DZQ_FUZZ=ON -DZQ_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=""
for name in $names; do targets="$targets codec_fuzz_$name"; done
cmake --build "$build" -j8 --target $targets >/dev/null
# The targets run side by side; each reports when all have finished.
for name in $names; do
  exe="$build/codec/codec_fuzz_$name"
  work="$build/codec_fuzz_work/$name"
  rm -rf "$work" && mkdir -p "$work/corpus" "$work/artifacts"
  # New inputs go into the scratch corpus (first directory); the seeds are
  # only read.
  "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
    -artifact_prefix="$work/artifacts/" -print_final_stats=1 \
    "$work/corpus" "$repo/tests/fuzz/corpus/codec_$name" 2>"$work/log" &
  echo $! >"$work/pid"
done
status=0
for name in $names; do
  work="$build/codec_fuzz_work/$name"
  echo "== codec_fuzz_$name for ${seconds}s"
  if ! wait "$(cat "$work/pid")"; then
    status=1
    tail -n 40 "$work/log"
  fi
  grep -E "stat::number_of_executed_units|stat::peak_rss_mb|^#[0-9]+ *DONE" "$work/log" | sed 's/^/   /' || true
done
exit $status
