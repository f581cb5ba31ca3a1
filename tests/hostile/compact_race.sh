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
#   ZQVAULT             the zqvault binary (required)
#   ZQ_HOSTILE_FULL=1   swap after every call (default: every third one)
#   ZQ_HOSTILE_DELAY    microseconds added to each call (default 4000)
# Needs root (to act as root and as a user it creates); exits 77 without it.
set -u
: "${ZQVAULT:?set ZQVAULT to the zqvault binary}"
if [ "$(id -u)" != 0 ]; then
    echo "SKIPPED: needs root (root's compaction against a user who races it)"
    exit 77
fi
for tool in strace setpriv useradd userdel /usr/bin/python3; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/packages installs it)"; exit 1; }
done
stride=3
[ "${ZQ_HOSTILE_FULL:-0}" = 1 ] && stride=1
delay=${ZQ_HOSTILE_DELAY:-4000}

user=zqtestc$$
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

# The user's tree: home/arc/store.zq. Root's: root/store.zq, 0644.
mkdir -p "$T/src" "$T/home/arc" "$T/root" "$T/log"
printf 'first entry\n' > "$T/src/a.txt"
printf 'second entry\n' > "$T/src/b.txt"
printf 'correct horse battery\n' > "$T/pw"
chmod 600 "$T/pw"
"$ZQVAULT" archive create "$T/pristine.zq" "$T/src" --password-file "$T/pw" -q &&
    "$ZQVAULT" archive rm "$T/pristine.zq" a.txt --password-file "$T/pw" -q ||
    { echo "FAIL: cannot make the archive"; exit 1; }
chown -R "$uid:$gid" "$T/home"
cp /etc/passwd "$T/reference"
chmod 644 "$T/reference"

# The user's side: waits until the trace shows a call on the archive's path,
# lets SKIP more calls pass, then swaps home/arc for a link to root's
# directory. Each call is held back by the delay once it is done, which is
# when strace writes its line: the swap lands before the next call or so.
cat > "$T/swap.py" <<'PY'
import os, sys, time
trace, skip, home, target, done = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
archive = ('"' + home + '/arc/store.zq"').encode()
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
            if start is None and archive in line:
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
    install -o "$uid" -g "$gid" -m 600 "$T/pristine.zq" "$T/home/arc/store.zq"
    rm -rf "$T/root"
    mkdir "$T/root"
    cp -p "$T/reference" "$T/root/store.zq"
    root_stat=$(stat -c '%u:%g %a %i' "$T/root/store.zq")
    : > "$T/log/trace"
    chmod 644 "$T/log/trace"
    setpriv --reuid="$uid" --regid="$gid" --clear-groups \
        /usr/bin/python3 "$T/swap.py" "$T/log/trace" "$skip" "$T/home" "$T/root" "$T/done" > "$T/swapper.out" &
    swapper_pid=$!
    rc=0
    strace -f -qq -o "$T/log/trace" -e trace=%file,%desc -e inject=%file,%desc:delay_exit="$delay" \
        "$ZQVAULT" archive compact "$T/home/arc/store.zq" --password-file "$T/pw" -q 2> "$T/err" || rc=$?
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

    # Root's file and directory, whatever happened.
    if [ "$(stat -c '%u:%g %a %i' "$T/root/store.zq")" != "$root_stat" ] || ! cmp -s "$T/reference" "$T/root/store.zq"; then
        bad "$point: root's file changed: $(stat -c '%u:%g %a %i' "$T/root/store.zq")"
    elif [ "$(ls -A "$T/root")" != store.zq ]; then
        bad "$point: root's directory received a file: $(ls -A "$T/root" | tr '\n' ' ')"
    elif [ "$(ls -A "$real")" != store.zq ]; then
        bad "$point: left in the archive's directory: $(ls -A "$real" | tr '\n' ' ')"
    elif [ "$rc" = 1 ]; then
        if cmp -s "$T/pristine.zq" "$real/store.zq"; then
            passed=$((passed + 1))
            caught=$((caught + 1))
            echo "$point: failed, archive as it was"
        else
            bad "$point: the compaction failed but changed the archive"
        fi
    elif [ "$rc" = 0 ]; then
        if [ "$("$ZQVAULT" archive ls "$real/store.zq" --password-file "$T/pw" 2>&1)" = b.txt ] &&
            [ "$(stat -c '%u:%g %a' "$real/store.zq")" = "$uid:$gid 600" ]; then
            passed=$((passed + 1))
            completed=$((completed + 1))
            echo "$point: compacted in its own directory"
        else
            bad "$point: the compacted archive is not right: $(stat -c '%u:%g %a' "$real/store.zq")"
        fi
    else
        bad "$point: exit $rc: $(head -c 300 "$T/err")"
    fi
    [ "$how" = "not swapped" ] && break
done
# The last run made its calls without a swap.
echo "summary: $((caught + completed - 1)) swap points, $caught refused, $((completed - 1)) compacted in place"
[ "$caught" -gt 0 ] || bad "no swap was ever caught: the race was not exercised"
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
