#!/usr/bin/env bash
# Runs the .phpt suite, or some of its tests, on a built engine of the cache
# the way the check does, and judges it the same way (zq_phpt in lib.sh).
#
#   scripts/phpt.sh [--engine zts|debug|zts84] [--opcache] [TEST...]
#
# TEST is a path as in the source tree (tests/phpt/wrapper_files.phpt). The
# module is built first in the check's build directory ($ZQ_BUILD_DIR/ENGINE),
# incrementally: after an edit of a test alone nothing is recompiled, and the
# edited test is what runs. The log is $ZQ_BUILD_DIR/phpt-ENGINE-OPCACHE.log;
# a failed test leaves its .diff and .out under $ZQ_BUILD_DIR/ENGINE/src/tests/phpt.
set -uo pipefail
. "$(cd "$(dirname "$0")" && pwd)/lib.sh"
engine=zts opcache=0 tests=()
while [ $# -gt 0 ]; do
  case $1 in
    --engine) engine=$2; shift ;;
    --opcache) opcache=1 ;;
    -h|--help) sed -n '2,11p' "$0"; exit 0 ;;
    -*) echo "phpt: unknown option $1" >&2; exit 2 ;;
    *) tests+=("${1#"$ZQ_ROOT"/}") ;;
  esac
  shift
done
[ -x "$CACHE/$engine/bin/php" ] || { echo "phpt: no engine at $CACHE/$engine (scripts/engines.sh $engine builds it)" >&2; exit 1; }
bash "$ZQ_ROOT/scripts/build-module.sh" "$CACHE/$engine" "$BUILD/$engine" --enable-zqvault-werror >/dev/null || exit 1
args=()
[ $opcache = 1 ] && args=(--opcache "$(zq_opcache_args "$CACHE/$engine")")
zq_phpt "$BUILD/$engine/src" "$BUILD/phpt-$engine-$opcache.log" "${args[@]}" -- "${tests[@]}"
