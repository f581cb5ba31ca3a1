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

zq verify "$T/nothing-here" --password-file "$T/pwfile"
expect 1 "a missing tree"
check "is named" err_has "$T/nothing-here: not a directory"
zq verify "$tree" --password-file "$T/missing"
expect 1 "a missing password file"
check "is named" err_has "$T/missing: cannot read password file"

finish
