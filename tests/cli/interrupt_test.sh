#!/usr/bin/env bash
# Runs that are interrupted or killed: what they leave behind, and what the
# next run does with it. Also what --in-place keeps of the files it replaces.
. "$(dirname "$0")/lib.sh"
export ZQVAULT_PASSWORD='correct horse battery'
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
dead_pid() { sh -c 'echo $$'; }

# --- archive create: an interrupted run leaves no archive --------------------
mkdir -p "$T/big"
for i in $(seq 1 30); do head -c 2097152 /dev/urandom > "$T/big/f$i.bin"; done
set -m  # jobs of their own, so that SIGINT is not ignored in them
for sig in INT TERM; do
    mkdir -p "$T/c-$sig"
    "$ZQVAULT" archive create "$T/c-$sig/a.zqa" "$T/big" -q </dev/null >/dev/null 2>&1 &
    pid=$!
    wait_for "$T/c-$sig/.zqvault-tmp-*" "$T/c-$sig/a.zqa"
    kill -"$sig" "$pid"
    wait "$pid"
    check "create stopped by SIG$sig leaves no archive" test ! -e "$T/c-$sig/a.zqa"
    check "create stopped by SIG$sig leaves no temporary file" test -z "$(temps "$T/c-$sig")"
    zq archive create "$T/c-$sig/a.zqa" -q
    expect 0 "after SIG$sig a new create of the same archive succeeds"
done

# --- encrypt: a temporary file being written is removed on SIGTERM/SIGINT ----
# One large file to copy: most of the run is spent writing its temporary.
mkdir -p "$T/e"
truncate -s 128M "$T/e/asset.bin"
for sig in TERM INT; do
    rm -rf "$T/e-out"
    "$ZQVAULT" encrypt "$T/e" -o "$T/e-out" -q </dev/null >/dev/null 2>&1 &
    pid=$!
    wait_for "$T/e-out/.zqvault-tmp-*"
    kill -"$sig" "$pid"
    wait "$pid"
    check "encrypt stopped by SIG$sig leaves no temporary file" test -z "$(temps "$T/e-out")"
done
set +m
rm -rf "$T/e" "$T/e-out" "$T/big"

# --- temporaries of killed runs are removed by the next run ------------------
# A run killed outright (SIGKILL, power loss) cannot clean up. The next run
# removes what it recognises as left by a process that is gone, and keeps
# what belongs to a process that still runs (here: this shell).
gone=$(dead_pid)
check "the pid used as a dead run is free" bash -c "! kill -0 $gone 2>/dev/null"
mkdir -p "$T/s/src/sub" "$T/s/out/sub"
printf '<?php echo 1;\n' > "$T/s/src/sub/a.php"
for d in "$T/s/out" "$T/s/out/sub"; do
    printf 'stale\n' > "$d/.zqvault-tmp-$gone-0"
    printf 'live\n' > "$d/.zqvault-tmp-$$-0"
done
printf 'stale\n' > "$T/s/src/sub/.zqvault-tmp-$gone-1"
zq encrypt "$T/s/src" -o "$T/s/out"
expect 0 "encrypt into an OUT with temporaries of earlier runs"
check "temporaries of dead runs are removed, those of live ones kept" \
    test "$(temps "$T/s/out" | tr '\n' ' ')" = "$T/s/out/.zqvault-tmp-$$-0 $T/s/out/sub/.zqvault-tmp-$$-0 "
check "a temporary in the source is not copied" test ! -e "$T/s/out/sub/.zqvault-tmp-$gone-1"
zq encrypt "$T/s/src" --in-place
expect 0 "encrypt in place over a tree with a stale temporary"
check "in place: the stale temporary is removed" test ! -e "$T/s/src/sub/.zqvault-tmp-$gone-1"
check "in place: the stale temporary was not encrypted or counted" out_has "encrypted 1 file in place"

mkdir -p "$T/a"
printf 'stale\n' > "$T/a/.zqvault-tmp-$gone-2"
zq archive create "$T/a/x.zqa" -q
expect 0 "archive create beside a stale temporary"
check "create removes the stale temporary beside the archive" test -z "$(temps "$T/a")"

# --- --in-place keeps owner, group and mode ----------------------------------
if [ "$(id -u)" = 0 ] && getent passwd nobody >/dev/null; then
    mkdir -p "$T/own"
    printf '<?php echo "owned";\n' > "$T/own/a.php"
    chown nobody:nogroup "$T/own/a.php"
    chmod 0640 "$T/own/a.php"
    zq encrypt "$T/own" --in-place
    expect 0 "in place over a file of another user"
    check "in place keeps owner and group" test "$(stat -c '%U:%G %a' "$T/own/a.php")" = "nobody:nogroup 640"
    check "and the file is encrypted" is_scrambled "$T/own/a.php"
else
    echo "SKIP: not root; owner and group of --in-place not tested"
fi

finish
