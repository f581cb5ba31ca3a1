#!/usr/bin/env bash
# What the tool must refuse, and how it says so: overwriting archives, unsafe
# extraction, wrong or missing passwords, passwords on argv, bad usage.
. "$(dirname "$0")/lib.sh"
pwopt=(--password-file "$T/pw")
printf 'payload\n' > "$T/data.txt"

# --- an existing file is never overwritten by create ---------------------------
printf 'precious\n' > "$T/exists.zqa"
zq archive create "$T/exists.zqa" "$SAMPLE_APP/assets" "${pwopt[@]}"
expect 1 "create over an existing file"
check "the refusal names the file" err_has "zqvault: $T/exists.zqa: already exists (refusing to overwrite it)"
check "the existing file is untouched" test "$(cat "$T/exists.zqa")" = precious
zq archive create "$T/new.zqa" "${pwopt[@]}"
zq archive create "$T/new.zqa" "${pwopt[@]}"
expect 1 "create over an existing archive"

# --- unsafe entry names are not extracted -------------------------------------
: "${ZQ_TEST_ARCHIVE:?set ZQ_TEST_ARCHIVE to the archive-building helper}"
mkdir -p "$T/victim"
ZQVAULT_PASSWORD='correct horse battery' "$ZQ_TEST_ARCHIVE" "$T/evil.zqa" \
    "../escape.txt=$T/data.txt" \
    "sub/../../escape2.txt=$T/data.txt" \
    "$T/abs-escape.txt=$T/data.txt" \
    "dir/=$T/data.txt" \
    '\x1b[31m/../red.txt='"$T/data.txt" \
    "trap/inside.txt=$T/data.txt" \
    "safe/ok.txt=$T/data.txt"
mkdir -p "$T/x" && ln -s "$T/victim" "$T/x/trap"
zq archive extract "$T/evil.zqa" -C "$T/x" "${pwopt[@]}"
expect 1 "extracting an archive with unsafe names fails"
# name | reason shown
while IFS='|' read -r name why; do
    check "entry '$name' refused: $why" err_has "entry '$name': refused: $why"
done <<CASES
../escape.txt|name contains '..', which would leave the target directory
sub/../../escape2.txt|name contains '..', which would leave the target directory
$T/abs-escape.txt|absolute name
dir/|name ends with '/' (not a file)
CASES
check "a link in the target is not followed" \
    err_has "entry 'trap/inside.txt': not extracted: 'trap' in the target is a link or not a directory"
check "nothing was written outside the target" \
    test ! -e "$T/escape.txt" -a ! -e "$T/escape2.txt" -a ! -e "$T/abs-escape.txt" -a ! -e "$T/victim/inside.txt"
check "control bytes in names are shown escaped" err_has "entry '\\x1b[31m/../red.txt'"
check "no raw escape byte reaches the terminal" bash -c "! grep -q $'\\x1b' '$ERR'"
check "the safe entries are still extracted" cmp -s "$T/data.txt" "$T/x/safe/ok.txt"
zq archive extract "$T/evil.zqa" ../escape.txt -C "$T/x" "${pwopt[@]}"
expect 1 "asking for an unsafe name by name"
check "refused as well" test ! -e "$T/escape.txt"
zq archive add "$T/new.zqa" "$T/data.txt" --as ../up.txt "${pwopt[@]}"
expect 1 "add refuses a name that could not be extracted safely"
check "and says how to fix it" err_has "choose a name with --as NAME"

# --- wrong, missing and argv passwords ----------------------------------------
zq archive add "$T/new.zqa" "$T/data.txt" --as data.txt "${pwopt[@]}"
cp "$T/new.zqa" "$T/new.copy"
for cmd in "ls @" "cat @ data.txt" "verify @" "rm @ data.txt" "compact @" "extract @ -C $T/y"; do
    # shellcheck disable=SC2086
    zq archive ${cmd/@/$T/new.zqa} --password-file "$T/badpw"
    expect 1 "archive $cmd with a wrong password"
    check "archive $cmd: wrong password reported" err_has "$T/new.zqa: cannot open: wrong password or corrupted archive"
done
check "a wrong password leaves the archive byte for byte" cmp -s "$T/new.zqa" "$T/new.copy"
check "and extracts nothing" test ! -e "$T/y/data.txt"

# --- a failure names its real reason, not a wrong password --------------------
# Damaged whatever the password: an archive header that fails its checksum,
# an AES-mode file without ciphertext or cut inside its header.
mkdir -p "$T/why"
cp "$T/new.zqa" "$T/why/header.zqa"
printf 'XXXX' | dd of="$T/why/header.zqa" bs=1 seek=16 conv=notrunc status=none
printf '<?php echo 1;\n' > "$T/why/p.php"
zq encrypt "$T/why/p.php" -o "$T/why/aes.php" --aes "${pwopt[@]}" -q
head -c 61 "$T/why/aes.php" > "$T/why/bare.php"
head -c 40 "$T/why/aes.php" > "$T/why/short.php"
# command | message
while IFS='|' read -r cmd why; do
    # shellcheck disable=SC2086
    zq $cmd "${pwopt[@]}"
    expect 1 "$cmd"
    check "$cmd: says '$why'" err_has "$why"
    check "$cmd: blames no password" bash -c "! grep -q 'wrong password' '$ERR'"
done <<CASES
archive ls $T/why/header.zqa|$T/why/header.zqa: cannot open: damaged or tampered with
decrypt $T/why/bare.php -o -|$T/why/bare.php: cannot decrypt: damaged file
decrypt $T/why/short.php -o -|$T/why/short.php: cannot decrypt: damaged file
CASES

# Refused by file modes: root's private files, opened by another user.
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
    as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    chmod 0755 "$T" "$T/why"
    chmod 0644 "$T/pw"
    cp "$T/new.zqa" "$T/why/private.zqa"
    chmod 0600 "$T/why/private.zqa" "$T/why/aes.php"
    # command | message
    while IFS='|' read -r cmd why; do
        # shellcheck disable=SC2086
        run "${as_nobody[@]}" "$ZQVAULT" $cmd "${pwopt[@]}"
        expect 1 "as another user: $cmd"
        check "as another user: $cmd: says '$why'" err_has "$why"
        check "as another user: $cmd: blames no password" bash -c "! grep -q 'wrong password' '$ERR'"
    done <<CASES
archive ls $T/why/private.zqa|$T/why/private.zqa: Permission denied
archive cat $T/why/private.zqa data.txt|$T/why/private.zqa: Permission denied
decrypt $T/why/aes.php -o -|$T/why/aes.php: cannot read: Permission denied
CASES
    chmod 0700 "$T"
else
    echo "SKIP: not root (or no setpriv); refusals by file mode not tested"
fi

zq archive ls "$T/new.zqa"
expect 1 "no password source at all"
check "explains where passwords come from" err_has "zqvault: password: none given: use --password-file FILE or set ZQVAULT_PASSWORD"
: > "$T/emptypw"
zq archive ls "$T/new.zqa" --password-file "$T/emptypw"
expect 1 "an empty password file"
check "empty password file named" err_has "$T/emptypw: password file is empty"
ZQVAULT_PASSWORD='correct horse battery' zq archive cat "$T/new.zqa" data.txt
check "the environment variable is a password source" cmp -s "$T/data.txt" "$OUT"
printf 'correct horse battery\r\nsecond line\n' > "$T/crlfpw"
zq archive cat "$T/new.zqa" data.txt --password-file "$T/crlfpw"
expect 0 "a password file's first line is the password, CRLF or not"

for form in "--password hunter2" "--password=hunter2" "--pass hunter2"; do
    # shellcheck disable=SC2086
    zq archive ls "$T/new.zqa" $form
    expect 2 "'$form' is a usage error"
    check "'$form' is explained" err_has "passwords are not accepted on the command line"
    check "'$form': the value is not echoed" bash -c "! grep -q hunter2 '$ERR' '$OUT'"
done

# --- the interactive prompt ---------------------------------------------------
if python3 -c 'import pty' 2>/dev/null; then
    P=$here/tty_prompt.py
    rc=0; python3 "$P" "$T/tty" 'typed secret' 'typed secret' -- "$ZQVAULT" archive create "$T/tty.zqa" || rc=$?
    expect 0 "create asks for the password twice on a terminal"
    check "both prompts shown" bash -c "grep -q 'Password for $T/tty.zqa: ' '$T/tty' && grep -q 'Repeat password: ' '$T/tty'"
    check "the password is not echoed" bash -c "! grep -q 'typed secret' '$T/tty'"
    ZQVAULT_PASSWORD='typed secret' zq archive verify "$T/tty.zqa"
    expect 0 "the prompted password is the archive's password"
    rc=0; python3 "$P" "$T/tty" 'one' 'two' -- "$ZQVAULT" archive create "$T/tty2.zqa" || rc=$?
    expect 1 "mismatched passwords"
    check "mismatch reported" grep -q 'the two passwords do not match' "$T/tty"
    check "no archive made on a mismatch" test ! -e "$T/tty2.zqa"
    rc=0; python3 "$P" "$T/tty" 'typed secret' -- "$ZQVAULT" archive ls "$T/tty.zqa" || rc=$?
    expect 0 "opening asks once"
    # Ctrl-Z at the prompt, then fg: the shell gives the terminal back with
    # echo on, and the prompt must turn it off again before the answer.
    rc=0; python3 "$P" --suspend "$T/tty" 'typed secret' -- "$ZQVAULT" archive ls "$T/tty.zqa" || rc=$?
    expect 0 "a prompt stopped with Ctrl-Z and resumed still reads the password"
    check "the job was stopped and resumed" grep -q '\[continued\]' "$T/tty"
    check "the password typed after the resume is not echoed" bash -c "! grep -q 'typed secret' '$T/tty'"
else
    echo "SKIP: python3 pty module not available; prompt not tested"
fi

# --- not an archive, missing files --------------------------------------------
zq archive ls "$SAMPLE_APP/index.php" "${pwopt[@]}"
expect 1 "ls on a file that is not an archive"
check "says it is not an archive" err_has "index.php: not a zqvault archive"
zq archive ls "$T/nope.zqa" "${pwopt[@]}"
expect 1 "ls on a missing file"
check "missing archive named" err_has "zqvault: $T/nope.zqa: No such file or directory"
zq decrypt "$SAMPLE_APP/index.php" -o "$T/d"
expect 1 "decrypt of a plain file"
check "says it is not encrypted" err_has "index.php: not an encrypted file"

# --- usage --------------------------------------------------------------------
zq --version
expect 0 "--version"
check "--version prints the module version" test "$(cat "$OUT")" = 3.0.0
for cmd in "" encrypt inspect decrypt archive "archive create" "archive add" "archive ls" "archive cat" \
    "archive extract" "archive rm" "archive compact" "archive verify" "archive rekey"; do
    # shellcheck disable=SC2086
    zq $cmd --help
    expect 0 "zqvault $cmd --help"
    check "zqvault $cmd --help prints usage" grep -q "^Usage: zqvault $cmd" "$OUT"
done
# arguments | what the error mentions
while IFS='|' read -r args why; do
    # shellcheck disable=SC2086
    zq $args
    expect 2 "usage error: zqvault $args"
    check "usage error explained: zqvault $args" err_has "$why"
done <<CASES
|A subcommand is required
frobnicate|unknown command 'frobnicate'
archive frob|unknown command 'frob'
encrypt $T/src|give -o OUT, or --in-place
encrypt $T/src -o $T/o --in-place|excludes
encrypt $T/src -o $T/o -j 0|must be a number from 1 to 1024
encrypt $T/src -o $T/o --bogus|--bogus
archive|A subcommand is required
archive create|ARCHIVE is required
archive cat $T/new.zqa|NAME is required
archive add $T/new.zqa $T/data.txt $T/data.txt --as x|--as needs exactly one PATH
archive ls $T/new.zqa --password-file|--password-file
CASES

# --- what is not a regular file is refused, without blocking ----------------
# A FIFO with no writer would hang an open(); the timeout turns a hang into
# exit 124.
mkfifo "$T/fifo"
python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$T/sock"
zqt() { rc=0; timeout 5 setsid -w "$ZQVAULT" "$@" </dev/null >"$OUT" 2>"$ERR" || rc=$?; }
# arguments | message
while IFS='|' read -r args why; do
    extra=("${pwopt[@]}")
    [ "${args%% *}" = inspect ] && extra=()
    # shellcheck disable=SC2086
    zqt $args "${extra[@]}"
    expect 1 "zqvault $args: refused without blocking"
    check "zqvault $args: says '$why'" err_has "$why"
done <<CASES
inspect $T/fifo|$T/fifo: is a FIFO (named pipe), not a regular file
inspect $T/sock|$T/sock: is a socket, not a regular file
inspect /dev/null|/dev/null: is a character device, not a regular file
decrypt $T/fifo -o $T/d|$T/fifo: cannot read: is a FIFO (named pipe), not a regular file
archive ls $T/fifo|$T/fifo: is a FIFO (named pipe), not a regular file
archive cat $T/fifo x|$T/fifo: is a FIFO (named pipe), not a regular file
archive verify $T/fifo|$T/fifo: is a FIFO (named pipe), not a regular file
archive add $T/new.zqa $T/fifo|$T/fifo: is a FIFO (named pipe), not a regular file or directory
encrypt $T/fifo -o $T/fo|$T/fifo: is a FIFO (named pipe), not a regular file or directory
CASES
# In a tree they are left out, and the run fails.
mkdir -p "$T/ft"
printf '<?php echo 1;\n' > "$T/ft/a.php"
mkfifo "$T/ft/p.php"
while IFS='|' read -r args; do
    # shellcheck disable=SC2086
    zqt $args "${pwopt[@]}"
    expect 1 "zqvault $args: a FIFO in the tree fails the run"
    check "zqvault $args: the FIFO is named" err_has "$T/ft/p.php: is a FIFO (named pipe), not a regular file; left out"
done <<CASES
encrypt $T/ft -o $T/fto
archive create $T/ft.zqa $T/ft
archive add $T/new.zqa $T/ft
CASES
check "encrypt still writes the regular files of that tree" is_scrambled "$T/fto/a.php"

# --- the password file may be a pipe or standard input ----------------------
rc=0
printf 'correct horse battery\n' | setsid -w "$ZQVAULT" archive cat "$T/new.zqa" data.txt --password-file /dev/stdin \
    >"$OUT" 2>"$ERR" || rc=$?
expect 0 "--password-file /dev/stdin from a pipe"
check "--password-file /dev/stdin gives the password" cmp -s "$T/data.txt" "$OUT"
rc=0
setsid -w "$ZQVAULT" archive cat "$T/new.zqa" data.txt --password-file <(printf 'correct horse battery\nmore\n') \
    </dev/null >"$OUT" 2>"$ERR" || rc=$?
expect 0 "--password-file from a process substitution (a pipe)"
check "the pipe's first line is the password" cmp -s "$T/data.txt" "$OUT"
zq archive ls "$T/new.zqa" --password-file "$T"
expect 1 "a directory as the password file"
check "is refused with the reason" err_has "$T: cannot read password file: Is a directory"

# --- parser errors never repeat what was typed as a value -------------------
while IFS='|' read -r args why; do
    # shellcheck disable=SC2086
    zq $args
    expect 2 "usage error: zqvault $args"
    check "usage error explained: zqvault $args" err_has "$why"
    check "usage error: zqvault $args: the value is not repeated" bash -c "! grep -q s3cr3t '$ERR' '$OUT'"
done <<CASES
archive ls $T/new.zqa --passwd s3cr3t|unknown option '--passwd' and 1 more unexpected argument (not shown)
archive ls $T/new.zqa --passwd=s3cr3t|unknown option '--passwd'
archive ls $T/new.zqa -ps3cr3t|unknown option '-p'
archive ls $T/new.zqa s3cr3t|1 unexpected argument (not shown)
inspect --json=s3cr3t $T/new.zqa|(value not shown)
encrypt $T/src -o $T/o -j s3cr3t|must be a number from 1 to 1024
CASES

mkdir -p "$T/src/inner"
zq encrypt "$T/src" -o "$T/src/inner/out"
expect 1 "output inside the source tree"
check "explains the loop" err_has "output lies inside the source tree"

finish
