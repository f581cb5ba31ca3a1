#!/usr/bin/env bash
# zqvault verify: a deploy tree checked against the servers' password file.
. "$(dirname "$0")/lib.sh"

# Two generations of a build, as a roll-out has them: the new one under the
# first line of the file, the old one under the second.
printf '\n\r\nnew generation\r\n\nold generation\n' > "$T/pwfile"
printf 'old generation\n' > "$T/oldpw"
printf 'someone else\n' > "$T/otherpw"
src=$T/src
mkdir -p "$src/lib" "$src/vendor"
printf '<?php echo "a";\n' > "$src/a.php"
printf '<?php echo "b";\n' > "$src/lib/b.php"
printf '<?php echo "v";\n' > "$src/vendor/v.php"
: > "$src/empty.php"
printf 'not php\n' > "$src/notes.txt"
"$ZQVAULT" encrypt "$src" -o "$T/new" --aes --password-file "$T/pwfile" -q </dev/null
"$ZQVAULT" encrypt "$src" -o "$T/old" --aes --password-file "$T/oldpw" -q </dev/null
"$ZQVAULT" encrypt "$src" -o "$T/other" --aes --password-file "$T/otherpw" -q </dev/null
"$ZQVAULT" encrypt "$src" -o "$T/scr" -q </dev/null

# The tool takes the file's first password as the module does: empty lines
# skipped, the "\r" of a CRLF line end dropped.
zq decrypt "$T/new/a.php" -o - --password-file "$T/pwfile"
expect 0 "decrypt with the first password of a file that starts with empty lines"
check "is the new generation's password" out_has 'echo "a"'

tree=$T/tree
mkdir -p "$tree/lib" "$tree/vendor"
cp "$T/new/a.php" "$tree/a.php"            # AES, first line
cp "$T/old/lib/b.php" "$tree/lib/b.php"    # AES, second line
cp "$T/scr/vendor/v.php" "$tree/vendor/scr.php"
cp "$T/new/empty.php" "$tree/empty.php"
cp "$T/new/notes.txt" "$tree/notes.txt"    # not PHP: not looked at
zq verify "$tree" --password-file "$T/pwfile"
expect 0 "AES under either line, scramble and empty files all pass"
check "summary counts the PHP files" out_has "$tree: 4 files verified, all open"
zq verify "$tree" --password-file "$T/pwfile" --require-aes
expect 1 "--require-aes fails the scramble-mode file"
check "with its reason" err_has "$tree/vendor/scr.php: FAILED: not AES-encrypted"

printf '<?php echo "plain";\n' > "$tree/lib/plain.php"
cp "$T/other/a.php" "$tree/lib/other.php"
head -c 70 "$T/new/lib/b.php" > "$tree/lib/cut.php"
zq verify "$tree" --password-file "$T/pwfile"
expect 1 "a plain file, a foreign password and a cut file fail"
check "the plain file named" err_has "$tree/lib/plain.php: FAILED: not encrypted"
check "the foreign password named" err_has "$tree/lib/other.php: FAILED: wrong password or damaged file"
check "the cut file named" err_has "$tree/lib/cut.php: FAILED: "
check "the good files are not listed" bash -c "! grep -q -e 'a.php' -e 'b.php' -e 'scr.php' '$ERR'"
check "summary counts the failures" out_has "$tree: 3 of 7 files FAILED verification"
check "no password appears in the output" bash -c "! grep -q generation '$OUT' '$ERR'"

zq verify "$tree" --password-file "$T/oldpw"
expect 1 "only the old password: the new generation fails"
check "the new file fails under the old password" err_has "$tree/a.php: FAILED: wrong password or damaged file"
check "the old one opens" bash -c "! grep -q 'lib/b.php' '$ERR'"

zq verify "$tree" --password-file "$T/pwfile" --exclude plain.php --exclude 'lib/o*' --exclude cut.php
expect 0 "--exclude leaves files out, by name and by path"
check "four files left" out_has "4 files verified"
zq verify "$tree" --password-file "$T/pwfile" --include '*.txt'
expect 1 "--include chooses other files, as for encrypt"
check "the text file is checked" err_has "$tree/notes.txt: FAILED: not encrypted"

zq verify "$tree" --password-file "$T/pwfile" --json
expect 1 "--json exits as the text form"
check "JSON parses and says which failed" python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))
bad = {f["file"]: f["problem"] for f in d["files"] if not f["ok"]}
modes = {f["file"]: f["mode"] for f in d["files"]}
assert d["checked"] == 7 and d["failed"] == 3 and d["ok"] is False, d
assert bad["lib/plain.php"] == "not encrypted" and bad["lib/other.php"].startswith("wrong password"), bad
assert set(bad) == {"lib/plain.php", "lib/other.php", "lib/cut.php"}, bad
assert modes["a.php"] == "aes" and modes["vendor/scr.php"] == "scramble" and modes["empty.php"] == "empty", modes
' "$OUT"

# A scramble tree needs no password at all, and asks for none.
zq verify "$T/scr"
expect 0 "a scramble tree verifies without a password"
zq verify "$T/new"
expect 1 "an AES tree without any password source"
check "fails with the loader's reason" err_has "$T/new/a.php: FAILED: no password is set"
check "and explains where passwords come from" err_has "zqvault: password: none given"
ZQVAULT_PASSWORD='new generation' zq verify "$T/new" -q
expect 0 "the environment's password serves as well"
check "quiet: nothing on stdout" test ! -s "$OUT"

# Links that lead nowhere fail, whatever their names and the patterns: a
# tree copied from elsewhere may hold links that led somewhere only there.
# Links that lead somewhere, inside the tree or out of it, are no finding.
# case | link's path | its text | what verify says of it ("" for nothing)
ln -s "$T/loop" "$T/loop"
while IFS='|' read -r name at text why; do
    rm -rf "$T/ln" && cp -a "$T/scr" "$T/ln"
    ln -s "$text" "$T/ln/$at"
    zq verify "$T/ln"
    if [ -z "$why" ]; then
        expect 0 "link, $name: no finding"
        check "link, $name: the files all open" out_has "$T/ln: 4 files verified, all open"
    else
        expect 1 "link, $name: fails verify"
        check "link, $name: named, with why" err_has "$T/ln/$at: FAILED: $why"
        check "link, $name: counted" out_has "$T/ln: 1 of 5 files FAILED verification"
    fi
done <<CASES
inside, to a file|l.php|a.php|
inside, to a directory|d|lib|
outside, to a file|o.txt|$T/src/notes.txt|
outside, relative|lib/up.txt|../../src/notes.txt|
inside, dangling|gone.php|lib/missing.php|dangling link to 'lib/missing.php'
inside, dangling, not PHP|lib/gone.css|missing.css|dangling link to 'missing.css'
outside, dangling|lib/up.php|../../../nowhere/x.php|dangling link to '../../../nowhere/x.php', outside the tree
outside, dangling, absolute|x.php|$T/nowhere/x.php|dangling link to '$T/nowhere/x.php', outside the tree
inside, a loop|loop.php|loop.php|link to 'loop.php' goes round in a loop (too many levels of links)
outside, a loop|lib/l.php|$T/loop|link to '$T/loop', outside the tree, goes round in a loop (too many levels of links)
CASES
zq verify "$T/ln" --json --exclude 'lib'
expect 1 "a dangling link fails whatever the patterns leave out"
check "JSON names it as a link" python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))
bad = [f for f in d["files"] if not f["ok"]]
assert d["ok"] is False and len(bad) == 1, d
assert bad[0]["file"] == "lib/l.php" and bad[0]["mode"] == "link" and "loop" in bad[0]["problem"], bad
' "$OUT"

zq verify "$T/nothing-here" --password-file "$T/pwfile"
expect 1 "a missing tree"
check "is named" err_has "$T/nothing-here: not a directory"
zq verify "$tree" --password-file "$T/missing"
expect 1 "a missing password file"
check "is named" err_has "$T/missing: cannot read password file"


# Hostile files: the header decides, and nothing is read or inflated beyond
# the bound. A scramble file of 3 MB whose code would inflate to 3 GiB of
# zeros (zlib's ratio, about 1000 to 1: one 16 MiB block of zeros compressed
# once and repeated, with the stream's true checksum), and sparse 5 GiB
# files, one with a scramble header and one without. Memory is capped far
# below what reading or inflating any of them would take.
hostile=$T/hostile
mkdir -p "$hostile"
python3 - "$hostile/bomb.php" <<'PY'
import sys, zlib
masks = [0x3a, 0xc5, 0x71, 0x9e, 0x24, 0xdb, 0x68, 0xf0, 0x0d, 0xb2, 0x47, 0x8c, 0xe9, 0x16, 0x5f, 0xa3]
block, count = 16 << 20, 192
c = zlib.compressobj(9)
zeros = bytes(block)
first = c.compress(zeros) + c.flush(zlib.Z_FULL_FLUSH)
again = c.compress(zeros) + c.flush(zlib.Z_FULL_FLUSH)
last = c.flush()[:-4]
# Adler-32 of n zero bytes: a stays 1, b adds it n times.
stream = first + again * (count - 1) + last + ((block * count % 65521) << 16 | 1).to_bytes(4, "big")
n = len(stream)
body = bytearray(n)
for r in range(16):
    m = masks[(n - r) % 16]
    body[r::16] = stream[r::16].translate(bytes((~x & 0xff) ^ m for x in range(256)))
open(sys.argv[1], "wb").write(b"ZQ_ENC_V3\x03\x00" + bytes(6) + body)
PY
head -c 17 "$hostile/bomb.php" > "$hostile/sparse-scramble.php"
truncate -s 5G "$hostile/sparse-scramble.php"
truncate -s 5G "$hostile/sparse-plain.php"
# file | reason
while IFS='|' read -r name why; do
    run bash -c "ulimit -v 786432; exec \"\$0\" verify \"\$1\" --include \"\$2\"" "$ZQVAULT" "$hostile" "$name"
    expect 1 "$name: fails"
    check "$name: $why, within 768 MiB" err_has "$hostile/$name: FAILED: $why"
done <<CASES
bomb.php|over the size bound of 134217728 bytes (--max-size)
sparse-scramble.php|over the size bound of 134217728 bytes (--max-size)
sparse-plain.php|not encrypted
CASES
check "the bomb is 3 MB" test "$(stat -c %s "$hostile/bomb.php")" -lt 3300000
run /usr/bin/time -f '%M %e' "$ZQVAULT" verify "$hostile" --include bomb.php
check "the bomb costs under 300 MB and 10 s" awk '{ exit !($1 < 300000 && $2 < 10) }' <(tail -1 "$ERR")
# The bound is the option's: an ordinary file over it fails, one within
# passes.
zq verify "$T/scr" --include a.php --max-size 10
expect 1 "--max-size 10: a file of more code fails"
check "with the bound named" err_has "$T/scr/a.php: FAILED: over the size bound of 10 bytes (--max-size)"
zq verify "$T/scr" --include a.php --max-size 1K
expect 0 "--max-size 1K: it passes"

# What the walk or the check could not read is counted in the summary, and
# the exit status stays 1. Run as another user, to whom one directory and
# one file are closed.
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
    as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    closed=$T/closed
    mkdir -p "$closed/shut"
    cp "$T/scr/a.php" "$closed/a.php"
    cp "$T/scr/lib/b.php" "$closed/shut/b.php"
    chmod 755 "$T" "$closed"
    chmod 644 "$closed/a.php"
    chmod 000 "$closed/shut"
    run "${as_nobody[@]}" "$ZQVAULT" verify "$closed"
    expect 1 "a directory that cannot be read fails the run"
    check "the summary says so" out_has "$closed: 1 file verified, 1 could not be read"
    check "the directory is named" err_has "$closed/shut: cannot read directory: Permission denied"
    cp "$T/scr/a.php" "$closed/secret.php"
    chmod 600 "$closed/secret.php"
    run "${as_nobody[@]}" "$ZQVAULT" verify "$closed" -q
    expect 1 "and a file that cannot be read"
    check "quiet: the summary still counts both" out_has "$closed: 1 of 2 files FAILED verification, 2 could not be read"
    chmod 700 "$closed/shut" "$T"
else
    echo "SKIP: not root (or no setpriv); unreadable directories not tested"
fi

# The build's list of plain files: encrypt --aes seals what it copies
# unchanged at the output's root, and verify holds the tree to that list as
# the module does under zqvault.require_encrypted.
vs=$T/vsrc
mkdir -p "$vs/tpl" "$vs/assets"
printf '<?php echo "code";\n' > "$vs/code.php"
printf '<?php return ["a" => 1];\n' > "$vs/defaults.php"
printf '<?php /* Template Name: Wide */ echo "t";\n' > "$vs/tpl/wide.php"
printf 'body{}\n' > "$vs/assets/site.css"
printf 'a list from elsewhere\n' > "$vs/.zqvault-plain"
zq encrypt "$vs" -o "$T/vout" --aes --exclude defaults.php --exclude 'tpl/*' --password-file "$T/pwfile"
expect 0 "encrypt --aes with files left plain"
check "the summary counts the files listed" out_has "copied 3, skipped 0 (already encrypted), 3 plain files listed"
check "the list at the root is sealed, not the source's" is_aes "$T/vout/.zqvault-plain"
zq verify "$T/vout" --require-aes --password-file "$T/pwfile"
expect 0 "the plain files the list names pass --require-aes"
check "the listed file that is no PHP file is checked too" out_has "$T/vout: 4 files verified, all open"
"$ZQVAULT" encrypt "$T/vout" -o "$T/vout2" --aes --password-file "$T/pwfile" -q </dev/null
zq verify "$T/vout2" --require-aes --password-file "$T/pwfile"
expect 0 "an encrypted tree encrypted again lists its own plain files"
check "with a list of its own" bash -c "! cmp -s '$T/vout/.zqvault-plain' '$T/vout2/.zqvault-plain'"

sed -i 's/Wide/WIDE/' "$T/vout/tpl/wide.php"
cp "$T/vout/defaults.php" "$T/vout/copy.php"
rm "$T/vout/assets/site.css"
zq verify "$T/vout" --require-aes --password-file "$T/pwfile"
expect 1 "a changed, a copied and a missing plain file fail"
check "the changed byte" err_has "$T/vout/tpl/wide.php: FAILED: not encrypted, and changed since the build listed it"
check "the renamed copy" err_has "$T/vout/copy.php: FAILED: not encrypted, and not in the list of plain files"
check "the missing file" err_has "$T/vout/assets/site.css: FAILED: in the list of plain files, and missing"
check "the vouched file still passes" bash -c "! grep -q 'defaults.php' '$ERR'"
check "the summary counts them" out_has "$T/vout: 3 of 5 files FAILED verification"
zq verify "$T/vout" --require-aes --password-file "$T/otherpw"
expect 1 "under another password the list opens for nothing"
check "the list named" err_has "$T/vout/.zqvault-plain: FAILED: wrong password or damaged file"
check "and the plain file with why" err_has "$T/vout/defaults.php: FAILED: not encrypted, and the list of plain files does not open"

zq encrypt "$vs" -o "$T/vout" --aes --include '*' --password-file "$T/pwfile"
expect 0 "encrypting everything into the same output"
check "lists nothing" out_has "0 plain files listed"
zq verify "$T/vout" --require-aes --password-file "$T/pwfile"
expect 1 "a plain file an earlier run left there is no longer vouched for"
check "the leftover copy" err_has "$T/vout/copy.php: FAILED: not encrypted, and not in the list of plain files"
cp -r "$vs" "$T/vin"
zq encrypt "$T/vin" --in-place --aes --exclude defaults.php --password-file "$T/pwfile"
expect 0 "in place"
check "the files left as they are are listed" out_has "2 other files unchanged, 2 plain files listed"
zq verify "$T/vin" --require-aes --password-file "$T/pwfile" -q
expect 0 "and pass"

finish
