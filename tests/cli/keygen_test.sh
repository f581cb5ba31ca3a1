#!/usr/bin/env bash
# zqvault keygen: a machine key as a password file, and what is made under it.
#   ZQ_PHP, ZQ_MODULE  when both are set, the key tree also runs on the engine
. "$(dirname "$0")/lib.sh"

key=$T/keys/app.key
mkdir -p "$T/keys"
zq keygen "$key"
expect 0 "keygen writes a new file"
check "mode 0400 whatever the umask" test "$(stat -c %a "$key")" = 400
check "one line: the prefix and 64 lower-case hex digits" grep -qxE 'zqvault-key1:[0-9a-f]{64}' "$key"
check "nothing but that line" test "$(wc -c <"$key")" = 78
check "the key is not printed" bash -c "! grep -qF \"\$(cut -c14- '$key')\" '$OUT' '$ERR'"
first=$(cat "$key")

(umask 0777 && "$ZQVAULT" keygen "$T/keys/masked.key" -q) </dev/null >/dev/null 2>&1
check "a umask that takes every bit still gives 0400" test "$(stat -c %a "$T/keys/masked.key" 2>/dev/null)" = 400
"$ZQVAULT" keygen "$T/keys/second.key" -q </dev/null >/dev/null 2>&1
check "every key is new" test "$(cat "$T/keys/second.key")" != "$first"

# Never over what is there: a file, a link (dangling or not), a directory.
ln -s "$T/keys/elsewhere" "$T/keys/dangling"
ln -s "$key" "$T/keys/link"
mkdir "$T/keys/dir"
for name in app.key dangling link dir; do
    zq keygen "$T/keys/$name"
    expect 1 "keygen refuses the existing $name"
done
check "the refusal names --force" bash -c "$ZQVAULT keygen '$key' 2>&1 | grep -qF 'exists already (give --force to replace it)'"
check "the key file is unchanged" test "$(cat "$key")" = "$first"
check "no file was made through the dangling link" test ! -e "$T/keys/elsewhere"
zq keygen "$T/keys/link" --force
expect 1 "--force does not write through a link"
check "the link's target is unchanged" test "$(cat "$key")" = "$first"
zq keygen "$T/keys/dir" --force
expect 1 "--force does not replace a directory"
check "no temporaries are left" test -z "$(temps "$T/keys")"
zq keygen "$T/missing/dir/k"
expect 1 "a directory that does not exist"
zq keygen
expect 2 "FILE is required"

cp "$key" "$T/keys/before"
zq keygen "$key" --force
expect 0 "--force replaces a regular file"
check "with a new key" bash -c "! cmp -s '$key' '$T/keys/before'"
check "still mode 0400" test "$(stat -c %a "$key")" = 400
check "no temporaries are left after --force" test -z "$(temps "$T/keys")"

# A tree and an archive under the key; the files say what their key is.
src=$T/src
mkdir -p "$src/lib"
printf '<?php echo "under a key\\n";\n' > "$src/a.php"
printf '<?php echo "lib";\n' > "$src/lib/b.php"
zq encrypt "$src" -o "$T/keyed" --aes --password-file "$key" -q
expect 0 "encrypt --aes under the key"
check "AES mode" is_aes "$T/keyed/a.php"
check "derivation byte 1" test "$(od -An -tu1 -j11 -N1 "$T/keyed/a.php" | tr -d ' ')" = 1
zq inspect "$T/keyed/a.php"
check "inspect names the machine key" out_has "key from a machine key"
zq decrypt "$T/keyed/a.php" -o - --password-file "$key"
expect 0 "decrypt under the key"
check "gives the plaintext" out_has 'echo "under a key'
zq decrypt "$T/keyed/a.php" -o - --password-file "$T/pw"
expect 1 "a password does not open a key's file"
check "as a wrong password" err_has "wrong password or damaged file"
"$ZQVAULT" encrypt "$src" -o "$T/pwtree" --aes --password-file "$T/pw" -q </dev/null
check "a password's file keeps derivation byte 0" test "$(od -An -tu1 -j11 -N1 "$T/pwtree/a.php" | tr -d ' ')" = 0

# Rotation: the servers' file holds the old password and the new key; a
# tree of both generations verifies against it.
cat "$T/pw" "$key" > "$T/rotation"
mixed=$T/mixed
mkdir -p "$mixed/lib"
cp "$T/pwtree/a.php" "$mixed/a.php"
cp "$T/keyed/lib/b.php" "$mixed/lib/b.php"
zq verify "$mixed" --password-file "$T/rotation"
expect 0 "a password file with a password and a key opens both generations"
zq verify "$mixed" --password-file "$key"
expect 1 "the key alone does not open the password's file"

zq archive create "$T/k.zqa" "$src" --password-file "$key" -q
expect 0 "archive create under the key"
check "archive version 4" test "$(od -An -tu1 -j8 -N1 "$T/k.zqa" | tr -d ' ')" = 4
zq archive cat "$T/k.zqa" lib/b.php --password-file "$key"
expect 0 "archive cat under the key"
check "gives the entry" out_has 'echo "lib"'
zq archive cat "$T/k.zqa" lib/b.php --password-file "$T/pw"
expect 1 "a password does not open the key's archive"
zq archive rekey "$T/k.zqa" --password-file "$key" --new-password-file "$T/pw" -q
expect 0 "rekey from the key to a password"
check "archive version 3" test "$(od -An -tu1 -j8 -N1 "$T/k.zqa" | tr -d ' ')" = 3
zq archive verify "$T/k.zqa" --password-file "$T/pw" -q
expect 0 "the rekeyed archive verifies under the password"

if [ -n "${ZQ_PHP:-}" ] && [ -n "${ZQ_MODULE:-}" ] && [ -x "${ZQ_PHP:-}" ] && [ -f "${ZQ_MODULE:-}" ]; then
    chmod 0600 "$T/rotation"
    got=$(cd "$mixed" && "$ZQ_PHP" -n -d extension="$ZQ_MODULE" -d zqvault.password_file="$T/rotation" \
        -r 'include "a.php"; include "lib/b.php";' 2>&1)
    check "the module runs both generations from the rotation file" test "$got" = "$(printf 'under a key\nlib')"
fi

finish
