#!/usr/bin/env bash
# End-to-end demo on the sample app in tests/fixtures/sample_app:
#   1. build what is missing (engine, module, zqvault tool),
#   2. encrypt the app (scramble mode, then AES) and archive its assets,
#   3. run the plain and the encrypted apps on the ZTS engine with the module
#      and check that they print the same thing (exit 1 if not).
#
#   scripts/demo.sh [path/to/zqvault.so]
#
# Environment: ZQ_ENGINE (engine prefix, default $ZQVAULT_ENGINE_CACHE/zts),
# ZQVAULT (a built zqvault tool; otherwise it is compiled here),
# ZQ_DEMO_KEEP=1 keeps the work directory.
set -euo pipefail
. "$(cd "$(dirname "$0")" && pwd)/lib.sh"
root=$ZQ_ROOT
engine=${ZQ_ENGINE:-$CACHE/zts}
app=$root/tests/fixtures/sample_app
work=$(mktemp -d /tmp/zqvault-demo.XXXXXX)
if [ "${ZQ_DEMO_KEEP:-0}" = 1 ]; then
    echo "work directory: $work"
else
    trap 'rm -rf "$work"' EXIT
fi

say() { printf '\n== %s\n' "$*"; }
# Prints a command, then runs it; paths are shown relative to the work
# directory and the repository so the transcript reads like a session.
show() {
    printf '$ %s\n' "$*" | sed "s|$work/||g; s|$root/||g"
    "$@" 2>&1 | sed "s|$work/||g; s|$root/||g"
}

# --- set-up -------------------------------------------------------------------
# Run alone, the demo checks at its end that it left no service running or
# enabled; run by the check, the check does that at its own end.
own_services=0
if [ -z "${ZQ_SERVICES_LOG:-}" ]; then zq_services_begin "$work/services"; own_services=1; fi
bash "$root/scripts/deps.sh" demo
if [ ! -x "$engine/bin/php" ]; then
    say "building the PHP engine (once; cached in $(dirname "$engine"))"
    bash "$root/scripts/engines.sh" zts >/dev/null
fi
php=$engine/bin/php

module=${1:-}
if [ -z "$module" ]; then
    say "building the module"
    module=$(bash "$root/scripts/build-module.sh" "$engine" "$work/module" | tail -1)
    # make builds the tool beside the module when CLI11 is there.
    [ -x "$work/module/src/zqvault" ] && ZQVAULT=${ZQVAULT:-$work/module/src/zqvault}
fi
[ -f "$module" ] || { echo "demo: $module: no such module" >&2; exit 1; }

zqvault_bin=${ZQVAULT:-}
if [ -z "$zqvault_bin" ]; then
    zq_install tool
    say "building the zqvault tool"
    # The tool needs no engine: Makefile.frag's rules, without phpize.
    zq_build_tool "$work/tool"
    zqvault_bin=$work/tool/zqvault
fi
zqvault() { "$zqvault_bin" "$@"; }
run_app() { # DIR [VAR=value...]: the app's output with the module loaded
    local dir=$1
    shift
    (cd "$dir" && env "$@" "$php" -n -d extension="$module" index.php)
}

# The demo's password; a real deployment keeps it out of scripts.
export ZQVAULT_PASSWORD=demo-password-123

# --- encrypt --------------------------------------------------------------------
say "encrypting the sample app"
show zqvault encrypt "$app" -o "$work/app-scramble"
show zqvault encrypt "$app" -o "$work/app-aes" --aes
show zqvault archive create "$work/assets.zqa" "$app/assets"
show zqvault archive ls -l "$work/assets.zqa"
show zqvault inspect "$work/app-scramble/src/App/Catalog.php" "$work/app-aes/src/App/Catalog.php"
echo "first bytes of the AES file:"
head -c 80 "$work/app-aes/src/App/Catalog.php" | od -An -c | head -3

# --- run ------------------------------------------------------------------------
say "plain app"
plain=$(run_app "$app")
printf '%s\n' "$plain"

status=0
compare() { # LABEL OUTPUT
    if [ "$2" = "$plain" ]; then
        echo "-> identical to the plain app's output"
    else
        echo "-> DIFFERENT from the plain app's output:"
        diff <(printf '%s\n' "$plain") <(printf '%s\n' "$2") || true
        status=1
    fi
}

say "encrypted app, scramble mode"
out=$(run_app "$work/app-scramble")
printf '%s\n' "$out"
compare scramble "$out"

say "encrypted app, AES mode, password from ZQVAULT_PASSWORD, assets read through zqarc:// from assets.zqa"
out=$(run_app "$work/app-aes" SAMPLE_ARCHIVE="$work/assets.zqa")
printf '%s\n' "$out"
compare aes "$out"

say "the same AES tree without the module (what a copied tree looks like)"
(cd "$work/app-aes" && "$php" -n index.php | head -c 120 | tr -c '[:print:]' '.'; echo)

echo
[ $own_services = 0 ] || zq_services_verify || status=1
if [ "$status" = 0 ]; then
    echo "demo: OK, the encrypted app prints exactly what the plain app prints"
else
    echo "demo: FAILED (see above)" >&2
fi
exit "$status"
