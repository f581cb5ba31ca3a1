#!/bin/bash
# Root compacts an archive that an unprivileged user owns, in a directory of
# that user's, while the user swaps a directory on the archive's way for a
# link to a root-owned directory that holds root-owned files of the same
# names at the same place: the archive's own directory, and the directory
# above it, each in a pass of its own. Root's side holds a file of the
# archive's name and one of the name of compaction's temporary, which a run
# that lost track of its directory would remove or replace. Every call of
# the compaction on the archive or its directory (by name or descriptor) is
# slowed down (strace's delay injection), and the swap is made after each
# such call in turn: the calls between them work on descriptors of files
# alone and resolve no path that a swap changes, and leaving them out keeps
# a run per point affordable. Whenever it lands, root's files keep owner,
# mode, inode and content, root's directory receives nothing, and the
# compaction either fails with the archive as it was or compacts it in its
# own directory.
#
# Knobs and needs: tests/hostile/lib.sh (ZQVAULT, ZQ_HOSTILE_DELAY; root,
# or it exits 77). Every call is a swap point here, whatever ZQ_HOSTILE_FULL
# says.
. "$(dirname "$0")/lib.sh"
race_setup "root's compaction" zqtestc$$
stride=1
arcdir=$T/home/arc/box
install -d -o "$uid" -g "$gid" -m 755 "$arcdir"
trace_paths=("$arcdir/store.zq" "$arcdir")

# The user's archive, home/arc/box/store.zq, starts each run as pristine.zq.
"$ZQVAULT" archive create "$T/pristine.zq" "$T/src" --password-file "$T/pw" -q &&
    "$ZQVAULT" archive rm "$T/pristine.zq" a.txt --password-file "$T/pw" -q ||
    { echo "FAIL: cannot make the archive"; exit 1; }

# What one run left: a refusal with the user's side as it was, or the
# whole result where the run began; counted in passed or failed.
judge() {
    if [ "$(ls -A "$arcdir")" != store.zq ]; then
        bad "$point: left in the archive's directory: $(ls -A "$arcdir" | tr '\n' ' ')"
    elif [ "$rc" = 1 ]; then
        if cmp -s "$T/pristine.zq" "$arcdir/store.zq"; then
            race_refused "failed, archive as it was"
        else
            bad "$point: the compaction failed but changed the archive"
        fi
    elif [ "$rc" = 0 ]; then
        if [ "$("$ZQVAULT" archive ls "$arcdir/store.zq" --password-file "$T/pw" 2>&1)" = b.txt ] &&
            [ "$(stat -c '%u:%g %a' "$arcdir/store.zq")" = "$uid:$gid 600" ]; then
            race_completed "compacted in its own directory"
        else
            bad "$point: the compacted archive is not right: $(stat -c '%u:%g %a' "$arcdir/store.zq")"
        fi
    else
        bad "$point: exit $rc: $(head -c 300 "$T/err")"
    fi
}

# The user's archive as it was before each run.
prepare() { install -o "$uid" -g "$gid" -m 600 "$T/pristine.zq" "$arcdir/store.zq"; }

# level | the directory swapped | root's files, below the link's target
while IFS='|' read -r level dir files; do
    echo "-- swapping $level"
    swap_dir=$dir caught=0 completed=0
    # The user's side starts counting at the first call on the archive's path.
    race_points "$files" "$arcdir/store.zq" any \
        "$ZQVAULT" archive compact "$arcdir/store.zq" --password-file "$T/pw" -q
    # The last run made its calls without a swap.
    race_summary "compacted in place"
    [ "$caught" -gt 0 ] || bad "$level: no swap was ever caught: the race was not exercised"
done <<LEVELS
the archive's directory|$arcdir|store.zq store.zq.compact.tmp
the directory above it|$T/home/arc|box/store.zq box/store.zq.compact.tmp
LEVELS
race_finish
