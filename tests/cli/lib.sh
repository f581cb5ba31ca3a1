# Shared by the zqvault tool tests: run the tool as a user would and check
# exit status, stdout and stderr. Each script ends with "N passed, N failed".
#   ZQVAULT         the zqvault binary (required)
#   ZQ_TEST_ARCHIVE helper that writes archives with arbitrary names
#   ZQ_TEST_TMP     parent of the scratch directory (default /tmp)
set -u
: "${ZQVAULT:?set ZQVAULT to the zqvault binary}"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SRC_ROOT=${ZQ_SOURCE_DIR:-$(cd "$here/../.." && pwd)}
SAMPLE_APP=$SRC_ROOT/tests/fixtures/sample_app
mkdir -p "${ZQ_TEST_TMP:-/tmp}"
T=$(mktemp -d "${ZQ_TEST_TMP:-/tmp}/zqcli.XXXXXX")
OUT=$T/.stdout
ERR=$T/.stderr
holders=()
# hold FILE: a live process keeps an exclusive flock on FILE (made if
# missing), as a run writing that temporary does, until stop_holders.
hold() {
    (exec 9<>"$1" && flock -x 9 && exec sleep 1000) </dev/null >/dev/null 2>&1 &
    holders+=($!)
    local i
    for i in $(seq 1 500); do
        flock -xn "$1" true 2>/dev/null || return 0
        sleep 0.01
    done
    return 1
}
stop_holders() {
    [ ${#holders[@]} = 0 ] && return 0
    kill "${holders[@]}" 2>/dev/null
    wait "${holders[@]}" 2>/dev/null
    holders=()
}
trap 'stop_holders; rm -rf "$T"' EXIT
# No test may fall back to the interactive prompt by accident.
unset ZQVAULT_PASSWORD
printf 'correct horse battery\n' > "$T/pw"
printf 'wrong horse\n' > "$T/badpw"

passed=0
failed=0
ok() { passed=$((passed + 1)); }
bad() {
    failed=$((failed + 1))
    echo "FAIL: $*"
    [ -s "$ERR" ] && sed 's/^/    stderr: /' "$ERR" | head -5
    return 0
}

# run CMD...: runs it with no terminal, stdin from /dev/null; sets $rc and
# leaves stdout in $T/out, stderr in $T/err.
run() {
    rc=0
    setsid -w "$@" </dev/null >"$OUT" 2>"$ERR" || rc=$?
}
zq() { run "$ZQVAULT" "$@"; }

# expect STATUS DESCRIPTION: checks the last run's exit status.
expect() {
    if [ "$rc" = "$1" ]; then ok; else bad "$2 (exit $rc, wanted $1)"; fi
}
# check DESCRIPTION CMD...: passes when CMD succeeds.
check() {
    local desc=$1
    shift
    if "$@"; then ok; else bad "$desc"; fi
}
out_has() { grep -qF -- "$1" "$OUT"; }
err_has() { grep -qF -- "$1" "$ERR"; }
# The first bytes of a file, to tell encrypted files from plain ones.
magic_of() { head -c 9 "$1"; }
mode_byte() { od -An -tu1 -j10 -N1 "$1" | tr -d ' '; }
is_scrambled() { [ "$(magic_of "$1")" = ZQ_ENC_V3 ] && [ "$(mode_byte "$1")" = 0 ]; }
is_aes() { [ "$(magic_of "$1")" = ZQ_ENC_V3 ] && [ "$(mode_byte "$1")" = 1 ]; }

# The tool's temporaries below the directories given, sorted.
temps() { find "$@" -name '.zqvault-tmp-*' 2>/dev/null | sort; }
# wait_for GLOB...: until one of the globs matches (at most 20 s).
wait_for() {
    local i g
    for i in $(seq 1 2000); do
        for g in "$@"; do compgen -G "$g" >/dev/null && return 0; done
        sleep 0.01
    done
    return 1
}
# A process id that no process has now (its shell has ended).
dead_pid() { sh -c 'echo $$'; }

finish() {
    echo "$passed passed, $failed failed"
    [ "$failed" = 0 ]
}
