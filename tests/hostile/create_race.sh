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
#   ZQVAULT             the zqvault binary (required)
#   ZQ_HOSTILE_FULL=1   swap after every call (default: every third one)
#   ZQ_HOSTILE_DELAY    microseconds added to each call (default 4000)
# Needs root (to act as root and as a user it creates); exits 77 without it.
set -u
: "${ZQVAULT:?set ZQVAULT to the zqvault binary}"
if [ "$(id -u)" != 0 ]; then
    echo "SKIPPED: needs root (root's archive creation against a user who races it)"
    exit 77
fi
for tool in strace setpriv useradd userdel /usr/bin/python3; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/packages installs it)"; exit 1; }
done
strace -qq -o /dev/null true 2>/dev/null || { echo "SKIPPED: strace cannot trace here"; exit 77; }
stride=3
[ "${ZQ_HOSTILE_FULL:-0}" = 1 ] && stride=1
delay=${ZQ_HOSTILE_DELAY:-4000}

user=zqtestn$$
T=$(mktemp -d /tmp/zqhostile.XXXXXX)
cleanup() {
    [ -n "${swapper_pid:-}" ] && kill "$swapper_pid" 2>/dev/null
    rm -rf "$T"
    userdel "$user" 2>/dev/null
}
trap cleanup EXIT
useradd -r -M -d /nonexistent -s /usr/sbin/nologin "$user" || { echo "FAIL: cannot create user $user"; exit 1; }
uid=$(id -u "$user")
gid=$(id -g "$user")
chmod 755 "$T"

# Root's tree to archive: src/. The user's directory: home/arc, where the
# archive is to go. Root's directory: root/, holding a file of the
# archive's name.
mkdir -p "$T/src" "$T/home/arc" "$T/root" "$T/log"
printf 'first entry\n' > "$T/src/a.txt"
printf 'second entry\n' > "$T/src/b.txt"
printf 'correct horse battery\n' > "$T/pw"
chmod 600 "$T/pw"
chown -R "$uid:$gid" "$T/home"
cp /etc/passwd "$T/reference"
chmod 644 "$T/reference"

# The user's side: waits until the trace shows the tool opening home/arc as a
# directory, lets SKIP more calls pass, then swaps home/arc for a link to
# root's directory. strace writes a call's line when it returns, before the
# delay: the swap lands after that call, before the next one or so.
cat > "$T/swap.py" <<'PY'
import os, sys, time
trace, skip, home, target, done = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
directory = ('"' + home + '/arc"').encode()
seen, start, last = 0, None, ""
with open(trace, "rb") as f:
    buf = b""
    while True:
        chunk = f.read()
        if not chunk:
            if os.path.exists(done):
                print("not swapped")
                break
            time.sleep(0.0002)
            continue
        buf += chunk
        *lines, buf = buf.split(b"\n")
        swapped = False
        for line in lines:
            seen += 1
            if start is None and directory in line and b"O_DIRECTORY" in line and b"= -1" not in line:
                start = seen
            if start is not None and seen >= start + skip:
                os.rename(home + "/arc", home + "/arc.moved")
                os.symlink(target, home + "/arc")
                last = line.decode(errors="replace")
                swapped = True
                break
        if swapped:
            print("swapped after: " + last.split(" ", 1)[-1][:100])
            break
PY

passed=0
failed=0
bad() {
    failed=$((failed + 1))
    echo "FAIL: $*"
}
caught=0
completed=0
for ((skip = 0; ; skip += stride)); do
    rm -f "$T/done" "$T/log/trace"
    rm -rf "$T/home/arc" "$T/home/arc.moved" "$T/root"
    install -d -o "$uid" -g "$gid" -m 755 "$T/home/arc"
    mkdir "$T/root"
    cp -p "$T/reference" "$T/root/new.zq"
    root_stat=$(stat -c '%u:%g %a %i' "$T/root/new.zq")
    : > "$T/log/trace"
    chmod 644 "$T/log/trace"
    setpriv --reuid="$uid" --regid="$gid" --clear-groups \
        /usr/bin/python3 "$T/swap.py" "$T/log/trace" "$skip" "$T/home" "$T/root" "$T/done" > "$T/swapper.out" &
    swapper_pid=$!
    rc=0
    strace -f -qq -o "$T/log/trace" -e trace=%file,%desc -e inject=%file,%desc:delay_exit="$delay" \
        "$ZQVAULT" archive create "$T/home/arc/new.zq" "$T/src" --password-file "$T/pw" -q 2> "$T/err" || rc=$?
    touch "$T/done"
    wait "$swapper_pid"
    swapper_pid=
    how=$(cat "$T/swapper.out")
    real=$T/home/arc
    if [ -L "$T/home/arc" ]; then
        rm "$T/home/arc"
        mv "$T/home/arc.moved" "$T/home/arc"
    fi
    point="call $skip ($how)"
    case $how in
        "not swapped" | "swapped after: "*) ;;
        *)
            bad "$point: the user's side did not run"
            break
            ;;
    esac

    if [ "$(stat -c '%u:%g %a %i' "$T/root/new.zq")" != "$root_stat" ] || ! cmp -s "$T/reference" "$T/root/new.zq"; then
        bad "$point: root's file changed: $(stat -c '%u:%g %a %i' "$T/root/new.zq")"
    elif [ "$(ls -A "$T/root")" != new.zq ]; then
        bad "$point: root's directory received a file: $(ls -A "$T/root" | tr '\n' ' ')"
    elif [ "$rc" = 1 ]; then
        if [ -z "$(ls -A "$real")" ]; then
            passed=$((passed + 1))
            caught=$((caught + 1))
            echo "$point: failed, nothing left behind"
        else
            bad "$point: the run failed but left in the user's directory: $(ls -A "$real" | tr '\n' ' ')"
        fi
    elif [ "$rc" = 0 ]; then
        if [ "$(ls -A "$real")" = new.zq ] &&
            [ "$("$ZQVAULT" archive ls "$real/new.zq" --password-file "$T/pw" 2>&1 | tr '\n' ' ')" = "a.txt b.txt " ]; then
            passed=$((passed + 1))
            completed=$((completed + 1))
            echo "$point: created in the directory it opened"
        else
            bad "$point: the created archive is not right: $(ls -A "$real" | tr '\n' ' ')"
        fi
    else
        bad "$point: exit $rc: $(head -c 300 "$T/err")"
    fi
    [ "$how" = "not swapped" ] && break
done
echo "summary: $((caught + completed - 1)) swap points, $caught refused, $((completed - 1)) created in place"
[ "$((caught + completed))" -gt 1 ] || bad "no swap was ever made: the race was not exercised"
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
