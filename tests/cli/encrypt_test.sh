#!/usr/bin/env bash
# zqvault encrypt / decrypt / inspect on trees, as a build step runs them.
. "$(dirname "$0")/lib.sh"

# A tree with everything encrypt has to tell apart.
src=$T/src
mkdir -p "$src/lib/deep" "$src/views" "$src/assets" "$src/vendor/pkg"
printf '<?php echo "index-marker-%s\\n";\n' one > "$src/index.php"
printf '<?php function helper() { return "helper-marker"; }\n' > "$src/lib/helper.inc"
printf '<?php echo "deep";\n' > "$src/lib/deep/x.php"
printf '<p><?= "view-marker" ?></p>\n' > "$src/views/page.phtml"
printf 'body { color: red; }\n' > "$src/assets/site.css"
printf '<?php echo "vendor";\n' > "$src/vendor/pkg/lib.php"
: > "$src/empty.php"
printf '<?php echo "secret config";\n' > "$src/config.php"
chmod 0600 "$src/config.php"
touch -d '2001-02-03 04:05:06' "$src/lib/helper.inc"
ln -s lib/helper.inc "$src/link.inc"
"$ZQVAULT" encrypt "$src/index.php" -o "$T/pre.php" -q </dev/null
cp "$T/pre.php" "$src/already.php"

# --- mirror tree, scramble mode ---------------------------------------------
zq encrypt "$src" -o "$T/out"
expect 0 "encrypt a tree"
check "quiet on success: nothing on stderr" test ! -s "$T/err"
check "summary counts encrypted, copied and skipped files" \
    out_has "encrypted 6 files, copied 2, skipped 1 (already encrypted), 1 link"
check "the skipped file is named" out_has "skipped already.php: already encrypted"
for f in index.php lib/helper.inc lib/deep/x.php views/page.phtml vendor/pkg/lib.php config.php; do
    check "$f is scrambled" is_scrambled "$T/out/$f"
done
check "non-PHP file copied unchanged" cmp -s "$src/assets/site.css" "$T/out/assets/site.css"
check "already encrypted file copied as it is" cmp -s "$src/already.php" "$T/out/already.php"
check "empty PHP file copied (nothing to encrypt)" cmp -s "$src/empty.php" "$T/out/empty.php"
check "permission bits kept" test "$(stat -c %a "$T/out/config.php")" = 600
check "mtime kept" test "$(stat -c %Y "$T/out/lib/helper.inc")" = "$(stat -c %Y "$src/lib/helper.inc")"
check "links recreated, not followed" test "$(readlink "$T/out/link.inc")" = lib/helper.inc
check "no temporary files left" test -z "$(find "$T/out" -name '.zqvault-tmp-*')"

for f in index.php lib/helper.inc views/page.phtml config.php; do
    zq decrypt "$T/out/$f" -o "$T/dec"
    expect 0 "decrypt $f"
    check "decrypt $f gives the source back" cmp -s "$src/$f" "$T/dec"
done
zq decrypt "$T/out/index.php" -o -
check "decrypt -o - writes to stdout" cmp -s "$src/index.php" "$OUT"
# Mode and times come from the encrypted file and are set before the
# recovered file takes its name (a name looked up again could lead elsewhere).
chmod 0640 "$T/out/config.php"; touch -d '2001-02-03 04:05:06' "$T/out/config.php"
rm -f "$T/dec"; zq decrypt "$T/out/config.php" -o "$T/dec"
check "decrypt -o gives the encrypted file's mode and mtime" \
    test "$(stat -c '%a %Y' "$T/dec")" = "$(stat -c '%a %Y' "$T/out/config.php")"

zq inspect "$T/out/index.php" "$T/out/assets/site.css"
expect 0 "inspect"
check "inspect names format and mode" out_has "index.php: encrypted ZQ_ENC_V3 (generation 3), scramble mode"
check "inspect tells plain files" out_has "site.css: not encrypted"

# --- parallel runs produce the same bytes -----------------------------------
many=$T/many
mkdir -p "$many"
for i in $(seq 1 300); do
    d=$many/d$((i % 7))
    mkdir -p "$d"
    { printf '<?php\n// file %d\n' "$i"; seq 1 $((i * 3)) | sed "s/.*/\$v[] = & * $i;/"; } > "$d/f$i.php"
done
zq encrypt "$many" -o "$T/many1" -j 1
expect 0 "encrypt with -j 1"
zq encrypt "$many" -o "$T/many8" -j 8
expect 0 "encrypt with -j 8"
check "-j 1 and -j 8 give identical trees" diff -r "$T/many1" "$T/many8"
zq decrypt "$T/many8/d3/f122.php" -o "$T/dec"
check "a file from the parallel run decrypts to its own source" cmp -s "$many/d3/f122.php" "$T/dec"

# --- selection ---------------------------------------------------------------
# pattern | file | expected: enc (encrypted) or plain
while read -r opts file want; do
    rm -rf "$T/sel"
    # shellcheck disable=SC2086
    zq encrypt "$src" -o "$T/sel" $opts
    if [ "$want" = enc ]; then
        check "with '$opts', $file is encrypted" is_scrambled "$T/sel/$file"
    else
        check "with '$opts', $file is copied plain" cmp -s "$src/$file" "$T/sel/$file"
    fi
done <<'CASES'
--exclude=vendor                    vendor/pkg/lib.php   plain
--exclude=vendor                    lib/deep/x.php       enc
--exclude=lib/*                     lib/deep/x.php       plain
--exclude=lib/*                     index.php            enc
--exclude=*.inc                     lib/helper.inc       plain
--include=*.css                     assets/site.css      enc
--include=*.css                     index.php            plain
--include=views                     views/page.phtml     enc
--include=./lib/deep/*              lib/deep/x.php       enc
--include=./lib/deep/*              lib/helper.inc       plain
CASES

# --- dry run -----------------------------------------------------------------
zq encrypt "$src" -o "$T/dry" --dry-run
expect 0 "dry run"
check "dry run writes nothing" test ! -e "$T/dry"
check "dry run lists what it would encrypt" out_has "encrypt  lib/helper.inc"
check "dry run lists what it would skip" out_has "skip     already.php (already encrypted)"

# --- AES mode ----------------------------------------------------------------
zq encrypt "$src" -o "$T/aes" --aes --password-file "$T/pw"
expect 0 "encrypt --aes"
check "AES output is in AES mode" is_aes "$T/aes/lib/helper.inc"
zq inspect "$T/aes/lib/helper.inc"
expect 0 "inspect an AES file"
check "inspect reports AES mode" out_has "AES-256-GCM mode"
check "inspect never shows plaintext of an AES file" bash -c "! grep -q helper-marker '$OUT' '$ERR'"
zq inspect --json "$T/aes/lib/helper.inc" "$T/out/index.php" "$src/index.php"
check "inspect --json parses, AES plaintext size unknown, scramble size known" python3 -c '
import json, sys
r = json.load(open(sys.argv[1]))
assert [x["mode"] for x in r[:2]] == ["aes", "scramble"], r
assert r[0]["plaintext_size"] is None and r[1]["plaintext_size"] == int(sys.argv[2]), r
assert r[2]["format"] == "plain", r
' "$OUT" "$(stat -c %s "$src/index.php")"
rm -f "$T/dec"
zq decrypt "$T/aes/lib/helper.inc" -o "$T/dec" --password-file "$T/badpw"
expect 1 "decrypt with a wrong password fails"
check "wrong password is reported with the file" err_has "helper.inc: cannot decrypt: wrong password or damaged file"
check "no output written on failure" test ! -e "$T/dec"
ZQVAULT_PASSWORD='correct horse battery' zq decrypt "$T/aes/lib/helper.inc" -o "$T/dec"
expect 0 "decrypt with the password from the environment"
check "AES round trip" cmp -s "$src/lib/helper.inc" "$T/dec"

# --- inspect on damaged files ------------------------------------------------
# What the header alone shows, for each way a file can be broken; the line
# names the problem and the run fails.
mkdir -p "$T/bad"
ZQVAULT_PASSWORD='correct horse battery' zq archive create "$T/bad/arc.zqa" "$src/lib"
expect 0 "an archive to damage"
python3 - "$T/out/index.php" "$T/aes/lib/helper.inc" "$T/bad" <<'PY'
import struct, sys, zlib
scr, aes, d = open(sys.argv[1], 'rb').read(), open(sys.argv[2], 'rb').read(), sys.argv[3]
arc = open(d + '/arc.zqa', 'rb').read()
def header(b, index):
    b = bytearray(b); b[28:36] = struct.pack('<Q', index)
    b[36:40] = struct.pack('<I', zlib.crc32(bytes(b[:36]))); return bytes(b)
files = {
    'cut.php': b'ZQ_ENC_V3\x03\x01',
    'aes_short.php': aes[:60],
    'mode7.php': scr[:10] + b'\x07' + scr[11:],
    'v2_empty.php': b'ZQ_ENC_V2',
    'crc.zqa': arc[:20] + bytes([arc[20] ^ 1]) + arc[21:],
    'cut.zqa': arc[:39],
    'outside.zqa': header(arc, len(arc)),
    'inside.zqa': header(arc, 39),
}
for name, data in files.items(): open(d + '/' + name, 'wb').write(data)
PY
arc_size=$(stat -c %s "$T/bad/arc.zqa")
while IFS='|' read -r f want; do
    zq inspect "$T/bad/$f"
    expect 1 "inspect $f fails"
    check "inspect $f: $want" out_has "$f: $want"
done <<TABLE
cut.php|encrypted ZQ_ENC_V3 (generation 3), scramble mode, 11 bytes; damaged: header is cut short
aes_short.php|encrypted ZQ_ENC_V3 (generation 3), AES-256-GCM mode, 60 bytes; damaged: too short for an AES-mode file
v2_empty.php|encrypted ZQ_ENC_V2 (generation 2), scramble mode, 9 bytes; damaged: payload cannot be decoded
crc.zqa|archive ZQARC001, $arc_size bytes; damaged: archive header is damaged (bad version or checksum)
cut.zqa|archive ZQARC001, 39 bytes; damaged: archive header is damaged (bad version or checksum)
outside.zqa|archive ZQARC001, $arc_size bytes; damaged: index offset lies outside the file
inside.zqa|archive ZQARC001, $arc_size bytes; damaged: index offset lies outside the file
TABLE
zq inspect --json "$T/bad/mode7.php" "$T/bad/arc.zqa" "$T/bad/cut.php"
expect 1 "inspect --json fails when one file is damaged"
check "inspect --json: mode byte 7 reads as scramble, the archive's index offset, no mode byte in a cut header" python3 -c '
import json, struct, sys
r = json.load(open(sys.argv[1]))
assert r[0]["mode"] == "scramble" and r[0]["mode_byte"] == 7 and r[0]["plaintext_size"] > 0, r[0]
arc = open(sys.argv[2], "rb").read()
assert r[1]["format"] == "ZQARC001" and r[1]["index_offset"] == struct.unpack("<Q", arc[28:36])[0], r[1]
assert r[1]["damaged"] is False, r[1]
assert "mode_byte" not in r[2] and r[2]["damaged"] is True, r[2]
' "$OUT" "$T/bad/arc.zqa"

# --- in place ----------------------------------------------------------------
cp -a "$src" "$T/inplace"
printf '<?php echo "outside";\n' > "$T/outside.php"
ln -s "$T/outside.php" "$T/inplace/outside-link.php"
zq encrypt "$T/inplace" --in-place
expect 0 "encrypt --in-place"
check "in place: PHP files replaced by encrypted ones" is_scrambled "$T/inplace/lib/deep/x.php"
check "in place: mode kept" test "$(stat -c %a "$T/inplace/config.php")" = 600
check "in place: other files untouched" cmp -s "$src/assets/site.css" "$T/inplace/assets/site.css"
check "in place: a link out of the tree is not followed" cmp -s "$T/outside.php" <(printf '<?php echo "outside";\n')
check "in place: link itself kept" test -L "$T/inplace/outside-link.php"
zq encrypt "$T/inplace" --in-place
check "a second in-place run encrypts nothing" out_has "encrypted 0 files in place, skipped 7 (already encrypted)"
zq decrypt "$T/inplace/index.php" -o "$T/dec"
check "in-place result decrypts to the source" cmp -s "$src/index.php" "$T/dec"

# --- AES: one salt and one key derivation per run, an IV per file ----------
field() { od -An -tx1 -j"$2" -N"$3" "$1" | tr -d ' \n'; }  # FILE OFFSET LENGTH
salts() { for f in "$@"; do field "$f" 17 16; echo; done | sort -u; }
aes_files=("$T/aes/index.php" "$T/aes/lib/helper.inc" "$T/aes/lib/deep/x.php" "$T/aes/config.php")
check "every file of one AES run carries the run's salt" test "$(salts "${aes_files[@]}" | wc -l)" = 1
check "every file of one AES run has its own IV" \
    test "$(for f in "${aes_files[@]}"; do field "$f" 33 12; echo; done | sort -u | wc -l)" = ${#aes_files[@]}
zq encrypt "$src" -o "$T/aes2" --aes --password-file "$T/pw"
check "a second run draws a new salt" test "$(salts "$T/aes/index.php" "$T/aes2/index.php" | wc -l)" = 2
ZQVAULT_PASSWORD='correct horse battery' zq decrypt "$T/aes2/lib/deep/x.php" -o "$T/dec"
check "a file of the run decrypts with the password alone" cmp -s "$src/lib/deep/x.php" "$T/dec"

# --- the mirror is written beneath OUT only ---------------------------------
# What an earlier run (or anyone) left in OUT must never carry a write, a
# mode or a time change outside it. Each case prepares OUT, runs once, and
# checks the outside directory and file, which must stay exactly as made.
# case | what is in OUT before the run | status | stderr mentions
while IFS='|' read -r name setup want why; do
    rm -rf "$T/m" "$T/victim" && mkdir -p "$T/m/src/sub" "$T/m/out" "$T/victim"
    printf '<?php echo "v";\n' > "$T/m/src/sub/v.php"
    printf '<?php echo "f";\n' > "$T/m/src/f.php"
    ln -s sub/v.php "$T/m/src/l.php"
    printf 'outside\n' > "$T/victim/v.php"
    cp "$T/victim/v.php" "$T/victim/target.php"
    chmod 0750 "$T/victim"
    touch -d '2001-01-01' "$T/victim/v.php" "$T/victim"
    before=$(stat -c '%a %Y' "$T/victim" "$T/victim/v.php" "$T/victim/target.php")
    (cd "$T/m/out" && eval "$setup")
    zq encrypt "$T/m/src" -o "$T/m/out"
    expect "$want" "mirror, $name: exit status"
    [ -n "$why" ] && check "mirror, $name: reported" err_has "$why"
    check "mirror, $name: nothing outside OUT changed" \
        test "$(stat -c '%a %Y' "$T/victim" "$T/victim/v.php" "$T/victim/target.php")" = "$before"
    check "mirror, $name: outside files keep their bytes" \
        cmp -s <(cat "$T/victim/v.php" "$T/victim/target.php") <(printf 'outside\noutside\n')
    check "mirror, $name: the other files are still written" is_scrambled "$T/m/out/f.php"
    check "mirror, $name: the link is a link" test "$(readlink "$T/m/out/l.php")" = sub/v.php
done <<CASES
a link to a directory where a directory goes|ln -s $T/victim sub|1|m/out/sub: exists and is a link or not a directory; not following it
a file where a directory goes|printf x > sub|1|m/out/sub: exists and is a link or not a directory
a link where a file goes|ln -s $T/victim/v.php f.php|0|
a link where a link goes|ln -s $T/victim/v.php l.php|0|
a file where a link goes|printf x > l.php|0|
CASES
check "a link left where a file goes is replaced by the file" test -f "$T/m/out/f.php" -a ! -L "$T/m/out/f.php"

# A link to a directory outside the tree is refused, so no run leaves one
# in OUT (one left there by an earlier version is the first case above);
# when the source turns it into a real directory, the next run writes it.
rm -rf "$T/m" "$T/victim" && mkdir -p "$T/m/src" "$T/victim"
printf 'outside\n' > "$T/victim/v.php"
ln -s "$T/victim" "$T/m/src/sub"
zq encrypt "$T/m/src" -o "$T/m/out"
expect 1 "a link to a directory outside the tree: the run fails"
check "and it is not copied" test ! -e "$T/m/out/sub" -a ! -L "$T/m/out/sub"
rm "$T/m/src/sub" && mkdir "$T/m/src/sub" && printf '<?php echo 1;\n' > "$T/m/src/sub/v.php"
chmod 0700 "$T/m/src/sub"
zq encrypt "$T/m/src" -o "$T/m/out"
expect 0 "the directory that replaced the link is written"
check "as a directory of the mirror" is_scrambled "$T/m/out/sub/v.php"
check "and nothing outside changed" cmp -s "$T/victim/v.php" <(printf 'outside\n')

# --- links: copied while they stay inside the tree, never left dangling ----
# Each case is a fresh tree (lib/a.php, lib/s.css) with one link, the files
# outside it in $T/lx. What OUT holds at the link's place: "link:TEXT" a link
# with that text that resolves inside OUT; "enc:FILE" a file (not a link)
# that is FILE encrypted; "copy:FILE" FILE's bytes; "none" nothing. Whatever
# the run did, verify finds no link in OUT that dangles.
rm -rf "$T/lx" && mkdir -p "$T/lx/dir"
printf '<?php echo "outside";\n' > "$T/lx/o.php"
printf 'p { }\n' > "$T/lx/o.css"
S=$T/l/src
inside_out() { case $(realpath -e "$1") in "$T/l/out/"*) true ;; *) false ;; esac; }
reported() { err_has "$1: " && err_has "$2"; }
while IFS='|' read -r name at text opts want status why; do
    rm -rf "$T/l" && mkdir -p "$S/lib"
    printf '<?php echo "a";\n' > "$S/lib/a.php"
    printf 'a { }\n' > "$S/lib/s.css"
    ln -s "$text" "$S/$at"
    # shellcheck disable=SC2086
    zq encrypt "$S" -o "$T/l/out" $opts
    expect "$status" "link, $name: exit status"
    [ -n "$why" ] && check "link, $name: reported ($why)" reported "$S/$at" "$why"
    got=$T/l/out/$at
    case $want in
        link:*)
            check "link, $name: copied as a link to ${want#link:}" test "$(readlink "$got")" = "${want#link:}"
            check "link, $name: which resolves inside OUT" inside_out "$got" ;;
        enc:*)
            zq decrypt "$got" -o "$T/l/dec"
            check "link, $name: written as a file, encrypted" test ! -L "$got" -a "$(magic_of "$got")" = ZQ_ENC_V3
            check "link, $name: of what it points to" cmp -s "$T/l/dec" "${want#enc:}" ;;
        copy:*)
            check "link, $name: written as a copy of what it points to" test ! -L "$got" -a -f "$got"
            check "link, $name: byte for byte" cmp -s "$got" "${want#copy:}" ;;
        none)
            check "link, $name: nothing written in its place" test ! -e "$got" -a ! -L "$got" ;;
    esac
    if [ -d "$T/l/out" ]; then
        zq verify "$T/l/out"
        expect 0 "link, $name: verify of OUT finds nothing wrong"
    fi
done <<CASES
inside, to a file|l.php|lib/a.php||link:lib/a.php|0|
inside, through ..|lib/up.php|../lib/a.php||link:../lib/a.php|0|
inside, to a directory|d|lib||link:lib|0|
inside, absolute|lib/abs.php|$S/lib/a.php||link:../lib/a.php|0|
inside, absolute, at the top|abs.php|$S/lib/a.php||link:lib/a.php|0|
outside, relative|lib/o.php|../../../lx/o.php||none|1|link to '../../../lx/o.php', outside the tree: refused (--follow-links copies what it points to)
outside, absolute|o.php|$T/lx/o.php||none|1|link to '$T/lx/o.php', outside the tree: refused
outside, in a dry run|o.php|$T/lx/o.php|-n|none|1|outside the tree: refused
outside, followed|lib/o.php|../../../lx/o.php|--follow-links|enc:$T/lx/o.php|0|
outside, followed, not PHP|o.css|$T/lx/o.css|--follow-links|copy:$T/lx/o.css|0|
outside, a directory, followed|d|$T/lx/dir|--follow-links|none|1|outside the tree, is a directory: only links to files are followed; left out
inside, dangling|gone.php|lib/missing.php||none|0|dangling link, left out
outside, dangling, followed|gone.php|$T/lx/missing.php|--follow-links|none|0|dangling link, left out
inside, a loop|loop.php|loop.php||none|0|too many levels of links, left out
CASES
rm -rf "$T/l" && mkdir -p "$S" && ln -s "$T/lx/o.php" "$S/o.php"
zq encrypt "$S" -o "$T/l/out" -n --follow-links
expect 0 "a dry run with --follow-links"
check "names what it would encrypt in the link's place" out_has "encrypt  o.php"
zq encrypt "$S" --in-place --follow-links
expect 2 "--follow-links with --in-place is a usage error"
check "and leaves the link alone" test "$(readlink "$S/o.php")" = "$T/lx/o.php"

# --- progress bar: only on a terminal, only for runs over about a second -----
# Incompressible input is the slowest to deflate: 80 MiB of it on one worker
# take a couple of seconds.
mkdir -p "$T/slow"
for i in $(seq 1 80); do head -c 1048576 /dev/urandom > "$T/slow/f$i.php"; done
if python3 -c 'import pty' 2>/dev/null; then
    rc=0
    ZQVAULT_PASSWORD=pw python3 "$here/tty_prompt.py" "$T/tty" -- \
        env ZQVAULT_PASSWORD=pw "$ZQVAULT" encrypt "$T/slow" -o "$T/slow-out" --aes -j 1 || rc=$?
    expect 0 "a slow run on a terminal"
    check "a slow run on a terminal shows a progress bar" grep -q 'encrypting \[#*' "$T/tty"
    check "and still ends with the summary" grep -q 'encrypted 80 files' "$T/tty"
    rc=0
    python3 "$here/tty_prompt.py" "$T/tty" -- \
        env ZQVAULT_PASSWORD=pw "$ZQVAULT" encrypt "$T/slow" -o "$T/slow-out2" --aes -j 1 --quiet || rc=$?
    check "--quiet: no bar and no summary on a terminal" test ! -s "$T/tty"
fi
ZQVAULT_PASSWORD=pw zq encrypt "$T/slow" -o "$T/slow-out3" --aes -j 1
check "not a terminal: no progress bar" test ! -s "$ERR"
rm -rf "$T/slow" "$T/slow-out" "$T/slow-out2" "$T/slow-out3"

# --- directories beyond the descriptor limit --------------------------------
# The walk and the mirror keep their directories open while descriptors
# last; beyond that a directory is opened again from the root by the same
# checked steps. Under a limit that keeps some and not others, a run writes
# what a run that keeps all writes, in a mirror and in place.
wide=$T/wide
for d in $(seq 1 150); do
    mkdir -p "$wide/d$d/e"
    printf '<?php echo %d;\n' "$d" > "$wide/d$d/e/f.php"
    printf 'a%d\n' "$d" > "$wide/d$d/a.txt"
    touch -d "2001-01-01 00:00:$((d % 60))" "$wide/d$d/e" "$wide/d$d"
done
cp -a "$wide" "$T/wide-in"
few() { run bash -c 'ulimit -n 200 && exec "$@"' sh "$ZQVAULT" "$@"; }
tree_of() { (cd "$1" && find . -printf '%P %y %m %T@\n' | sort); }
zq encrypt "$wide" -o "$T/wide-all" -j 2
expect 0 "a wide tree"
few encrypt "$wide" -o "$T/wide-few" -j 2
expect 0 "a wide tree under a low descriptor limit"
check "the same bytes under the low limit" diff -r "$T/wide-all" "$T/wide-few"
check "the same modes and times under the low limit" \
    cmp -s <(tree_of "$T/wide-all") <(tree_of "$T/wide-few")
few encrypt "$T/wide-in" --in-place -j 2
expect 0 "in place under a low descriptor limit"
check "in place under the low limit gives the mirror's bytes" diff -r "$T/wide-all" "$T/wide-in"
rm -rf "$wide" "$T/wide-in" "$T/wide-all" "$T/wide-few"

# --- what a file costs -------------------------------------------------------
# A file's cost does not grow with its depth: twice the files in the same
# directories cost 12 system calls more a file in a mirror (its look in the
# walk; opened, checked, read and closed; a temporary made, locked, written,
# given mode and times, closed and renamed), 14 in place (the owner kept,
# the file synced). Counted by strace; without it, not checked.
if command -v strace >/dev/null && strace -qq -o /dev/null true 2>/dev/null; then
    calls() {
        strace -f -qq -c -o "$T/sc" "$ZQVAULT" "$@" -q -j 1 </dev/null >/dev/null 2>&1
        # Only what works on files counts: futex waits between the walk and
        # its worker, and the allocator's mappings of the worker's arena,
        # depend on how the two get scheduled, not on the files.
        awk '$NF == "total" { t = $4 }
             $NF ~ /^(futex|mmap|munmap|mremap|mprotect|madvise|brk|sched_yield|nanosleep|clock_nanosleep|restart_syscall)$/ { f += $4 }
             END { print t - f }' "$T/sc"
    }
    for n in 200 400; do
        mkdir -p "$T/cost$n/a/b/c/d"
        for i in $(seq 1 "$n"); do printf '<?php echo %d;\n' "$i" > "$T/cost$n/a/b/c/d/f$i.php"; done
        cp -a "$T/cost$n" "$T/cost$n-in"
    done
    # mode | calls a file at most | arguments for the small tree, the large one
    while IFS='|' read -r mode most small large; do
        # shellcheck disable=SC2086
        per=$((($(calls $large) - $(calls $small)) * 100 / 200))
        check "a file costs at most $most system calls $mode (counted $((per / 100)).$((per % 100)))" \
            test "$per" -le $((most * 100))
    done <<COST
in a mirror|12|encrypt $T/cost200 -o $T/cost200-out|encrypt $T/cost400 -o $T/cost400-out
in place|14|encrypt $T/cost200-in --in-place|encrypt $T/cost400-in --in-place
COST
    rm -rf "$T"/cost*
fi

# --- a failing file does not stop the others ---------------------------------
# A directory where an output file belongs makes that one write fail.
mkdir -p "$T/blocked/index.php"
zq encrypt "$src" -o "$T/blocked"
expect 1 "a file that cannot be written fails the run"
check "the failing file is named" err_has "blocked/index.php: is a directory"
check "the summary counts it" out_has "1 failed"
check "the other files are still written" is_scrambled "$T/blocked/config.php"
zq encrypt "$T/no-such-dir" -o "$T/x"
expect 1 "missing source"
check "missing source named" err_has "zqvault: $T/no-such-dir: No such file or directory"

# --- a set-user-ID file of another user's tree --------------------------------
# The mirror belongs to root; the bit would make the user's program run as
# root. In place the file keeps its owner, and with it the bit.
if [ "$(id -u)" = 0 ] && getent passwd nobody >/dev/null; then
    mkdir -p "$T/suid/src/bin"
    printf '#!/bin/sh\necho hi\n' >"$T/suid/src/bin/tool"
    printf '<?php echo 1;\n' >"$T/suid/src/bin/run.php"
    chown -R nobody: "$T/suid/src"
    chmod 4755 "$T/suid/src/bin/tool"
    chmod 6755 "$T/suid/src/bin/run.php"
    chmod 2755 "$T/suid/src/bin"
    zq encrypt "$T/suid/src" -o "$T/suid/out"
    expect 0 "encrypt another user's tree with set-id bits"
    check "a copied file loses set-user-ID in the mirror" test "$(stat -c %a "$T/suid/out/bin/tool")" = 755
    check "an encrypted file loses both set-id bits" test "$(stat -c %a "$T/suid/out/bin/run.php")" = 755
    check "a directory loses set-group-ID" test "$(stat -c %a "$T/suid/out/bin")" = 755
    zq encrypt "$T/suid/src" --in-place
    expect 0 "encrypt it in place"
    check "in place the owner and the bits stay" test "$(stat -c '%U %a' "$T/suid/src/bin/run.php")" = "nobody 6755"
fi

finish
