#!/usr/bin/env bash
# zqvault run: a job as an unprivileged user under a root-only password file.
# The job gets the user's identity and nothing of root's; every PHP that its
# COMMAND starts runs the AES tree, none of its scripts finds the passwords.
#   ZQ_PHP     the PHP binary, ZQ_MODULE the built zqvault.so (the job's
#              cases are skipped without them)
. "$(dirname "$0")/lib.sh"
if [ "$(id -u)" != 0 ] || ! command -v setpriv >/dev/null || ! getent passwd nobody >/dev/null; then
    echo "SKIP: zqvault run needs root, setpriv and the user nobody"
    exit 77
fi
chmod 0755 "$T"
key=$T/key
printf 'first key\nsecond key\n' > "$key"
chmod 0400 "$key"
keyopt=(--password-file "$key")

# --- usage and refusals, before anything starts ------------------------------
zq run -- true
expect 2 "no --user"
zq run --user nobody "${keyopt[@]}"
expect 2 "no COMMAND"
run setpriv --reuid=65534 --regid=65534 --clear-groups "$ZQVAULT" run --user nobody "${keyopt[@]}" -- true
expect 1 "started as another user than root"
check "says it needs root" err_has "zqvault: run: must be started as root"
zq run --user no-such-user-here "${keyopt[@]}" -- true
expect 1 "no such user"
check "names the user" err_has "zqvault: run: no such user 'no-such-user-here'"
zq run --user nobody "${keyopt[@]}" -- /no/such/command
expect 1 "COMMAND that does not exist"
check "names the command" err_has "zqvault: run: cannot run the command '/no/such/command': No such file or directory (as nobody)"
# The module's own refusals of a password file: the file is the server's key.
printf 'k\n' > "$T/open.key" && chmod 0666 "$T/open.key"
printf 'k\n' > "$T/theirs.key" && chmod 0400 "$T/theirs.key" && chown 65534 "$T/theirs.key"
printf '\n\n' > "$T/blank.key" && chmod 0400 "$T/blank.key"
# file | reason
while IFS='|' read -r file why; do
    zq run --user nobody --password-file "$file" -- true
    expect 1 "password file $file"
    check "password file $file: says '$why'" err_has "zqvault: $file: cannot use as password file: $why"
done <<CASES
$T/missing.key|cannot open: No such file or directory
$T/open.key|writable by group or others
$T/theirs.key|owned by uid 65534, neither root nor the reading user (uid 0)
$T/blank.key|holds no password
$T|not a regular file
CASES

# --- what the job is: the user, its groups, sudo's environment, no privilege --
cat > "$T/whoami.sh" <<'EOF'
#!/bin/sh
echo "ids $(id -u) $(id -g) $(id -G | tr ' ' '\n' | sort -n | tr '\n' ' ')"
grep -E '^Cap(Inh|Prm|Eff|Amb)' /proc/self/status | tr -s '\t ' ' '
env | cut -d= -f1 | sort | tr '\n' ' '; echo
echo "run fd $ZQVAULT_RUN_FD: $(readlink /proc/$$/fd/$ZQVAULT_RUN_FD | cut -d: -f1)"
EOF
chmod 0755 "$T/whoami.sh"
run env -i PATH=/usr/bin:/bin TERM=dumb LANG=C.UTF-8 ZQVAULT_PASSWORD=from-root PHPRC=/root FOO=bar \
    "$ZQVAULT" run --user nobody "${keyopt[@]}" -- "$T/whoami.sh" 7</dev/null
expect 1 "a job without PHP ends in a failure"
check "that says no PHP took the passwords" err_has "zqvault: run: no PHP of the job took the passwords: is the zqvault module loaded"
check "runs as nobody with nobody's groups" out_has "ids 65534 65534 $(id -G nobody | tr ' ' '\n' | sort -n | tr '\n' ' ')"
check "no capability is left" test "$(grep -c ' 0000000000000000$' "$OUT")" = 4
check "the environment sudo -u would give, and nothing else of root's" \
    grep -qx "HOME LANG LOGNAME MAIL PATH PWD SHELL TERM USER ZQVAULT_RUN_FD " "$OUT"
check "the job's descriptor is a socket" bash -c "grep -q '^run fd [0-9]*: socket$' '$OUT'"
# The glob's own descriptor of the directory is gone once it is expanded.
run "$ZQVAULT" run --user nobody "${keyopt[@]}" -- \
    sh -c 'fds=; for f in /proc/$$/fd/*; do [ -L "$f" ] && fds="$fds ${f##*/}"; done; echo "fds$fds"' 7</dev/null
check "root's other descriptors stay behind: 0, 1, 2 and the socket only" bash -c "grep -qx 'fds 0 1 2 [0-9]*' '$OUT'"
run "$ZQVAULT" run --user nobody "${keyopt[@]}" -- sh -c 'exit 7'
expect 7 "the job's exit status is the tool's"
run "$ZQVAULT" run --user nobody "${keyopt[@]}" -- sh -c 'kill -TERM $$'
expect 143 "a job ended by a signal: 128 + its number"
# A SIGTERM sent to the tool alone (kill, or a unit whose KillMode is
# process) reaches the job; the tool then ends by it.
mkdir -m 1777 "$T/shared"
setsid "$ZQVAULT" run --user nobody "${keyopt[@]}" -- sh -c 'echo $$ > '"$T/shared/job.pid"'; exec sleep 30' \
    </dev/null >/dev/null 2>&1 &
tool=$!
check "the job started" wait_for "$T/shared/job.pid"
sleep 0.2
jobpid=$(cat "$T/shared/job.pid")
check "  ... as nobody" test "$(stat -c %u "/proc/$jobpid")" = 65534
kill -TERM "$tool"
rc=0
wait "$tool" || rc=$?
expect 143 "SIGTERM to the tool ends it, by that signal, once the job has ended"
check "  ... and the job is gone" bash -c "[ -n '$jobpid' ] && ! kill -0 '$jobpid' 2>/dev/null"

if [ -z "${ZQ_PHP:-}" ] || [ -z "${ZQ_MODULE:-}" ] || [ ! -x "${ZQ_PHP:-}" ] || [ ! -f "${ZQ_MODULE:-}" ]; then
    echo "SKIP: set ZQ_PHP and ZQ_MODULE to run the jobs' PHP"
    finish
    exit
fi

# --- the job's PHP runs the AES tree under the root-only file -----------------
if ! "$ZQ_PHP" -n -r 'exit(function_exists("posix_getppid") ? 0 : 1);'; then
    echo "SKIP: the probe needs posix built into $ZQ_PHP"
    finish
    exit
fi
# 8.4's deprecation notices name the file's path, which differs between trees:
# E_ALL without E_DEPRECATED, as a number that a shell script can carry.
php=("$ZQ_PHP" -n -d extension="$ZQ_MODULE" -d error_reporting=24575)
expected=$(cd "$SAMPLE_APP" && "${php[@]}" index.php 2>&1)
# Encrypted under the file's second line: every line is handed over.
printf 'second key\n' > "$T/second"
zq encrypt "$SAMPLE_APP" -o "$T/aes" --aes --password-file "$T/second" -q
expect 0 "encrypt the sample app"
chmod -R a+rX "$T/aes"
job() { run env -C "$T/aes" "$ZQVAULT" run --user nobody "$@"; }
# As the web user without zqvault run: the file is root's.
run env -C "$T/aes" setpriv --reuid=65534 --regid=65534 --clear-groups "${php[@]}" -d zqvault.password_file="$key" index.php
check "as nobody alone the password file cannot be read" out_has "cannot open: Permission denied"
job "${keyopt[@]}" -- "${php[@]}" index.php
expect 0 "the AES tree as nobody under zqvault run"
check "prints what the plain tree prints" test "$(cat "$OUT")" = "$expected"
job "${keyopt[@]}" -- "${php[@]}" -d zqvault.password_file="$key" -d zqvault.require_encrypted="$T/aes" index.php
expect 0 "the same under zqvault.require_encrypted, php.ini naming the root-only file"
check "prints what the plain tree prints, no warning about the file" test "$(cat "$OUT" "$ERR")" = "$expected"
job "${keyopt[@]}" -- "${php[@]}" --ri zqvault
check "php --ri names where the passwords came from" \
    grep -qE "^zqvault.password_file => from zqvault run \(descriptor [0-9]+\) \(2 passwords loaded\)$" "$OUT"
job "${keyopt[@]}" -- "$ZQ_PHP" -n index.php
expect 1 "the job's PHP without the module"
check "says so" err_has "zqvault: run: no PHP of the job took the passwords: is the zqvault module loaded in the php that COMMAND starts"

# A script COMMAND that starts php twice, and a PHP that starts PHP.
cat > "$T/job.sh" <<EOF
#!/bin/sh
cd "$T/aes" || exit 1
${php[*]} index.php | head -n 1
${php[*]} -d zqvault.require_encrypted="$T/aes" index.php | head -n 1
${php[*]} -r 'passthru(PHP_BINARY . " -n -d extension=$ZQ_MODULE index.php 2>&1 | head -n 2");'
EOF
chmod 0755 "$T/job.sh"
job "${keyopt[@]}" -- "$T/job.sh"
expect 0 "a shell script that starts php"
first=$(head -n 1 <<<"$expected")
check "its first php runs the tree" test "$(sed -n 1p "$OUT")" = "$first"
check "its second php too" test "$(sed -n 2p "$OUT")" = "$first"
check "a PHP started by a PHP is handed none, and says why" \
    grep -q "ZQVAULT_RUN_FD=[0-9]*: cannot take the passwords of zqvault run: no descriptor of that number is open (a PHP started by another PHP process of the job is handed none)" "$OUT"

# --- nothing of the passwords is where the job's scripts can look -------------
# The probe knows the passwords only encoded, so that its own file does not
# hold them; it looks in its descriptors, its parent's (the shell holds the
# socket), the environment, its command line and the INI values.
cat > "$T/probe.php" <<'EOF'
<?php
$needles = array_map('base64_decode', ['Zmlyc3Qga2V5', 'c2Vjb25kIGtleQ==', 'ZnJvbS1lbnY=']);
$found = [];
$look = function (string $where, $bytes) use ($needles, &$found) {
    foreach ($needles as $n) if (is_string($bytes) && str_contains($bytes, $n)) $found[] = $where;
};
$n = getenv('ZQVAULT_RUN_FD');
// readlink, not file_exists: the engine would resolve "socket:[…]" as a path.
echo "descriptor ", $n, " open at the first line: ", @readlink("/proc/self/fd/$n") !== false ? "yes" : "no", "\n";
foreach (['/proc/self/environ', '/proc/self/cmdline'] as $f) $look($f, file_get_contents($f));
$look('getenv()', serialize(getenv()));
$look('$_SERVER', serialize($_SERVER));
$look('$_ENV', serialize($_ENV));
$look('ini_get_all()', serialize(ini_get_all()));
$sockets = 0;
foreach (['self', posix_getppid()] as $pid) {
    foreach (glob("/proc/$pid/fd/*") as $f) {
        $is_socket = str_starts_with((string)@readlink($f), 'socket:');
        $h = @fopen($f, 'r');
        if ($is_socket) $sockets += $h ? 100 : 1;
        if ($h) { $look($f, stream_get_contents($h, 1 << 20)); fclose($h); }
    }
}
echo "sockets seen and not opened: $sockets\n";
// A process holding the passwords is non-dumpable: its own memory is closed
// to the file functions, as a debugger of the same user is kept out.
echo "own memory: ", @fopen('/proc/self/mem', 'r') ? "open" : "closed", "\n";
echo "found: ", $found ? implode(', ', array_unique($found)) : "nowhere", "\n";
EOF
chmod 0644 "$T/probe.php"
cat > "$T/probe.sh" <<EOF
#!/bin/sh
${php[*]} -d zqvault.require_encrypted="$T/aes" "$T/probe.php"
EOF
chmod 0755 "$T/probe.sh"
job "${keyopt[@]}" -- "$T/probe.sh"
expect 0 "the probe as the job"
check "the descriptor is closed before the first script runs" out_has "open at the first line: no"
check "the shell's socket is seen but cannot be opened" out_has "sockets seen and not opened: 1"
check "the passwords are nowhere the probe looks" out_has "found: nowhere"
check "the job's php, holding the passwords, is not dumpable" out_has "own memory: closed"
ZQVAULT_PASSWORD=from-env job -- "$T/probe.sh"
expect 0 "the probe, the password from root's ZQVAULT_PASSWORD"
check "  ... found nowhere either" out_has "found: nowhere"

finish
