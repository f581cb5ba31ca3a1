#!/bin/bash
# Root compacts an archive that an unprivileged user owns, in a directory of
# that user's, while the user swaps the archive's directory for a link to a
# root-owned directory holding a root-owned file of the archive's name. Every
# file-system call of the compaction is slowed down (strace's delay
# injection), and the swap is made after each call in turn. Whenever it lands,
# root's file keeps owner, mode, inode and content, root's directory receives
# nothing, and the compaction either fails with the archive as it was or
# compacts it in its own directory.
#
# Knobs and needs: tests/hostile/lib.sh (ZQVAULT, ZQ_HOSTILE_FULL,
# ZQ_HOSTILE_DELAY; root, or it exits 77).
. "$(dirname "$0")/lib.sh"
race_setup "root's compaction" zqtestc$$

# The user's archive, home/arc/store.zq, starts each run as pristine.zq.
"$ZQVAULT" archive create "$T/pristine.zq" "$T/src" --password-file "$T/pw" -q &&
    "$ZQVAULT" archive rm "$T/pristine.zq" a.txt --password-file "$T/pw" -q ||
    { echo "FAIL: cannot make the archive"; exit 1; }

# What one run left: a refusal with the user's side as it was, or the
# whole result where the run began; counted in passed or failed.
judge() {
    if [ "$(ls -A "$real")" != store.zq ]; then
        bad "$point: left in the archive's directory: $(ls -A "$real" | tr '\n' ' ')"
    elif [ "$rc" = 1 ]; then
        if cmp -s "$T/pristine.zq" "$real/store.zq"; then
            race_refused "failed, archive as it was"
        else
            bad "$point: the compaction failed but changed the archive"
        fi
    elif [ "$rc" = 0 ]; then
        if [ "$("$ZQVAULT" archive ls "$real/store.zq" --password-file "$T/pw" 2>&1)" = b.txt ] &&
            [ "$(stat -c '%u:%g %a' "$real/store.zq")" = "$uid:$gid 600" ]; then
            race_completed "compacted in its own directory"
        else
            bad "$point: the compacted archive is not right: $(stat -c '%u:%g %a' "$real/store.zq")"
        fi
    else
        bad "$point: exit $rc: $(head -c 300 "$T/err")"
    fi
}

# The user's archive as it was before each run.
prepare() { install -o "$uid" -g "$gid" -m 600 "$T/pristine.zq" "$T/home/arc/store.zq"; }
# The user's side starts counting at the first call on the archive's path.
race_points store.zq "$T/home/arc/store.zq" any \
    "$ZQVAULT" archive compact "$T/home/arc/store.zq" --password-file "$T/pw" -q
# The last run made its calls without a swap.
race_summary "compacted in place"
[ "$caught" -gt 0 ] || bad "no swap was ever caught: the race was not exercised"
race_finish
