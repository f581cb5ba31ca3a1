#!/usr/bin/env bash
# Interrupts zqvault encrypt and zqvault archive create at random points,
# with SIGINT, SIGTERM or SIGKILL, and checks what each leaves:
# - SIGINT/SIGTERM: no temporary file, and no archive from a create;
# - SIGKILL: the next run finishes, removes the dead run's temporaries, and
#   writes the same tree as an uninterrupted run.
#   interrupt_soak.sh ZQVAULT ROUNDS SCRATCH
# Ends with "interrupted runs: N (...), 0 problems" and exit 0, or lists them.
set -u
zqvault=$1 rounds=$2 T=$3
rm -rf "$T" && mkdir -p "$T/src/a/b"
export ZQVAULT_PASSWORD=soak-password
for i in $(seq 1 40); do
    { printf '<?php\n'; seq 1 $((i * 200)) | sed "s/.*/\$v[] = & * $i;/"; } > "$T/src/a/f$i.php"
done
for i in 1 2 3; do head -c $((i * 8 * 1048576)) /dev/urandom > "$T/src/a/b/asset$i.bin"; done
"$zqvault" encrypt "$T/src" -o "$T/ref" -q </dev/null || { echo "reference run failed"; exit 1; }
set -m  # each run in a job of its own, so that SIGINT reaches it
problems=0 n=0 kills=0
problem() { problems=$((problems + 1)); echo "PROBLEM (round $r, $what, SIG$sig after ${delay}s): $*"; }
temps() { find "$@" -name '.zqvault-tmp-*' 2>/dev/null; }
entries=$(find "$T/src" -type f | wc -l)
# An archive left by an interrupted create is one that finished before the
# signal: it must hold every file, and every entry must verify.
whole_archive() {
    "$zqvault" archive verify "$T/arc/x.zqa" -q </dev/null >/dev/null 2>&1 || problem "a damaged archive was left"
    [ "$("$zqvault" archive ls "$T/arc/x.zqa" </dev/null 2>/dev/null | wc -l)" = "$entries" ] ||
        problem "an incomplete archive was left"
}
sigs=(INT TERM KILL)
for r in $(seq 1 "$rounds"); do
    sig=${sigs[RANDOM % 3]}
    delay=0.$(printf '%03d' $((RANDOM % 600)))
    if [ $((r % 2)) = 0 ]; then
        what=encrypt
        rm -rf "$T/out"
        "$zqvault" encrypt "$T/src" -o "$T/out" -q -j 2 </dev/null >/dev/null 2>&1 &
    else
        what=create
        rm -rf "$T/arc" && mkdir -p "$T/arc"
        "$zqvault" archive create "$T/arc/x.zqa" "$T/src" -q </dev/null >/dev/null 2>&1 &
    fi
    pid=$!
    sleep "$delay"
    kill -"$sig" "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    n=$((n + 1))
    if [ "$sig" != KILL ]; then
        dir=$T/out
        [ $what = create ] && dir=$T/arc
        [ -z "$(temps "$dir")" ] || problem "temporary files left: $(temps "$dir" | head -3)"
        [ $what = create ] && [ -e "$T/arc/x.zqa" ] && whole_archive
        continue
    fi
    kills=$((kills + 1))
    if [ $what = encrypt ]; then
        "$zqvault" encrypt "$T/src" -o "$T/out" -q </dev/null >/dev/null 2>&1 || problem "the re-run failed"
        [ -z "$(temps "$T/out")" ] || problem "the re-run left temporaries: $(temps "$T/out" | head -3)"
        diff -r "$T/ref" "$T/out" >/dev/null || problem "the re-run's tree differs from an uninterrupted run"
    else
        if [ -e "$T/arc/x.zqa" ]; then
            whole_archive
        else
            "$zqvault" archive create "$T/arc/x.zqa" "$T/src" -q </dev/null >/dev/null 2>&1 || problem "the re-run failed"
            [ -z "$(temps "$T/arc")" ] || problem "the re-run left temporaries: $(temps "$T/arc" | head -3)"
        fi
    fi
done
set +m
rm -rf "$T"
echo "interrupted runs: $n ($kills killed outright), $problems problems"
[ "$problems" = 0 ]
