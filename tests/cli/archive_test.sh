#!/usr/bin/env bash
# zqvault archive create/add/ls/cat/extract/rm/compact/verify/rekey round trips.
. "$(dirname "$0")/lib.sh"
export ZQVAULT_PASSWORD='correct horse battery'
assets=$SAMPLE_APP/assets
A=$T/assets.zqa

# --- create from a tree -------------------------------------------------------
zq archive create "$A" "$assets"
expect 0 "archive create from a directory"
check "create reports entries" out_has "created $A: 2 entries"
zq archive ls "$A"
expect 0 "archive ls"
check "names are relative to DIR, '/'-separated, sorted" \
    test "$(cat "$OUT")" = "$(printf 'data/products.csv\ngreeting.txt')"
zq archive cat "$A" data/products.csv
expect 0 "archive cat"
check "cat gives the file's bytes" cmp -s "$assets/data/products.csv" "$OUT"

zq archive ls -l "$A"
check "ls -l shows the plaintext size" \
    grep -qE "^ +$(stat -c %s "$assets/greeting.txt") +[0-9]+  [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}  greeting.txt$" "$OUT"
zq archive ls --json "$A"
check "ls --json carries name, size, mtime and sealed size" python3 -c '
import json, sys, time
r = json.load(open(sys.argv[1]))
assert [e["name"] for e in r] == ["data/products.csv", "greeting.txt"], r
assert r[1]["size"] == int(sys.argv[2]), r
assert all(e["sealed_size"] >= 61 and abs(e["mtime"] - time.time()) < 600 for e in r), r
' "$OUT" "$(stat -c %s "$assets/greeting.txt")"

# A tree of many files is committed once: after the header the file holds the
# empty index of a new archive, one record per file and one final index,
# where a commit per file would have left an index record behind for each.
mkdir -p "$T/tree/a/b"
for i in $(seq 1 40); do seq 1 $((i * 10)) > "$T/tree/a/b/f$i.txt"; done
: > "$T/tree/empty.txt"
zq archive create "$T/tree.zqa" "$T/tree"
expect 0 "create from a tree with 40 files"
check "an empty file is left out with a note" err_has "empty.txt: empty file, left out"
records() {
    python3 -c '
import struct, sys
d = open(sys.argv[1], "rb").read()
p, n = 40, 0
while p < len(d):
    p += 8 + struct.unpack_from("<Q", d, p)[0]
    n += 1
print(n if p == len(d) else -1)' "$1"
}
check "create wrote a single commit (42 records for 40 files)" test "$(records "$T/tree.zqa")" = 42

# Another run's temporary in the tree (being written, or left by a killed
# run) is not part of it.
mkdir -p "$T/withtmp/d"; printf 'real\n' > "$T/withtmp/d/real.txt"
printf 'half\n' > "$T/withtmp/d/.zqvault-tmp-4242-7-0123abcd"
zq archive create "$T/withtmp.zqa" "$T/withtmp"
expect 0 "archive create of a tree holding a temporary"
zq archive ls "$T/withtmp.zqa"
check "a temporary in the tree is not stored" test "$(cat "$OUT")" = "d/real.txt"

# --- add ----------------------------------------------------------------------
printf 'first\n' > "$T/note.txt"
zq archive add "$A" "$T/note.txt" --as notes/readme.txt
expect 0 "add --as"
zq archive cat "$A" notes/readme.txt
check "added entry has the given name" test "$(cat "$OUT")" = first
printf 'second\n' > "$T/note.txt"
zq archive add "$A" "$T/note.txt" --as notes/readme.txt
zq archive cat "$A" notes/readme.txt
check "adding an existing name replaces it" test "$(cat "$OUT")" = second
(cd "$T/tree" && setsid -w "$ZQVAULT" archive add "$A" ./a/b/f1.txt a/b/f2.txt -q </dev/null)
zq archive ls "$A"
check "a relative path becomes the name, without './'" out_has "a/b/f1.txt"
zq archive add "$A" "$T/tree/a" --as extra
expect 0 "add a directory with a name prefix"
zq archive ls "$A"
check "directory entries are named below the prefix" out_has "extra/b/f40.txt"
check "ls lists every live entry" test "$(wc -l < "$OUT")" = 45

# --- extract ------------------------------------------------------------------
zq archive extract "$A" -C "$T/x1"
expect 0 "extract all"
check "extract reports the count" out_has "extracted 45 entries"
for f in data/products.csv greeting.txt; do
    check "extracted $f equals the source" cmp -s "$assets/$f" "$T/x1/$f"
done
check "extracted nested entry" cmp -s "$T/tree/a/b/f40.txt" "$T/x1/extra/b/f40.txt"
zq archive extract "$A" greeting.txt notes/readme.txt -C "$T/x2"
expect 0 "extract named entries"
check "only the named entries are extracted" \
    test "$(cd "$T/x2" && find . -type f | sort | tr '\n' ' ')" = "./greeting.txt ./notes/readme.txt "
zq archive extract "$A" no/such -C "$T/x3"
expect 1 "extracting a missing name fails"
check "missing entry named" err_has "entry 'no/such': no such entry"

# --- rm and compact -----------------------------------------------------------
before=$(stat -c %s "$A")
zq archive rm "$A" greeting.txt notes/readme.txt
expect 0 "rm"
zq archive ls "$A"
check "removed entries are gone" bash -c "! grep -qE '^(greeting.txt|notes/readme.txt)$' '$OUT'"
zq archive cat "$A" greeting.txt
expect 1 "cat of a removed entry fails"
check "rm does not shrink the file" test "$(stat -c %s "$A")" -ge "$before"
zq archive rm "$A" greeting.txt
expect 1 "rm of a missing entry fails"
zq archive compact "$A"
expect 0 "compact after rm"
check "compaction shrinks the file" test "$(stat -c %s "$A")" -lt "$before"
zq archive cat "$A" data/products.csv
check "entries survive compaction" cmp -s "$assets/data/products.csv" "$OUT"

# --- verify -------------------------------------------------------------------
zq archive verify "$A"
expect 0 "verify a sound archive"
check "verify summary" out_has "43 entries verified, all authentic"

# Tamper with one byte inside the data of one entry.
head -c 20000 /dev/urandom > "$T/a.bin"
head -c 20000 /dev/urandom > "$T/b.bin"
zq archive create "$T/t.zqa"
zq archive add "$T/t.zqa" "$T/a.bin" --as a.bin
zq archive add "$T/t.zqa" "$T/b.bin" --as b.bin
zq archive ls --json "$T/t.zqa"
off=$(python3 -c 'import json,sys; print([e for e in json.load(open(sys.argv[1])) if e["name"]=="a.bin"][0]["offset"])' "$OUT")
printf '\xff' | dd of="$T/t.zqa" bs=1 seek=$((off + 5000)) conv=notrunc status=none
zq archive verify "$T/t.zqa"
expect 1 "verify fails on a tampered entry"
check "verify names the tampered entry" err_has "entry 'a.bin': FAILED"
check "verify does not blame the intact entry" bash -c "! grep -q b.bin '$ERR'"
check "verify summary counts the failure" out_has "1 of 2 entries FAILED verification"
zq archive verify --json "$T/t.zqa"
expect 1 "verify --json on a tampered archive"
check "verify --json marks exactly the tampered entry" python3 -c '
import json, sys
r = json.load(open(sys.argv[1]))
assert {e["name"]: e["ok"] for e in r["entries"]} == {"a.bin": False, "b.bin": True}, r
assert r["failed"] == 1 and r["ok"] is False, r
' "$OUT"
zq archive cat "$T/t.zqa" a.bin
expect 1 "cat of a tampered entry fails"
check "and says why" err_has "cannot be read: damaged or tampered with"
check "and prints nothing of it" test ! -s "$OUT"

# --- a commit that breaks off: the tool says what the archive holds ---------
# fdatasync number 1 of a commit comes before the header names the new index,
# number 2 after; closing the handle must not commit later what was reported
# as dropped.
if [ -n "${ZQ_FAIL_DATASYNC_LIB:-}" ] && [ -f "$ZQ_FAIL_DATASYNC_LIB" ]; then
    printf 'one\n' > "$T/c1.txt"
    printf 'two\n' > "$T/c2.txt"
    # command | failing sync | message | entries listed afterwards
    while IFS='|' read -r cmd nth why listed; do
        rm -f "$T/c.zqa"
        zq archive create "$T/c.zqa" -q
        zq archive add "$T/c.zqa" "$T/c1.txt" --as keep.txt -q
        [ "$cmd" = rm ] && (cd "$T" && "$ZQVAULT" archive add c.zqa c1.txt c2.txt -q </dev/null)
        (cd "$T" && LD_PRELOAD="$ZQ_FAIL_DATASYNC_LIB" ZQ_FAIL_DATASYNC=$nth setsid -w "$ZQVAULT" archive "$cmd" c.zqa c1.txt c2.txt \
            </dev/null >"$OUT" 2>"$ERR") && rc=0 || rc=$?
        expect 1 "$cmd with sync $nth failing: exit status"
        check "$cmd with sync $nth failing: says '$why'" err_has "$why"
        zq archive ls "$T/c.zqa"
        check "$cmd with sync $nth failing: the archive holds $listed" test "$(tr '\n' ' ' < "$OUT")" = "$listed"
    done <<'CASES'
add|1|nothing was added (2 entries dropped)|keep.txt 
add|2|the 2 entries are in the archive, but a crash may still lose them|c1.txt c2.txt keep.txt 
rm|1|nothing was removed|c1.txt c2.txt keep.txt 
rm|2|the 2 entries are removed, but a crash may still bring them back|keep.txt 
CASES
else
    echo "SKIP: ZQ_FAIL_DATASYNC_LIB not set; broken-off commits not tested"
fi

# --- an archive never holds itself ------------------------------------------
mkdir -p "$T/self/sub"
printf 'x\n' > "$T/self/sub/a.txt"
zq archive create "$T/self/self.zqa" -q
zq archive add "$T/self/self.zqa" "$T/self" --as tree
expect 0 "add a directory that holds the archive"
zq archive add "$T/self/self.zqa" "$T/self" --as tree
zq archive ls "$T/self/self.zqa"
check "the archive is not among its own entries" test "$(tr '\n' ' ' < "$OUT")" = "tree/sub/a.txt "
zq archive add "$T/self/self.zqa" "$T/self/self.zqa" --as me
expect 1 "adding the archive to itself by name"
check "is refused with a reason" err_has "is the archive itself"

# --- links in a tree -----------------------------------------------------------
# A link to a file inside the tree stores that file under the link's name,
# resolved the way the kernel would (".." after a link to a directory goes to
# that directory's parent); a link leading outside is refused unless
# --follow-links; links to directories and dangling links are left out.
L=$T/lt
mkdir -p "$L/lib/inner" "$L/sub"
printf 'inside\n' > "$L/lib/real.txt"
printf 'outside\n' > "$T/outside.txt"
ln -s ../lib/real.txt "$L/sub/in.txt"
ln -s "$L/lib/real.txt" "$L/abs.txt"
ln -s sub/in.txt "$L/hop.txt"
ln -s lib/inner "$L/deep"
ln -s deep/../real.txt "$L/trick.txt"
ln -s lib "$L/libdir"
ln -s nowhere "$L/dangling.txt"
ln -s "$T/outside.txt" "$L/out.txt"
ln -s ../../outside.txt "$L/sub/up.txt"
refused() {
    check "$1: the link to an absolute path outside is refused, by name" \
        err_has "$L/out.txt: link to '$T/outside.txt', outside the tree: refused (--follow-links stores what it points to)"
    check "$1: the link leaving by '..' is refused, by name" err_has "$L/sub/up.txt: link to '../../outside.txt', outside the tree"
}
zq archive create "$T/l1.zqa" "$L"
expect 1 "create from a tree with links out of it"
refused create
check "create: no archive is made" test ! -e "$T/l1.zqa"
zq archive create "$T/l1.zqa" "$L" --follow-links
expect 0 "create --follow-links"
check "create --follow-links: notes what is left out" \
    bash -c "grep -q 'libdir: link to a directory, not followed' '$ERR' && grep -q 'dangling.txt: dangling link, left out' '$ERR'"
zq archive ls "$T/l1.zqa"
check "create --follow-links: the entries" \
    test "$(tr '\n' ' ' < "$OUT")" = "abs.txt hop.txt lib/real.txt out.txt sub/in.txt sub/up.txt trick.txt "
# entry | contents
while IFS='|' read -r name want; do
    zq archive cat "$T/l1.zqa" "$name"
    check "create --follow-links: $name holds '$want'" test "$(cat "$OUT")" = "$want"
done <<'CASES'
sub/in.txt|inside
abs.txt|inside
hop.txt|inside
trick.txt|inside
out.txt|outside
sub/up.txt|outside
CASES

zq archive ls "$A"
cp "$OUT" "$T/names-before"
zq archive add "$A" "$L" --as lt
expect 1 "add of a tree with links out of it"
refused add
zq archive ls "$A"
check "add: nothing is stored" cmp -s "$T/names-before" "$OUT"
zq archive add "$A" "$L" --as lt --follow-links
expect 0 "add --follow-links"
zq archive cat "$A" lt/sub/up.txt
check "add --follow-links: stores what the link points to" test "$(cat "$OUT")" = outside
zq archive add "$A" "$L/out.txt" --as named.txt
expect 0 "add of a link named on the command line"
zq archive cat "$A" named.txt
check "a link named on the command line is followed" test "$(cat "$OUT")" = outside

rm "$L/out.txt" "$L/sub/up.txt"
zq archive create "$T/l2.zqa" "$L"
expect 0 "create from a tree whose links stay inside it"
zq archive cat "$T/l2.zqa" sub/in.txt
check "a link inside the tree stores the file it names" test "$(cat "$OUT")" = inside
zq archive create --help
check "create --help documents --follow-links" out_has "--follow-links"
zq archive add --help
check "add --help documents --follow-links" out_has "--follow-links"

# --- hostile sizes: an entry inflates no further than its index entry says -----
head -c 1048576 /dev/zero > "$T/zeros"
printf 'short\n' > "$T/short"
ZQVAULT_PASSWORD="$ZQVAULT_PASSWORD" "$ZQ_TEST_ARCHIVE" "$T/bomb.zqa" "big=$T/zeros@10" "short=$T/short@4096" "fine=$T/short"
# command | entry | message
while IFS='|' read -r cmd name why; do
    # shellcheck disable=SC2086
    zq archive $cmd
    expect 1 "archive $cmd: a lying entry fails"
    check "archive $cmd: says '$why'" err_has "entry '$name': "
    check "archive $cmd: says '$why'" err_has "$why"
done <<CASES
cat $T/bomb.zqa big|big|inflates beyond the 10 bytes of its index entry
cat $T/bomb.zqa short|short|holds 6 bytes, the index says 4096
extract $T/bomb.zqa -C $T/bx|big|inflates beyond the 10 bytes of its index entry
verify $T/bomb.zqa|big|inflates beyond the 10 bytes of its index entry
verify $T/bomb.zqa|short|holds 6 bytes, the index says 4096
CASES
zq archive cat "$T/bomb.zqa" big
check "cat of a lying entry prints nothing of it" test ! -s "$OUT"
check "extract writes no lying entry, the sound one still" test ! -e "$T/bx/big" -a ! -e "$T/bx/short" -a -f "$T/bx/fine"

# --- a name the index cannot hold --------------------------------------------
zq archive ls "$A"
cp "$OUT" "$T/names-before"
long=$(head -c 65536 /dev/zero | tr '\0' n)
zq archive add "$A" "$assets/greeting.txt" --as "$long"
expect 1 "add of a name longer than 65535 bytes fails"
check "and says why, with the name cut short" err_has "entry '$(head -c 60 /dev/zero | tr '\0' n)...': name longer than 65535 bytes"
zq archive ls "$A"
check "and stores nothing" cmp -s "$T/names-before" "$OUT"

# --- rekey ---------------------------------------------------------------------
printf 'staple of a new horse\n' > "$T/newpw"
printf 'a third one\n' > "$T/thirdpw"
# The entries' names and bytes, extracted under the password of FILE.
contents() {  # contents ARCHIVE PWFILE DIR
    rm -rf "$3"
    setsid -w "$ZQVAULT" archive extract -q "$1" -C "$3" --password-file "$2" </dev/null >/dev/null 2>&1
}
# Which of the password files open ARCHIVE (space-separated).
opens_under() {  # opens_under ARCHIVE PWFILE...
    local a=$1 f got=
    shift
    for f in "$@"; do
        setsid -w "$ZQVAULT" archive verify -q "$a" --password-file "$f" </dev/null >/dev/null 2>&1 && got="$got${got:+ }$f"
    done
    echo "$got"
}
R=$T/rekey/r.zqa
mkdir -p "$T/rekey"
zq archive create -q "$R" "$T/tree"
zq archive rm -q "$R" a/b/f3.txt
chmod 0640 "$R"
ln -s r.zqa "$T/rekey/link.zqa"
contents "$R" "$T/pw" "$T/rk-before"
zq archive rekey "$T/rekey/link.zqa" --new-password-file "$T/newpw"
expect 0 "rekey via --new-password-file"
check "rekey reports the entries" out_has "rekeyed $T/rekey/link.zqa: 39 entries under the new password"
check "only the new password opens it" test "$(opens_under "$R" "$T/pw" "$T/newpw")" = "$T/newpw"
zq archive ls "$R"
expect 1 "the old password is refused"
check "and said so" err_has "cannot open: wrong password or corrupted archive"
contents "$R" "$T/newpw" "$T/rk-after"
check "every entry is kept, byte for byte" diff -r "$T/rk-before" "$T/rk-after"
check "the mode is kept" test "$(stat -c %a "$R")" = 640
check "the link stays a link to it" test "$(readlink "$T/rekey/link.zqa")" = r.zqa
check "no temporary is left" test "$(cd "$T/rekey" && find . -mindepth 1 | sort | tr '\n' ' ')" = "./link.zqa ./r.zqa "

# Refusals leave the archive as it was. ZQVAULT_PASSWORD is the current
# password, never the new one.
cp "$R" "$T/rk-copy"
# args | status | message
while IFS='|' read -r args status why; do
    # shellcheck disable=SC2086
    zq archive rekey "$R" $args
    expect "$status" "rekey $args: exit status"
    check "rekey $args: says '$why'" err_has "$why"
    check "rekey $args: the archive is untouched" cmp -s "$R" "$T/rk-copy"
done <<CASES
--password-file $T/newpw|2|no new password: give --new-password-file FILE (no terminal to ask on)
--password-file $T/newpw --new-password-file $T/newpw|1|the new password is the current one
--password-file $T/badpw --new-password-file $T/thirdpw|1|cannot open: wrong password or corrupted archive
--password-file $T/newpw --new-password-file $T/no-such-file|1|no-such-file: cannot read password file
--password-file $T/newpw --new-password hunter2|2|passwords are not accepted on the command line
CASES
check "a password given on the command line is not repeated" bash -c "! grep -q hunter2 '$ERR'"

# A rekey whose writing breaks off (each of the syncs of the new file's two
# commits in turn) says so and leaves the archive as it was, under the old
# password, with no temporary behind.
if [ -n "${ZQ_FAIL_DATASYNC_LIB:-}" ] && [ -f "$ZQ_FAIL_DATASYNC_LIB" ]; then
    for nth in 1 2 3 4; do
        (cd "$T/rekey" && LD_PRELOAD="$ZQ_FAIL_DATASYNC_LIB" ZQ_FAIL_DATASYNC=$nth setsid -w "$ZQVAULT" archive rekey \
            r.zqa --password-file "$T/newpw" --new-password-file "$T/thirdpw" </dev/null >"$OUT" 2>"$ERR") && rc=0 || rc=$?
        expect 1 "rekey with sync $nth failing: exit status"
        check "rekey with sync $nth failing: says so" err_has "rekey failed: reading, writing, syncing or locking the file failed (the archive was left as it was, under the old password)"
        check "rekey with sync $nth failing: the archive is untouched" cmp -s "$R" "$T/rk-copy"
        check "rekey with sync $nth failing: no temporary is left" test -z "$(find "$T/rekey" -name '*.tmp*')"
    done
fi

if python3 -c 'import pty' 2>/dev/null; then
    P=$here/tty_prompt.py
    rc=0; python3 "$P" "$T/tty" 'staple of a new horse' 'typed new' 'typed new' -- "$ZQVAULT" archive rekey "$R" || rc=$?
    expect 0 "rekey asks for the current password once and the new one twice"
    check "the three prompts are shown in turn" python3 -c '
import sys
t = open(sys.argv[1], "rb").read().decode(errors="replace")
want = ["Password for " + sys.argv[2] + ": ", "New password for " + sys.argv[2] + ": ", "Repeat new password: "]
pos = [t.find(w) for w in want]
assert all(p >= 0 for p in pos) and pos == sorted(pos), (pos, t)
' "$T/tty" "$R"
    check "no password is echoed" bash -c "! grep -qE 'typed new|staple' '$T/tty'"
    printf 'typed new\n' > "$T/typedpw"
    check "the typed password is the archive's now" test "$(opens_under "$R" "$T/newpw" "$T/typedpw")" = "$T/typedpw"
    cp "$R" "$T/rk-copy"
    rc=0; python3 "$P" "$T/tty" 'one' 'two' -- "$ZQVAULT" archive rekey "$R" --password-file "$T/typedpw" || rc=$?
    expect 1 "rekey with two different new passwords"
    check "the mismatch is reported" grep -q 'the two passwords do not match' "$T/tty"
    check "and the archive is untouched" cmp -s "$R" "$T/rk-copy"
    rc=0; python3 "$P" "$T/tty" '' -- "$ZQVAULT" archive rekey "$R" --password-file "$T/typedpw" || rc=$?
    expect 1 "an empty new password"
    check "is refused" grep -q 'empty password' "$T/tty"
    check "and the archive is untouched" cmp -s "$R" "$T/rk-copy"
else
    echo "SKIP: python3 pty module not available; rekey prompt not tested"
fi

# Writers while a rekey runs: each add uses the old password and, once that
# is refused, the new one. An add that reports success is in the rekeyed
# archive; one that fails says so and leaves nothing behind.
W=$T/rekey/w.zqa
mkdir -p "$T/big"
for i in $(seq 1 40); do head -c 262144 /dev/urandom > "$T/big/f$i"; done
zq archive create -q "$W" "$T/big" --password-file "$T/pw"
printf 'written while rekeying\n' > "$T/wdata"
(
    for j in $(seq 1 400); do
        for f in "$T/pw" "$T/newpw"; do
            if setsid -w "$ZQVAULT" archive add -q "$W" "$T/wdata" --as "w/$j" --password-file "$f" \
                    </dev/null >/dev/null 2>>"$T/w.err"; then
                echo "w/$j $f"
                break
            fi
        done
        [ -e "$T/rekeyed" ] && [ "$j" -gt "$(cat "$T/rekeyed")" ] && break
    done > "$T/w.acked"
) &
writer=$!
until [ -s "$T/w.acked" ]; do sleep 0.05; done
zq archive rekey "$W" --password-file "$T/pw" --new-password-file "$T/newpw"
expect 0 "rekey while another process adds"
echo $(($(wc -l < "$T/w.acked") + 10)) > "$T/rekeyed"
wait "$writer"
zq archive ls "$W" --password-file "$T/newpw"
sort "$OUT" > "$T/w.listed"
cut -d' ' -f1 "$T/w.acked" | sort > "$T/w.names"
check "every acknowledged add is in the rekeyed archive" test -z "$(comm -23 "$T/w.names" "$T/w.listed")"
check "adds landed both before and after the rekey" \
    bash -c "grep -q ' $T/pw\$' '$T/w.acked' && grep -q ' $T/newpw\$' '$T/w.acked'"
check "no entry appears that no add acknowledged" \
    test -z "$(comm -13 "$T/w.names" <(grep '^w/' "$T/w.listed"))"
check "failed adds failed cleanly (wrong password, or the commit refused)" \
    bash -c "! grep -v -e 'cannot open: wrong password or corrupted archive' -e 'cannot store' -e 'nothing was added' '$T/w.err'"
check "the rekeyed archive verifies" test "$(opens_under "$W" "$T/pw" "$T/newpw")" = "$T/newpw"
echo "writers during a rekey: $(grep -c " $T/pw\$" "$T/w.acked") adds under the old password," \
    "$(grep -c " $T/newpw\$" "$T/w.acked") under the new one, $(grep -c . "$T/w.err") refused"

# A rekey killed at some point of its run: the archive opens under exactly
# one of the two passwords, with every entry; the next rekey completes and
# leaves no temporary behind.
contents "$W" "$T/newpw" "$T/w-before"
t0=$(date +%s%N)
zq archive rekey -q "$W" --password-file "$T/newpw" --new-password-file "$T/thirdpw"
t1=$(date +%s%N)
run_ms=$(((t1 - t0) / 1000000 + 1))
cur=$T/thirdpw next=$T/newpw kills=0 moved=0 stayed=0
for sig in TERM KILL TERM KILL TERM KILL TERM KILL; do
    "$ZQVAULT" archive rekey -q "$W" --password-file "$cur" --new-password-file "$next" </dev/null >/dev/null 2>&1 &
    pid=$!
    sleep "$(awk -v r="$RANDOM" -v l="$run_ms" 'BEGIN { printf "%.3f", r / 32767 * l * 1.3 / 1000 }')"
    kill -s "$sig" "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    kills=$((kills + 1))
    under=$(opens_under "$W" "$cur" "$next")
    if [ "$under" = "$next" ]; then
        moved=$((moved + 1)); t=$cur; cur=$next; next=$t
    elif [ "$under" = "$cur" ]; then
        stayed=$((stayed + 1))
    fi
    check "SIG$sig within a run of $run_ms ms: opens under exactly one password" test "$under" = "$cur"
    contents "$W" "$cur" "$T/w-after"
    check "SIG$sig: every entry is there" diff -r "$T/w-before" "$T/w-after"
done
echo "interrupted rekeys: $kills kills, $moved completed, $stayed left under the old password"
zq archive rekey -q "$W" --password-file "$cur" --new-password-file "$next"
expect 0 "a rekey after the interrupted ones"
check "leaves no temporary behind" test -z "$(find "$T/rekey" -name '*.tmp*')"

finish
