#!/usr/bin/env bash
# Runs every test suite of zqvault, after doing all set-up a fresh Debian 12
# machine needs (packages, engines, builds). Ends with one summary line.
# Independent stages run side by side in lanes (each engine's build and what
# runs on it, the stages on Debian's own PHP); every stage's output and time
# is printed in order, as if it had run alone, and the total at the end.
#
#   scripts/check.sh            everything (CI runs this)
#   scripts/reliability.sh  the long reliability run (load, sanitizers, fuzzing)
set -uo pipefail
. "$(cd "$(dirname "$0")" && pwd)/lib.sh"
cd "$ZQ_ROOT"
OUT=$BUILD
FUZZ_SECONDS=${ZQ_FUZZ_SECONDS:-20}
mkdir -p "$OUT"
t_start=$SECONDS
passed=(); failed=()
# What the run's apt runs install and what listens now, for its last stage.
zq_services_begin "$OUT/services-installed" || exit 1

# cpu_mark FILE: the CPU time (user and system) of this shell and of the
# children it has waited for, so far; cpu_since FILE VAR: VAR set to the
# seconds of it since that mark. Both run `times` in the calling shell
# itself (a subshell's own count starts at zero). On two saturated cores
# the check's time is its CPU time, so each stage says what it spent
# (daemons it started and left to init are not counted).
cpu_mark() { times >"$1"; }
cpu_since() {
  times >"$1.now"
  printf -v "$2" '%s' "$(awk 'function s(t) { sub(/s$/, "", t); split(t, p, "m"); return p[1] * 60 + p[2] }
       { for (i = 1; i <= NF; i++) c[FILENAME == ARGV[1]] += s($i) }
       END { printf "%d", c[0] - c[1] + 0.5 }' "$1" "$1.now")"
}

stage() {  # stage NAME COMMAND...
  local name=$1; shift
  local t0=$SECONDS cpu
  cpu_mark "$OUT/stage.cpu"
  printf '\n==== %s\n' "$name"
  if "$@"; then cpu_since "$OUT/stage.cpu" cpu; passed+=("$name"); printf -- '---- %s: ok (%d s, %s s CPU)\n' "$name" $((SECONDS - t0)) "$cpu"
  else cpu_since "$OUT/stage.cpu" cpu; failed+=("$name"); printf -- '---- %s: FAILED (%d s, %s s CPU)\n' "$name" $((SECONDS - t0)) "$cpu"; fi
}

# Stages side by side: `lane L [--gate] NAME COMMAND...` queues a stage on
# lane L; `lanes` then runs every lane at once, each lane's stages one after
# another, and prints every stage's output and time in the order queued, as
# stage() does, once all have ended (a line as each one ends shows the
# progress). A --gate stage that fails leaves the rest of its lane unrun
# (they fail: they need what it made). Stages of one lane may share a build
# directory; stages of different lanes must not.
q_lane=(); q_name=(); q_cmd=(); q_gate=()
lane() {
  local l=$1 gate=0; shift
  [ "$1" = --gate ] && { gate=1; shift; }
  q_lane+=("$l"); q_gate+=("$gate"); q_name+=("$1"); shift
  q_cmd+=("$(printf '%q ' "$@")")
}
lanes() {
  local dir=$OUT/stages t0=$SECONDS i l rc sec cpu cpu_all=0 pids=()
  rm -rf "$dir" && mkdir -p "$dir"
  for l in $(printf '%s\n' "${q_lane[@]}" | awk '!seen[$0]++'); do
    (
      blocked=
      for i in "${!q_lane[@]}"; do
        [ "${q_lane[$i]}" = "$l" ] || continue
        if [ -n "$blocked" ]; then
          echo "not run: $blocked failed" >"$dir/$i.log"; echo "1 0" >"$dir/$i.status"; continue
        fi
        s0=$SECONDS
        cpu_mark "$dir/$i.cpu"
        eval "${q_cmd[$i]}" >"$dir/$i.log" 2>&1 </dev/null
        rc=$?
        cpu_since "$dir/$i.cpu" cpu
        echo "$rc $((SECONDS - s0)) $cpu" >"$dir/$i.status"
        printf -- '  ... %s: %s (%d s, %s s CPU)\n' "${q_name[$i]}" "$([ $rc = 0 ] && echo ok || echo FAILED)" $((SECONDS - s0)) "$cpu"
        [ $rc = 0 ] || [ "${q_gate[$i]}" = 0 ] || blocked=${q_name[$i]}
      done
    ) &
    pids+=($!)
  done
  wait "${pids[@]}"
  for i in "${!q_name[@]}"; do
    printf '\n==== %s\n' "${q_name[$i]}"
    cat "$dir/$i.log"
    read -r rc sec cpu <"$dir/$i.status" || { rc=1 sec=0 cpu=0; }
    cpu_all=$((cpu_all + ${cpu:-0}))
    if [ "$rc" = 0 ]; then passed+=("${q_name[$i]}"); printf -- '---- %s: ok (%d s, %s s CPU)\n' "${q_name[$i]}" "$sec" "${cpu:-0}"
    else failed+=("${q_name[$i]}"); printf -- '---- %s: FAILED (%d s, %s s CPU)\n' "${q_name[$i]}" "$sec" "${cpu:-0}"; fi
  done
  printf -- '---- %d stages side by side: %d s, %d s CPU\n' "${#q_name[@]}" $((SECONDS - t0)) "$cpu_all"
  q_lane=(); q_name=(); q_cmd=(); q_gate=()
}

# Packages and sources, one apt run at a time; the builds then run side by
# side. 8.5 ZTS is built and run like 8.4 when Debian serves its source.
zts_series=(8.2 8.4)
zts85_why=
setup() {
  bash scripts/deps.sh && bash scripts/engines.sh sources && zq_install engine-zts apache &&
    bash scripts/realapp.sh --fetch >/dev/null || return 1
  if zts85_why=$(bash scripts/engines.sh sources85 2>&1); then zts_series+=(8.5) zts85_why=
  else zts85_why=$(printf '%s\n' "$zts85_why" | tail -n1 | sed 's/^engines: //'); fi
}

core() {
  cmake -S . -B "$OUT/core" -DZQ_WERROR=ON -DZQ_BENCH=ON >/dev/null &&
    cmake --build "$OUT/core" -j"$JOBS" >"$OUT/core-build.log" 2>&1 || { tail -40 "$OUT/core-build.log"; return 1; }
  ZQ_PHP=$CACHE/zts/bin/php ZQ_MODULE=$OUT/zts/src/modules/zqvault.so \
    ctest --test-dir "$OUT/core" -j"$JOBS" --output-on-failure 2>&1 | tail -25
  return "${PIPESTATUS[0]}"
}

module_build() {  # module_build ENGINE
  # From scratch, as a user's first build: no objects or dependency files of
  # an earlier tree.
  rm -rf "$OUT/$1"
  bash scripts/build-module.sh "$CACHE/$1" "$OUT/$1" --enable-zqvault-werror >/dev/null || return 1
  # What `make install` puts where, into a staging root.
  rm -rf "$OUT/install-$1"
  make -C "$OUT/$1/src" install INSTALL_ROOT="$OUT/install-$1" >/dev/null || return 1
  local ext bin
  ext=$(find "$OUT/install-$1" -name zqvault.so | head -n1)
  bin=$(find "$OUT/install-$1" -path '*/bin/zqvault' | head -n1)
  [ -n "$ext" ] && [ -n "$bin" ] || { echo "make install did not install the module and the tool"; return 1; }
  # grep reads all of the list: -q would quit at the match, and php, still
  # writing, would die of SIGPIPE and fail the pipeline (pipefail).
  "$CACHE/$1/bin/php" -n -d extension="$ext" -m | grep -x zqvault >/dev/null || { echo "installed module does not load"; return 1; }
  echo "installed: ${ext#"$OUT/install-$1"} and ${bin#"$OUT/install-$1"}"
}

phpt() {  # phpt ENGINE OPCACHE(0|1)
  local opc=()
  [ "$2" = 1 ] && opc=(--opcache "$(zq_opcache_args "$CACHE/$1")")
  zq_phpt "$OUT/$1/src" "$OUT/phpt-$1-$2.log" "${opc[@]}"
}

threads() {  # threads ENGINE
  local so=$OUT/$1/src/modules/zqvault.so host=$OUT/zq-threads-host
  [ "$1" = zts ] || host=$OUT/zq-threads-host-$1
  local opc
  opc="$("$CACHE/$1/bin/php-config" --extension-dir)/opcache.so"
  bash tests/threads/build.sh "$CACHE/$1" "$host" || return 1
  local rc=0
  local cli=cli=$OUT/$1/src/zqvault
  "$host" "$so" startup-conflict || rc=1
  "$host" "$so" loader-fuzz seconds="$FUZZ_SECONDS" || rc=1
  "$host" "$so" environment || rc=1
  "$host" "$so" runtime-wipe || rc=1
  for sc in passwords archives; do
    "$host" "$so" "$sc" "$cli" || rc=1
    "$host" "$so" "$sc" "$cli" opcache="$opc" threads=8 requests=100 || rc=1
  done
  "$host" "$so" require-opcache opcache="$opc" || rc=1
  "$host" "$so" vouched-lists "$cli" || rc=1
  "$host" "$so" vouched-lists "$cli" opcache="$opc" threads=8 || rc=1
  return $rc
}

debian82() {
  bash scripts/debian-php-test.sh "$OUT"
}

# 8.5 only: Debian 13's stages run 8.4 (NTS) on that release's own build.
sid() {
  local rc=0
  bash scripts/sid-test.sh 8.5 || rc=1
  bash scripts/zts85-compile.sh || rc=1
  return $rc
}

# Debian's own PHP-FPM behind Apache, short: the long run is in the
# reliability run.
# It takes the module and the tool of the Debian 8.2 stage, built as the
# README says, rather than building them again.
fpm() {
  local so=$OUT/debian82/src/modules/zqvault.so
  [ -f "$so" ] || { echo "no module from the Debian 8.2 stage at $so"; return 1; }
  ZQ_FPM_MODULE=$so ZQ_FPM_TOOL=$OUT/debian82/src/zqvault bash tests/fpm/load.sh --short >"$OUT/fpm.log" 2>&1
  local rc=$?
  if [ $rc = 0 ]; then grep -a '^summary:' "$OUT/fpm.log"; else tail -25 "$OUT/fpm.log"; fi
  bash tests/fpm/shared_opcache.sh "$so" >"$OUT/fpm-shared-opcache.log" 2>&1 || { cat "$OUT/fpm-shared-opcache.log"; rc=1; }
  bash tests/fpm/password_file.sh "$so" >"$OUT/fpm-password-file.log" 2>&1 || { cat "$OUT/fpm-password-file.log"; rc=1; }
  return $rc
}

# A planted .user.ini under zqvault.require_encrypted, on the same module.
fpm_user_ini() {
  local so=$OUT/debian82/src/modules/zqvault.so
  [ -f "$so" ] || { echo "no module from the Debian 8.2 stage at $so"; return 1; }
  ZQ_FPM_MODULE=$so bash tests/fpm/user_ini.sh
}

# WordPress from Debian's package behind nginx and PHP-FPM, on the same
# module: the plain tree and the encrypted one answer the request list
# alike (short: the long form is in the reliability run).
wordpress() {
  local so=$OUT/debian82/src/modules/zqvault.so
  [ -f "$so" ] || { echo "no module from the Debian 8.2 stage at $so"; return 1; }
  ZQ_WP_MODULE=$so bash tests/wordpress/wordpress.sh --short >"$OUT/wordpress.log" 2>&1
  local rc=$?
  if [ $rc = 0 ]; then sed -n '/^WordPress /,$p' "$OUT/wordpress.log"; else tail -40 "$OUT/wordpress.log"; fi
  return $rc
}

demo() {
  bash scripts/demo.sh "$OUT/zts/src/modules/zqvault.so"
}

# The order of the lanes below is what two cores finish soonest: the
# engine builds first, each followed by what runs on it, the stages on
# Debian's own PHP (which install and remove packages, so one at a time) on
# a lane of their own.
cpu_mark "$OUT/check.cpu"
stage "setup: packages and sources" setup || true
if [ ${#failed[@]} -eq 0 ]; then
  for v in "${zts_series[@]}"; do
    e=$(zq_zts_name "$v"); l=zts$v
    lane "$l" --gate "engine $v ZTS" bash scripts/engines.sh "$e"
    lane "$l" "module build ($v ZTS)" module_build "$e"
    [ "$v" = 8.2 ] && lane "$l" "core unit tests" core
    # Without opcache, 8.4 is Debian 13's own PHP's stage (NTS); the
    # thread-safe 8.4 runs with opcache, and without it in the reliability run.
    [ "$v" = 8.2 ] && lane "$l" ".phpt $v ZTS, opcache off" phpt "$e" 0
    lane "$l" ".phpt $v ZTS, opcache on" phpt "$e" 1
    lane "$l" "threads host ($v ZTS)" threads "$e"
    # 8.2's own suites run in the reliability run, all of them; the check
    # runs those of the later series, whose compiler has moved further from
    # what the module was first written against.
    [ "$v" = 8.2 ] || lane "$l" "engine's own suites of $v (Zend/tests, tests/lang, phar, opcache), without and with the module" \
      bash scripts/engine-suites.sh --short --engine "$e"
  done
  # The debug engine is needed last: its build yields to the others.
  lane debug --gate "engine 8.2 ZTS debug" nice -n 10 bash scripts/engines.sh debug
  lane debug "module build (8.2 ZTS debug)" module_build debug
  lane debug ".phpt 8.2 ZTS debug (leak and refcount checks)" phpt debug 0
  lane debian --gate "sid tree" bash scripts/engines.sh sid
  lane debian "PHP 8.5 (NTS, sid): build, .phpt opcache off and on; 8.5 ZTS compile check" sid
  lane debian "Debian 12's PHP 8.2 (NTS): build as the README says, .phpt opcache off and on" debian82
  lane debian "PHP-FPM 8.2 (Debian) behind Apache, two pools (short)" fpm
  lane debian "PHP-FPM 8.2 (Debian): a planted .user.ini under zqvault.require_encrypted" fpm_user_ini
  lane debian "WordPress (Debian) behind nginx and PHP-FPM 8.2: plain and encrypted trees, one request list (short)" wordpress
  lane debian "Debian 12 packages: build, install, FPM on the installed module, purge" bash scripts/package-check.sh
  # Debian 13 in its own tree, in a lane of its own: nothing of the host's
  # packages, and its gate holds back only its own stages.
  lane debian13 --gate "Debian 13 tree" bash scripts/engines.sh trixie
  lane debian13 "Debian 13's PHP 8.4 (NTS): build with -Werror, .phpt opcache off and on" bash scripts/debian13-test.sh suite
  lane debian13 "Debian 13 packages: build, install, FPM on the installed module, purge" bash scripts/debian13-test.sh packages
  lanes
  lane apps "real application (PHPUnit) from a plain, scramble, AES tree and an archive" bash scripts/realapp.sh
  lane apps "demo" demo
  # The benchmark runs on the tests' engine and module: nothing to build.
  lane apps "benchmark suite (smoke: it still runs; figures mean nothing)" env ZQ_BENCH_BUILD="$OUT/zts" bash scripts/bench.sh --smoke
  lane reliability "reliability (short: load, fuzzing, killed writers, replay, hostile inputs)" \
    bash scripts/reliability.sh --short
  lanes
fi
stage "no service installed by this run enabled or running, nothing it started listening" zq_services_verify

total=$((SECONDS - t_start))
cpu_total=0; cpu_since "$OUT/check.cpu" cpu_total
printf '\n'
[ -z "$zts85_why" ] || printf '8.5 ZTS is compiled only (the sid stage), not built or run: %s\n' "$zts85_why"
[ ${#failed[@]} -gt 0 ] && printf 'failed: %s\n' "${failed[@]}"
printf 'zqvault check: %d passed, %d failed, %d s (%d s CPU)\n' "${#passed[@]}" "${#failed[@]}" "$total" "$cpu_total"
[ ${#failed[@]} -eq 0 ]
