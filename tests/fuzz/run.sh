#!/usr/bin/env bash
# Builds fuzz targets with clang (libFuzzer, ASan, UBSan) and runs each for
# SECONDS on a scratch corpus beside its seeds, so that the seeds under
# tests/fuzz/corpus/ stay as committed. The targets run side by side; each
# reports when all have finished.
#
#   tests/fuzz/run.sh [SECONDS [BUILD_DIR]] [codec|archive|TARGET]...
#
# SECONDS defaults to 60, BUILD_DIR to $ZQ_BUILD_DIR/fuzz; the default set is
# every target. A TARGET is a name such as codec_fuzz_open_blob. Crashing
# inputs land in BUILD_DIR/fuzz_work/TARGET/artifacts/.
set -euo pipefail
. "$(cd "$(dirname "$0")/../.." && pwd)/scripts/lib.sh"
seconds=60 build=$BUILD/fuzz
if [[ ${1:-} =~ ^[0-9]+$ ]]; then
  seconds=$1; shift
  case ${1:-codec} in codec|archive|*_fuzz_*) ;; *) build=$1; shift ;; esac
fi
codec=(codec_fuzz_decrypt_payload codec_fuzz_open_blob codec_fuzz_payload_inflate codec_fuzz_inflate_differential
       codec_fuzz_kept_header codec_fuzz_plain_list)
archive=(archive_fuzz_read_header archive_fuzz_parse_index archive_fuzz_archive_open)
targets=()
[ $# -gt 0 ] || set -- codec archive
for a in "$@"; do
  case $a in
    codec) targets+=("${codec[@]}") ;;
    archive) targets+=("${archive[@]}") ;;
    codec_fuzz_*|archive_fuzz_*) targets+=("$a") ;;
    *) echo "fuzz: unknown target '$a'" >&2; exit 2 ;;
  esac
done
CC=clang CXX=clang++ cmake -S "$ZQ_ROOT" -B "$build" -DZQ_FUZZ=ON -DZQ_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$JOBS" --target "${targets[@]}" >/dev/null
for t in "${targets[@]}"; do
  work=$build/fuzz_work/$t
  rm -rf "$work" && mkdir -p "$work/corpus" "$work/artifacts"
  # New inputs go into the scratch corpus (the first directory); the seeds
  # are only read.
  ( cd "$work" && exec "$build/${t%%_*}/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
      -artifact_prefix="$work/artifacts/" -print_final_stats=1 \
      "$work/corpus" "$ZQ_ROOT/tests/fuzz/corpus/${t/_fuzz_/_}" 2>"$work/log" ) &
  echo $! >"$work/pid"
done
status=0
for t in "${targets[@]}"; do
  work=$build/fuzz_work/$t
  echo "== $t for ${seconds}s"
  if ! wait "$(cat "$work/pid")"; then
    status=1
    tail -n 40 "$work/log"
  fi
  grep -E "stat::number_of_executed_units|stat::peak_rss_mb|^#[0-9]+ *DONE" "$work/log" | sed 's/^/   /' || true
done
exit $status
