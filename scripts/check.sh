#!/usr/bin/env bash
# Runs every test suite of zqvault, after doing all set-up a fresh Debian 12
# machine needs (packages, engines, builds). Ends with one summary line.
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

stage() {  # stage NAME COMMAND...
  local name=$1; shift
  local t0=$SECONDS
  printf '\n==== %s\n' "$name"
  if "$@"; then passed+=("$name"); printf -- '---- %s: ok (%d s)\n' "$name" $((SECONDS - t0))
  else failed+=("$name"); printf -- '---- %s: FAILED (%d s)\n' "$name" $((SECONDS - t0)); fi
}

setup() {
  bash scripts/deps.sh && bash scripts/engines.sh zts debug sid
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
  "$CACHE/$1/bin/php" -n -d extension="$ext" -m | grep -qx zqvault || { echo "installed module does not load"; return 1; }
  echo "installed: ${ext#"$OUT/install-$1"} and ${bin#"$OUT/install-$1"}"
}

phpt() {  # phpt ENGINE OPCACHE(0|1)
  local opc=()
  [ "$2" = 1 ] && opc=(--opcache "$(zq_opcache_args "$CACHE/$1")")
  zq_phpt "$OUT/$1/src" "$OUT/phpt-$1-$2.log" "${opc[@]}"
}

threads() {
  local so=$OUT/zts/src/modules/zqvault.so host=$OUT/zq-threads-host
  local opc
  opc="$("$CACHE/zts/bin/php-config" --extension-dir)/opcache.so"
  bash tests/threads/build.sh "$CACHE/zts" "$host" || return 1
  local rc=0
  local cli=cli=$OUT/zts/src/zqvault
  "$host" "$so" startup-conflict || rc=1
  "$host" "$so" loader-fuzz seconds="$FUZZ_SECONDS" || rc=1
  "$host" "$so" environment || rc=1
  "$host" "$so" runtime-wipe || rc=1
  for sc in passwords archives; do
    "$host" "$so" "$sc" "$cli" || rc=1
    "$host" "$so" "$sc" "$cli" opcache="$opc" threads=8 requests=100 || rc=1
  done
  return $rc
}

debian82() {
  bash scripts/debian-php-test.sh "$OUT"
}

sid() {
  local rc=0
  bash scripts/sid-test.sh 8.4 8.5 || rc=1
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
  return $rc
}

demo() {
  bash scripts/demo.sh "$OUT/zts/src/modules/zqvault.so"
}

stage setup setup || true
if [ ${#failed[@]} -eq 0 ]; then
  stage "module build (8.2 ZTS)" module_build zts
  stage "module build (8.2 ZTS debug)" module_build debug
  stage "core unit tests" core
  stage ".phpt 8.2 ZTS, opcache off" phpt zts 0
  stage ".phpt 8.2 ZTS, opcache on" phpt zts 1
  stage ".phpt 8.2 ZTS debug (leak and refcount checks)" phpt debug 0
  stage "threads host" threads
  stage "engine's own suites (Zend/tests, tests/lang, phar, opcache), without and with the module" \
    bash scripts/engine-suites.sh --short
  stage "real application (PHPUnit) from a plain, scramble, AES tree and an archive" bash scripts/realapp.sh
  stage "Debian 12's PHP 8.2 (NTS): build as the README says, .phpt opcache off and on" debian82
  stage "PHP 8.4 and 8.5 (NTS, sid): build, .phpt opcache off and on; 8.5 ZTS compile check" sid
  stage "PHP-FPM 8.2 (Debian) behind Apache, two pools (short)" fpm
  stage "Debian packages: build, install, FPM on the installed module, purge" bash scripts/package-check.sh
  stage "demo" demo
  stage "benchmark suite (smoke: it still runs; figures mean nothing)" bash scripts/bench.sh --smoke
  stage "reliability (short: load, fuzzing, killed writers, replay, hostile inputs)" \
    bash scripts/reliability.sh --short
fi

total=$((SECONDS - t_start))
printf '\n'
[ ${#failed[@]} -gt 0 ] && printf 'failed: %s\n' "${failed[@]}"
printf 'zqvault check: %d passed, %d failed, %d s\n' "${#passed[@]}" "${#failed[@]}" "$total"
[ ${#failed[@]} -eq 0 ]
