#!/usr/bin/env bash
# Runs that are interrupted or killed: what they leave behind, and what the
# next run does with it. Also what --in-place keeps of the files it replaces.
. "$(dirname "$0")/lib.sh"
export ZQVAULT_PASSWORD='correct horse battery'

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
# A run killed outright (SIGKILL, power loss) cannot clean up, and its lock on
# its temporaries dies with it. The next run removes what nobody holds locked
# and keeps what a live process holds (here: a helper holding the lock).
# tests/cli/temps_test.sh covers each writer and every form of name.
gone=$(dead_pid)
mkdir -p "$T/s/src/sub" "$T/s/out/sub"
printf '<?php echo 1;\n' > "$T/s/src/sub/a.php"
for d in "$T/s/out" "$T/s/out/sub"; do
    printf 'stale\n' > "$d/.zqvault-tmp-$gone-0-0badc0de"
    hold "$d/.zqvault-tmp-$gone-1-0badc0de" || bad "cannot hold a lock"
done
printf 'stale\n' > "$T/s/src/sub/.zqvault-tmp-$gone-3-0badc0de"
zq encrypt "$T/s/src" -o "$T/s/out"
expect 0 "encrypt into an OUT with temporaries of earlier runs"
check "temporaries nobody holds are removed, held ones kept" \
    test "$(temps "$T/s/out" | tr '\n' ' ')" = "$T/s/out/.zqvault-tmp-$gone-1-0badc0de $T/s/out/sub/.zqvault-tmp-$gone-1-0badc0de "
stop_holders
check "a temporary in the source is not copied" test ! -e "$T/s/out/sub/.zqvault-tmp-$gone-3-0badc0de"
zq encrypt "$T/s/src" --in-place
expect 0 "encrypt in place over a tree with a stale temporary"
check "in place: the stale temporary is removed" test ! -e "$T/s/src/sub/.zqvault-tmp-$gone-3-0badc0de"
check "in place: the stale temporary was not encrypted or counted" out_has "encrypted 1 file in place"

mkdir -p "$T/a"
printf 'stale\n' > "$T/a/.zqvault-tmp-$gone-2-0badc0de"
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
