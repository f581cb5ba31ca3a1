#!/usr/bin/env bash
# The reliability run: a threaded web server under load, sanitizers, fuzzing,
# killed writers and power-loss replay of the archive, hostile inputs. Prints
# one table at the end and exits non-zero if anything was lost or crashed.
#
#   scripts/reliability.sh           full run (about 20 minutes on 15 cores before the 8.4 Apache load run was added; fuzzing 10 min a target, side by side)
#   scripts/reliability.sh --short   the CI version (a few minutes)
set -uo pipefail
. "$(cd "$(dirname "$0")" && pwd)/lib.sh"
cd "$ZQ_ROOT"
OUT=$BUILD/reliability
mkdir -p "$OUT"
short=0; [ "${1:-}" = --short ] && short=1
if [ $short = 1 ]; then
  FUZZ=20 CRASH=20 REQUESTS=3000 CONC=16 SAN="" SAN_FUZZ=0 FORKS=3 FORK_COMMITS=300 STORE_ROUNDS=2 TOOL_ROUNDS=20
else
  FUZZ=600 CRASH=300 REQUESTS=100000 CONC=32 SAN="asan valgrind tsan" SAN_FUZZ=120 FORKS=12 FORK_COMMITS=500 STORE_ROUNDS=15 TOOL_ROUNDS=200
fi
rows=(); bad=0
row() { rows+=("$(printf '%-38s %-48s %s' "$1" "$2" "$3")"); [ "$3" = ok ] || bad=1; }

bash scripts/deps.sh && bash scripts/engines.sh zts || exit 1
# The same build directories as scripts/check.sh, so a run after it rebuilds nothing.
module_dir=$BUILD/zts
bash scripts/build-module.sh "$CACHE/zts" "$module_dir" --enable-zqvault-werror >/dev/null || exit 1
so=$module_dir/src/modules/zqvault.so cli=$module_dir/src/zqvault

# Fuzzing starts first and runs in the background: codec and store targets
# (libFuzzer) and the loader through the embed host, side by side with
# everything else; their rows are added when they end.
bash tests/threads/build.sh "$CACHE/zts" "$OUT/host" || exit 1
fuzz_pids=()
for set in codec archive; do
  n=fuzz_$set
  bash tests/fuzz/run.sh "$FUZZ" "$OUT/$n" "$set" >"$OUT/$n.log" 2>&1 &
  fuzz_pids+=("$n:$!")
done
"$OUT/host" "$so" loader-fuzz seconds="$FUZZ" >"$OUT/loader-fuzz.log" 2>&1 &
fuzz_pids+=("loader:$!")

# A real threaded server under load: Apache's event MPM with the thread-safe
# engine as its module, 8.2 and (the full run) 8.4, each with the module
# built for it.
if [ "${ZQ_SKIP_APACHE:-0}" != 1 ]; then
  apache_series=(8.2); [ $short = 1 ] || apache_series+=(8.4)
  for v in "${apache_series[@]}"; do
    log=$OUT/apache.log; [ "$v" = 8.2 ] || log=$OUT/apache-$v.log
    if [ $short = 1 ]; then set -- --short; else set -- "$REQUESTS" "$CONC"; fi
    # Each series builds its module in a build directory of its own.
    ZQ_APACHE_SERIES=$v ZQ_BUILD_DIR=$BUILD$([ "$v" = 8.2 ] || echo "/apache-$v") \
      bash tests/apache/load.sh "$@" >"$log" 2>&1
    r=$?
    row "Apache event MPM under ab ($v ZTS)" "$(grep -a '^summary:' "$log" | tail -n1 | sed 's/^summary: //')" \
        "$([ $r = 0 ] && echo ok || echo FAILED)"
  done
fi

# Debian's PHP-FPM behind Apache, opcache off and on; the check runs the
# short version as a stage of its own, so the short run leaves it out.
if [ $short = 0 ] && [ "${ZQ_SKIP_FPM:-0}" != 1 ]; then
  for o in off on; do
    bash tests/fpm/load.sh $([ $o = on ] && echo --opcache) "$REQUESTS" "$CONC" >"$OUT/fpm-opcache-$o.log" 2>&1
    r=$?
    row "PHP-FPM 8.2 under ab, opcache $o" "$(grep -a '^summary:' "$OUT/fpm-opcache-$o.log" | tail -n1 | sed 's/^summary: //')" \
        "$([ $r = 0 ] && echo ok || echo FAILED)"
  done
fi

# WordPress behind nginx and PHP-FPM, every tree opcache off and on, and
# ab's throughput ratios (plain / encrypted, the rule off / on); the check
# runs the short form as a stage of its own.
if [ $short = 0 ] && [ "${ZQ_SKIP_WORDPRESS:-0}" != 1 ]; then
  bash tests/wordpress/wordpress.sh --bench >"$OUT/wordpress.log" 2>&1
  r=$?
  row "WordPress, nginx + PHP-FPM 8.2, ab" "$(grep -a '^summary:' "$OUT/wordpress.log" | tail -n1 | sed -E 's/^summary: //; s/([0-9]+) of ([0-9]+) trees as plain \([0-9]+ requests\)/\1\/\2 as plain/; s/([0-9]+) of ([0-9]+) tampered files refused/\1\/\2 refused/; s/rule on \/ off: home/rule\/off/; s/ REST//' | cut -c1-48)" \
      "$([ $r = 0 ] && echo ok || echo FAILED)"
  grep -a '  ab ' "$OUT/wordpress.log" | sed 's/^ *//' >"$OUT/wordpress.ab"
fi

# Sanitizers and leak checks.
for s in $SAN; do
  ZQ_FUZZ_SECONDS=$SAN_FUZZ bash scripts/sanitize.sh "$s" >"$OUT/san-$s.log" 2>&1
  r=$?
  detail=$(grep -aE '^Tests passed' "$OUT/san-$s.log" | head -n1 | tr -s ' ' | cut -c1-48)
  [ -n "$detail" ] || detail="$(grep -acE '^(passwords|archives|environment) ok$' "$OUT/san-$s.log") host runs ok, $(grep -ac 'WARNING: ThreadSanitizer' "$OUT/san-$s.log") race reports"
  row "sanitizer: $s" "$detail" "$([ $r = 0 ] && echo ok || echo FAILED)"
done

# Killed writers, injected faults and power-loss replay of the store.
cmake -S . -B "$BUILD/core" -DZQ_WERROR=ON -DZQ_BENCH=ON >/dev/null && cmake --build "$BUILD/core" -j"$JOBS" \
  --target archive_crash_test archive_test >"$OUT/core-build.log" 2>&1 || { tail "$OUT/core-build.log"; exit 1; }
crash_bin=$BUILD/core/archive/archive_crash_test
fault_bin=$BUILD/core/archive/archive_test
ZQ_ARCHIVE_CRASH_SECONDS=$CRASH "$crash_bin" >"$OUT/crash.log" 2>&1; r=$?
row "writers killed (SIGKILL)" "$(grep -aoE '[0-9]+ killed.*' "$OUT/crash.log" | head -n1 | cut -c1-48)" \
    "$([ $r = 0 ] && echo ok || echo FAILED)"
"$fault_bin" --gtest_filter="FaultTest.*" >"$OUT/fault.log" 2>&1; r=$?
row "faults injected / power-loss replay" \
    "$(grep -aoE 'fault injection: [0-9]+ runs' "$OUT/fault.log" | head -n1), $(grep -aoE '[0-9]+ disk images' "$OUT/fault.log" | awk '{ s += $1 } END { print s + 0 }') power-loss images" \
    "$([ $r = 0 ] && echo ok || echo FAILED)"

# One handle used on both sides of fork(), the parent compacting now and then.
: >"$OUT/fork.log"; r=0
for ((i = 0; i < FORKS; i++)); do
  ZQ_FORK_COMMITS=$FORK_COMMITS "$fault_bin" --gtest_filter=ConcurrencyTest.HandleUsedOnBothSidesOfFork >>"$OUT/fork.log" 2>&1 || r=1
done
row "forked writers (one handle, fork())" \
    "$(grep -aoE 'forked writers: [0-9]+ acknowledged commits of 2 processes, [0-9]+ missing' "$OUT/fork.log" |
       awk '{ a += $3; m += $9; n++ } END { printf "%d runs, %d acknowledged commits, %d missing", n, a, m }')" \
    "$([ $r = 0 ] && echo ok || echo FAILED)"

# The tool against the store: compaction through a symbolic link with writers
# by both names, and runs of `archive create` and `encrypt` killed midway.
bash tests/crash/store_runs.sh "$cli" symlink "$STORE_ROUNDS" >"$OUT/store-symlink.log" 2>&1; r=$?
row "compaction through a symlink" "$(grep -a '^summary:' "$OUT/store-symlink.log" | tail -n1 | sed 's/^summary: //' | cut -c1-48)" \
    "$([ $r = 0 ] && echo ok || echo FAILED)"
bash tests/crash/store_runs.sh "$cli" interrupted "$STORE_ROUNDS" >"$OUT/store-interrupted.log" 2>&1; r=$?
row "interrupted runs (create, encrypt)" \
    "$(grep -a '^summary:' "$OUT/store-interrupted.log" | tail -n1 | sed 's/^summary: //' | cut -c1-48)" \
    "$([ $r = 0 ] && echo ok || echo FAILED)"

# The hostile file system, long forms: the check runs the short ones already
# (ctest's hostile_* and cli_temps), so the short run leaves them out.
if [ $short = 0 ]; then
  # Root's compaction while the archive's owner swaps its directory for a link
  # to root's, after every call in turn (the check swaps after every third).
  ZQ_HOSTILE_FULL=1 ZQVAULT=$cli bash tests/hostile/compact_race.sh >"$OUT/hostile-compact.log" 2>&1; r=$?
  row "compaction raced by the archive's owner" \
      "$(grep -a '^summary:' "$OUT/hostile-compact.log" | tail -n1 | sed 's/^summary: //' | cut -c1-48)" \
      "$([ $r = 0 ] && echo ok || echo FAILED)"

  # Root's tool on a tree its owner changes meanwhile: a directory swapped for
  # a link to root's while encrypt, in-place, create and add run (the long run
  # swaps at every call that names the tree, in turn), and root's archive
  # create while the owner swaps the new archive's directory.
  ZQ_RACE_SWEEP=1 ZQVAULT=$cli bash tests/hostile/walk_race.sh >"$OUT/hostile-walk.log" 2>&1; r=$?
  row "tree walks raced by the tree's owner" "$(grep -aE '^[0-9]+ passed, [0-9]+ failed' "$OUT/hostile-walk.log" | tail -n1)" \
      "$([ $r = 0 ] && echo ok || echo FAILED)"
  ZQ_HOSTILE_FULL=1 ZQVAULT=$cli bash tests/hostile/create_race.sh >"$OUT/hostile-create.log" 2>&1; r=$?
  row "archive create raced by the dir's owner" \
      "$(grep -a '^summary:' "$OUT/hostile-create.log" | tail -n1 | sed 's/^summary: //' | cut -c1-48)" \
      "$([ $r = 0 ] && echo ok || echo FAILED)"
  # Temporaries held by a lock: runs in other PID namespaces beside live ones.
  ZQVAULT=$cli bash tests/cli/temps_test.sh >"$OUT/temps.log" 2>&1; r=$?
  row "temporaries across PID namespaces" "$(grep -aE '^[0-9]+ passed, [0-9]+ failed' "$OUT/temps.log" | tail -n1)" \
      "$([ $r = 0 ] && echo ok || echo FAILED)"
fi

# The tool interrupted at random points (SIGINT, SIGTERM, SIGKILL).
bash tests/cli/interrupt_soak.sh "$cli" "$TOOL_ROUNDS" "$OUT/tool-soak" >"$OUT/tool-soak.log" 2>&1; r=$?
row "tool runs interrupted (INT/TERM/KILL)" "$(grep -aoE '^interrupted runs: .*' "$OUT/tool-soak.log" | cut -c19-66)" \
    "$([ $r = 0 ] && echo ok || echo FAILED)"

# Hostile inputs as scripts see them.
rm -f "$OUT/hostile.count"
ZQ_RELIABILITY_REPORT=$OUT/hostile.count zq_phpt "$module_dir/src" "$OUT/hostile.log" \
  tests/phpt/hostile_archive.phpt tests/phpt/hostile_inflation.phpt tests/phpt/hostile_inflation_archive.phpt tests/phpt/loader_hostile.phpt \
  >"$OUT/hostile.summary" 2>&1
r=$?
tried=$(awk '{s+=$1} END {print s+0}' "$OUT/hostile.count" 2>/dev/null)
row "hostile files (include, mount, bombs)" "$tried damaged files, 0 crashes, 0 altered" "$([ $r = 0 ] && echo ok || echo FAILED)"
# Every block freed with plaintext in it, after includes, reads, writes,
# compaction and memory-limit bailouts (the module's and zlib's buffers);
# every .phpt stage of the check runs it too.
if [ $short = 0 ]; then
  zq_phpt "$module_dir/src" "$OUT/freed.log" tests/phpt/freed_memory.phpt >"$OUT/freed.summary" 2>&1; r=$?
  row "freed memory scanned for plaintext" "include, get, put, compact, encrypt, bailout" \
      "$([ $r = 0 ] && echo ok || echo FAILED)"
fi
# The .phpt suite on 8.4 ZTS without opcache (the check runs it with
# opcache, and 8.4 without it on Debian 13's own PHP).
if [ $short = 0 ]; then
  e84=$(zq_zts_name 8.4)
  { bash scripts/engines.sh "$e84" >"$OUT/phpt-84.build.log" 2>&1 &&
    bash scripts/build-module.sh "$CACHE/$e84" "$BUILD/$e84" --enable-zqvault-werror >>"$OUT/phpt-84.build.log" 2>&1 &&
    zq_phpt "$BUILD/$e84/src" "$OUT/phpt-84.log" >"$OUT/phpt-84.summary" 2>&1; }
  r=$?
  row ".phpt 8.4 ZTS, opcache off" "$(grep -aE '^Tests passed' "$OUT/phpt-84.log" 2>/dev/null | head -n1 | tr -s ' ')" \
      "$([ $r = 0 ] && echo ok || echo FAILED)"
fi
# The engine's own suites, every one of them, without and with the module
# (the check runs all but the file tests).
if [ $short = 0 ]; then
  ZQ_MODULE=$so bash scripts/engine-suites.sh >"$OUT/engine-suites.log" 2>&1; r=$?
  row "engine's own suites, without/with module" \
      "$(awk '/ tests: / { t += $2; x = $0; sub(/ only fail.*/, "", x); sub(/.* /, "", x); d += x } END { printf "%d tests, %d only fail with the module", t, d }' "$OUT/engine-suites.log")" \
      "$([ $r = 0 ] && echo ok || echo FAILED)"
fi

secret_hits=$(grep -alE 'pw-[0-9]|s3cr3t|arc-pw' "$OUT"/*.log 2>/dev/null | wc -l)
row "test passwords in any output" "$secret_hits logs mention one" "$([ "$secret_hits" = 0 ] && echo ok || echo FAILED)"

# The fuzzers' rows.
for entry in "${fuzz_pids[@]}"; do
  n=${entry%%:*}; pid=${entry#*:}
  wait "$pid"; r=$?
  if [ "$n" = loader ]; then
    row "fuzz loader (embed host, $FUZZ s)" "$(grep -aoE '[0-9]+ files' "$OUT/loader-fuzz.log" | head -n1), 0 crashes" \
        "$([ $r = 0 ] && echo ok || echo FAILED)"
  else
    runs=$(grep -aoE 'number_of_executed_units: [0-9]+' "$OUT/$n.log" | awk '{s+=$2} END {print s+0}')
    row "fuzz ${n#fuzz_} (${FUZZ} s a target)" \
        "$runs inputs, $(find "$OUT/$n" -path '*artifacts/*' -type f 2>/dev/null | wc -l) crashes" \
        "$([ $r = 0 ] && echo ok || echo FAILED)"
  fi
done

printf '\n%-38s %-48s %s\n' "reliability ($([ $short = 1 ] && echo short || echo full))" "figures" "result"
printf '%s\n' "${rows[@]}"
exit $bad
