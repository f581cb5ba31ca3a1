#!/bin/bash
# Root creates an archive in a directory that an unprivileged user owns, while
# the user swaps that directory for a link to a root-owned directory. Every
# file-system call of the run is slowed down (strace's delay injection), and
# the swap is made after each call in turn, counted from the tool's opening
# of the directory: from then on the directory is the tool's, and a swap
# must never bring a file into root's directory nor change one there. The
# run either fails and leaves the user's directory as it was, or creates the
# archive, whole, in the directory it opened.
#
# Knobs and needs: tests/hostile/lib.sh (ZQVAULT, ZQ_HOSTILE_FULL,
# ZQ_HOSTILE_DELAY; root, or it exits 77).
. "$(dirname "$0")/lib.sh"
race_setup "root's archive creation" zqtestn$$

# What one run left: a refusal with the user's side as it was, or the
# whole result where the run began; counted in passed or failed.
judge() {
    if [ "$rc" = 1 ]; then
        if [ -z "$(ls -A "$real")" ]; then
            race_refused "failed, nothing left behind"
        else
            bad "$point: the run failed but left in the user's directory: $(ls -A "$real" | tr '\n' ' ')"
        fi
    elif [ "$rc" = 0 ]; then
        if [ "$(ls -A "$real")" = new.zq ] &&
            [ "$("$ZQVAULT" archive ls "$real/new.zq" --password-file "$T/pw" 2>&1 | tr '\n' ' ')" = "a.txt b.txt " ]; then
            race_completed "created in the directory it opened"
        else
            bad "$point: the created archive is not right: $(ls -A "$real" | tr '\n' ' ')"
        fi
    else
        bad "$point: exit $rc: $(head -c 300 "$T/err")"
    fi
}

# The archive is to go into the user's home/arc, empty; root's directory
# holds a file of the archive's name.
prepare() {
    rm -rf "$T/home/arc" "$T/home/arc.moved"
    install -d -o "$uid" -g "$gid" -m 755 "$T/home/arc"
}
# The user's side starts counting when the tool has opened home/arc as a
# directory.
race_points new.zq "$T/home/arc" opened-dir \
    "$ZQVAULT" archive create "$T/home/arc/new.zq" "$T/src" --password-file "$T/pw" -q
race_summary "created in place"
[ "$((caught + completed))" -gt 1 ] || bad "no swap was ever made: the race was not exercised"
race_finish
