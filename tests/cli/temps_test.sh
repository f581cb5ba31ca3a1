#!/usr/bin/env bash
# Temporaries of the tool: a run holds a lock on each one while it writes it,
# and a later run removes only those nobody holds. Also across PID
# namespaces (a container, `unshare`), where a process id says nothing.
. "$(dirname "$0")/lib.sh"
export ZQVAULT_PASSWORD='correct horse battery'

# --- which leftovers a run removes, which it keeps ---------------------------
# Every writer removes, in a directory it writes to, the temporaries nobody
# holds locked, whatever process id their name carries, and keeps those held
# by a live process. Names of earlier releases (a pid and a counter; random
# hex) carry no lock; they are removed once they have not changed for ten
# minutes.
gone=$(dead_pid)
old=$(date -d '2 hours ago' '+%Y%m%d%H%M')
printf '<?php echo 1;\n' > "$T/one.php"
zq encrypt "$T/one.php" -o "$T/one.enc"
expect 0 "an encrypted file for decrypt -o"
# writer | the directory of its output where the leftovers are put
writers=("encrypt|out/sub" "encrypt FILE|f" "in-place|w-src/sub" "archive create|a" "decrypt -o|d")
mkdir -p "$T/w-src/sub"
printf '<?php echo 2;\n' > "$T/w-src/sub/b.php"
for row in "${writers[@]}"; do
    IFS='|' read -r what dir <<<"$row"
    base="$T/w/$what"
    mkdir -p "$base"
    [ "$what" = in-place ] && cp -r "$T/w-src" "$base/"
    d="$base/$dir"
    mkdir -p "$d"
    # Unlocked leftovers of killed runs: this release's names (a file; a lock
    # file with a link beside it; a link whose lock file is gone) and both
    # names of earlier releases, back-dated.
    printf 'stale\n' > "$d/.zqvault-tmp-$gone-0-0badc0de"
    printf 'stale\n' > "$d/.zqvault-tmp-$$-1-0badc0de"
    : > "$d/.zqvault-tmp-$gone-2-0badc0de"
    ln -s target "$d/.zqvault-tmp-$gone-2-0badc0de.held"
    ln -s target "$d/.zqvault-tmp-$gone-3-0badc0de.held"
    printf 'stale\n' > "$d/.zqvault-tmp-$gone-4"
    printf 'stale\n' > "$d/.zqvault-tmp-00112233aabb"
    touch -h -t "$old" "$d/.zqvault-tmp-$gone-4" "$d/.zqvault-tmp-00112233aabb"
    # Held by a live process, whatever their pid says: a file, and a lock
    # file with the link it holds; an earlier release's name that is recent.
    hold "$d/.zqvault-tmp-$gone-5-0badc0de" || bad "$what: cannot hold a lock"
    hold "$d/.zqvault-tmp-$gone-6-0badc0de" || bad "$what: cannot hold a lock"
    ln -s target "$d/.zqvault-tmp-$gone-6-0badc0de.held"
    printf 'recent\n' > "$d/.zqvault-tmp-$gone-7"
    case $what in
        encrypt) argv=(encrypt "$T/w-src" -o "$base/out") ;;
        "encrypt FILE") argv=(encrypt "$T/one.php" -o "$d/one.php") ;;
        in-place) argv=(encrypt "$base/w-src" --in-place) ;;
        "archive create") argv=(archive create "$d/x.zqa") ;;
        "decrypt -o") argv=(decrypt "$T/one.enc" -o "$d/one.php") ;;
    esac
    [ "$what" = "decrypt -o" ] || argv+=(-q)
    zq "${argv[@]}"
    expect 0 "$what beside temporaries of other runs"
    check "$what: leftovers nobody holds are removed, held ones kept" \
        test "$(temps "$d" | sed "s|^$d/||" | tr '\n' ' ')" = \
        ".zqvault-tmp-$gone-5-0badc0de .zqvault-tmp-$gone-6-0badc0de .zqvault-tmp-$gone-6-0badc0de.held .zqvault-tmp-$gone-7 "
    stop_holders
done

# --- decrypt -o stopped by a signal leaves no temporary ----------------------
# 256 MiB of plaintext take long enough to write that the signal lands while
# the temporary is being written.
head -c 1048576 /dev/urandom > "$T/chunk"
for i in $(seq 1 256); do cat "$T/chunk"; done > "$T/big.bin"
zq encrypt "$T/big.bin" -o "$T/big.enc"
expect 0 "a large encrypted file for decrypt -o"
rm -f "$T/chunk" "$T/big.bin"
set -m
for sig in TERM INT HUP; do
    # On a busy machine the write can end before the signal lands; such a
    # run shows nothing, so it is tried again (a few times at most).
    for try in 1 2 3 4 5 6; do
        rm -rf "$T/dec-$sig"; mkdir -p "$T/dec-$sig"
        "$ZQVAULT" decrypt "$T/big.enc" -o "$T/dec-$sig/big.bin" </dev/null >/dev/null 2>&1 &
        pid=$!
        wait_for "$T/dec-$sig/.zqvault-tmp-*" "$T/dec-$sig/big.bin"
        kill -"$sig" "$pid"
        wait "$pid"
        got=$?
        [ "$got" = 0 ] && [ -f "$T/dec-$sig/big.bin" ] || break
    done
    check "decrypt -o stopped by SIG$sig ends by that signal (status $got)" test "$got" -gt 128
    check "decrypt -o stopped by SIG$sig leaves no temporary" test -z "$(temps "$T/dec-$sig")"
done
set +m
rm -f "$T/big.enc"

# --- a temporary taken by another run's cleanup is written again -------------
# A writer closes its temporary before the rename, so that the close's own
# errors are seen first; from then on it holds no lock, and a run starting
# meanwhile removes the temporary as stale. The writer's rename then finds
# nothing, and the file is written again under a new name. Here run A's
# first rename is held back (strace) while run B cleans the directory.
if command -v strace >/dev/null && strace -qq -o /dev/null true 2>/dev/null; then
    mkdir -p "$T/lost/a" "$T/lost/b" "$T/lost/out"
    printf '<?php echo "lost-a";\n' > "$T/lost/a/a.php"
    printf '<?php echo "lost-b";\n' > "$T/lost/b/b.php"
    strace -f -qq -o /dev/null -e trace=renameat -e inject=renameat:delay_enter=3000000:when=1 \
        "$ZQVAULT" encrypt "$T/lost/a" -o "$T/lost/out" -q -j 1 </dev/null >/dev/null 2>"$T/lost.err" &
    pid=$!
    wait_for "$T/lost/out/.zqvault-tmp-*"
    sleep 0.5
    closed=$(temps "$T/lost/out")
    zq encrypt "$T/lost/b" -o "$T/lost/out" -q
    expect 0 "run B beside the temporary that run A has closed"
    check "run B removes the temporary that run A closed before its rename" \
        test -n "$closed" -a -z "$(temps "$T/lost/out")"
    wait "$pid"
    got=$?
    check "run A writes its file again and succeeds (exit $got: $(head -c 200 "$T/lost.err"))" test "$got" = 0
    check "run A's file is whole" \
        cmp -s <("$ZQVAULT" decrypt "$T/lost/out/a.php" -o - </dev/null 2>/dev/null) "$T/lost/a/a.php"
    check "and nothing of either run is left" test -z "$(temps "$T/lost/out")"
fi

# --- a run in another PID namespace keeps a live run's temporary -------------
# Run A is stopped while it writes its temporary; run B, in a PID namespace
# of its own (where A's pid names no process), writes to the same directory.
# A's temporary must survive and A must finish.
if [ "$(id -u)" != 0 ] || ! unshare --pid --fork --mount-proc true 2>/dev/null; then
    echo "SKIP: cannot make a PID namespace here (needs root and unshare); namespace case not tested"
else
    mkdir -p "$T/ns-big" "$T/ns-tree"
    for i in $(seq 1 30); do head -c 2097152 /dev/urandom > "$T/ns-big/f$i.bin"; done
    truncate -s 256M "$T/ns-tree/asset.bin"
    printf '<?php echo 3;\n' > "$T/ns-small.php"
    for what in "archive create" encrypt; do
        d="$T/ns-$what"
        mkdir -p "$d"
        case $what in
            "archive create")
                a=(archive create "$d/a.zqa" "$T/ns-big" -q)
                b=(archive create "$d/b.zqa" -q) ;;
            encrypt)
                a=(encrypt "$T/ns-tree" -o "$d" -q)
                mkdir -p "$T/ns-small" && cp "$T/ns-small.php" "$T/ns-small/"
                b=(encrypt "$T/ns-small" -o "$d" -q) ;;
        esac
        "$ZQVAULT" "${a[@]}" </dev/null >"$T/ns-a.out" 2>&1 &
        pid=$!
        wait_for "$d/.zqvault-tmp-*"
        kill -STOP "$pid"
        before=$(temps "$d")
        unshare --pid --fork --mount-proc "$ZQVAULT" "${b[@]}" </dev/null >/dev/null 2>"$T/ns-b.err"
        check "$what: run B in another PID namespace succeeds" test $? = 0
        check "$what: run A's temporary survives run B in another PID namespace" \
            test -n "$before" -a "$(temps "$d")" = "$before"
        kill -CONT "$pid"
        wait "$pid"
        rc=$?
        check "$what: run A finishes after run B (exit $rc: $(head -c 200 "$T/ns-a.out"))" test "$rc" = 0
        check "$what: nothing of A is left behind" test -z "$(temps "$d")"
    done
    zq archive verify "$T/ns-archive create/a.zqa" -q
    expect 0 "the archive that run A made verifies"

    # Runs inside and outside PID namespaces of their own, all at once, into
    # one OUT: their pids coincide, and each removes leftovers in every
    # directory while the others write there. Every run must succeed.
    mkdir -p "$T/many/src/sub"
    for i in $(seq 1 300); do printf '<?php echo %d;\n' "$i" > "$T/many/src/f$i.php"; done
    for i in $(seq 1 50); do ln -s "f$i.php" "$T/many/src/ln$i"; done
    ln -s ../f1.php "$T/many/src/sub/l1"
    failures=0
    for round in 1 2 3; do
        pids=()
        for k in 1 2 3 4; do
            "$ZQVAULT" encrypt "$T/many/src" -o "$T/many/out" -q -j 4 </dev/null 2>>"$T/many.err" &
            pids+=($!)
            unshare --pid --fork --mount-proc "$ZQVAULT" encrypt "$T/many/src" -o "$T/many/out" -q -j 4 \
                </dev/null 2>>"$T/many.err" &
            pids+=($!)
        done
        for p in "${pids[@]}"; do wait "$p" || failures=$((failures + 1)); done
    done
    check "24 concurrent runs in and out of PID namespaces all succeed ($failures failed: $(head -c 300 "$T/many.err"))" \
        test "$failures" = 0
    check "and leave no temporary" test -z "$(temps "$T/many/out")"
fi

finish
