#!/usr/bin/env bash
# Root runs the tool on a tree an unprivileged user owns; the user swaps a
# directory of it for a link to a directory only root may read, after the
# walk has seen it and before the file in it is read (in place, and back
# again after the read, so that the result lands in the user's own file).
# Every file-system call of the tool is slowed down with strace's delay
# injection, and the swap is made the moment the trace shows the walk's look
# at sub/x.php, so the window is always hit: this is the lucky attacker, made
# certain. Whatever the tool does, the secret behind the link must not
# appear anywhere outside its directory, and the tool must either fail or
# never have opened it.
#
# Needs root (it creates the user and traces the tool) and strace; skips
# otherwise. ZQ_RACE_DELAY_US sets the delay per call (default 30000);
# ZQ_RACE_SHOW=1 shows what the tool said; ZQ_RACE_SWEEP=1 makes the swap at
# each call that names the tree in turn, one run per point (minutes).
. "$(dirname "$0")/../cli/lib.sh"

skip() {
    echo "SKIP: $*"
    exit 77
}
[ "$(id -u)" = 0 ] || skip "needs root (creates the user zqtestwalk and traces the tool)"
command -v strace >/dev/null || skip "strace is not installed (scripts/packages, group core)"
strace -qq -o /dev/null true 2>/dev/null || skip "strace cannot trace here (ptrace not permitted)"
command -v setpriv >/dev/null || skip "setpriv (util-linux) is not installed"

user=zqtestwalk
H=$(mktemp -d /tmp/zqwalk.XXXXXX)
cleanup() {
    rm -rf "$T" "$H"
    userdel "$user" 2>/dev/null
}
trap cleanup EXIT
userdel "$user" 2>/dev/null
useradd -r -M -d /nonexistent -s /usr/sbin/nologin "$user" || skip "cannot create the user $user"
uid=$(id -u "$user")
gid=$(id -g "$user")
as_user() { setpriv --reuid="$uid" --regid="$gid" --clear-groups -- "$@"; }
chmod 755 "$H"

# The root-only directory, with a file of the name the tree has there.
marker="ZQSECRET-$(od -An -tx8 -N8 /dev/urandom | tr -d ' ')"
mkdir -m 700 "$H/secret"
printf '<?php // %s\n' "$marker" > "$H/secret/x.php"
chmod 600 "$H/secret/x.php"

delay=${ZQ_RACE_DELAY_US:-30000}
calls=openat,open,newfstatat,fstat,statx,lstat,stat,readlink,readlinkat,getdents64,mkdir,mkdirat,rename,renameat,renameat2,unlink,unlinkat,fchmod,fchown,utimensat

# A fresh tree of the user's: sub/x.php is the file the walk finds; the
# files after sub keep the walk busy (and unharmed) while the swap is made.
fresh_tree() {
    rm -rf "$H/src" "$H/out" "$H"/*.zqa "$H/x"
    mkdir -m 755 "$H/src"
    chown "$uid:$gid" "$H/src"
    as_user sh -c 'cd "$1" && mkdir sub && printf "<?php echo 1;\n" > a.php && printf "<?php echo 2;\n" > sub/x.php &&
        for i in 1 2 3 4 5 6; do echo "$i" > z$i.txt; done' sh "$H/src"
}

swap_in() { as_user sh -c 'cd "$1" && mv sub sub.old && ln -s "$2" sub' sh "$H/src" "$H/secret"; }
swap_back() { as_user sh -c 'cd "$1" && rm sub && mv sub.old sub' sh "$H/src"; }

# Every readable copy of the secret outside its directory: plain files,
# encrypted files (decrypted; scramble mode needs no password), archives
# (extracted).
leaks() {
    local f
    while IFS= read -r -d '' f; do
        case $f in "$H/secret"/* | "$H"/trace.* | "$H/x"/*) continue ;; esac
        if grep -qF "$marker" "$f"; then echo "$f"; continue; fi
        case $(head -c 9 "$f") in
            ZQ_ENC_V3)
                "$ZQVAULT" decrypt "$f" -o - 2>/dev/null | grep -qF "$marker" && echo "$f (decrypted)" ;;
            *)
                rm -rf "$H/x"
                if "$ZQVAULT" archive extract "$f" -C "$H/x" -q --password-file "$T/pw" >/dev/null 2>&1 &&
                    grep -rqF "$marker" "$H/x"; then echo "$f (extracted)"; fi ;;
        esac
    done < <(find "$H" -type f -print0)
    rm -rf "$H/x"
}

# Where the user swaps: at the AT-th trace line that contains PATTERN. By
# default the walk's look at sub/x.php; the sweep tries every call that names
# the tree, one run each.
at_pattern='x.php"'
at=1

# race NAME BACK CMD...: runs the tool under strace; the user swaps sub for
# the link at the chosen point, and with BACK=1 puts sub back at the next
# call that names sub/x.php (the read). Sets rc, opened and swapped.
race() {
    local name=$1 back=$2
    shift 2
    local fifo=$H/trace.fifo log=$H/trace.log state=$H/trace.state
    rm -f "$fifo" "$log" "$state"
    mkfifo "$fifo"
    (
        n=0 done=0
        while IFS= read -r line; do
            printf '%s\n' "$line" >> "$log"
            if [ "$done" = 0 ]; then
                case $line in *"$at_pattern"*) n=$((n + 1)) ;; esac
                if [ "$n" = "$at" ]; then swap_in && echo swapped >> "$state"; done=1; fi
            elif [ "$done" = 1 ] && [ "$back" = 1 ]; then
                case $line in *'x.php"'*) swap_back && echo restored >> "$state"; done=2 ;; esac
            fi
        done < "$fifo"
    ) &
    local reader=$!
    rc=0
    (cd / && strace -f -y -qq -o "$fifo" -e trace="$calls" -e inject="$calls:delay_exit=$delay" \
        "$ZQVAULT" "$@" --password-file "$T/pw" </dev/null >"$OUT" 2>"$ERR") || rc=$?
    wait "$reader"
    rm -f "$fifo"
    [ -n "${ZQ_RACE_SHOW:-}" ] && sed "s/^/    $name (exit $rc): /" "$ERR"
    if grep -q swapped "$state" 2>/dev/null; then swapped=1; else swapped=0; fi
    if grep -qE "= [0-9]+<$H/secret/x\.php>" "$log"; then opened=1; else opened=0; fi
}

# judge NAME WHERE: what must hold after a race, whatever the tool did; a
# failure must name WHERE.
judge() {
    check "$1: the tool never opened the file behind the swapped directory" test "$opened" = 0
    found=$(leaks)
    check "$1: the secret appears nowhere outside its directory (found: ${found:-nothing})" test -z "$found"
    check "$1: the run fails, or the swapped path was not read" test "$rc" != 0 -o "$opened" = 0
    if [ "$rc" != 0 ]; then
        check "$1: the failure names the path" err_has "$2"
    fi
}

# A fresh tree, and what the command needs besides.
setup() {
    fresh_tree
    case $1 in add) "$ZQVAULT" archive create "$H/a.zqa" --password-file "$T/pw" -q ;; esac
}

t0=$(date +%s)
# name | command | swap back after the read | arguments
cases=$(cat <<CASES
mirror|enc|0|encrypt $H/src -o $H/out
in-place|enc|1|encrypt $H/src --in-place
archive create|create|0|archive create $H/c.zqa $H/src
archive add|add|0|archive add $H/a.zqa $H/src
CASES
)
if [ -n "${ZQ_RACE_SWEEP:-}" ]; then
    # Every point in turn: the swap at the 1st, 2nd, ... call that names the
    # tree, until a run ends before the point is reached.
    at_pattern="$H/src"
    points=0
    while IFS='|' read -r name cmd back args; do
        at=1
        while :; do
            setup "$cmd"
            # shellcheck disable=SC2086
            race "$name" "$back" $args
            [ "$swapped" = 1 ] || break
            judge "$name, swap at call $at" "$H/src/sub"
            at=$((at + 1))
            points=$((points + 1))
        done
    done <<< "$cases"
    echo "walk races: $points points swept in $(($(date +%s) - t0)) s with ${delay} us per call"
    finish
    exit
fi

while IFS='|' read -r name cmd back args; do
    setup "$cmd"
    # shellcheck disable=SC2086
    race "$name" "$back" $args
    check "$name: the user's swap was made during the run" test "$swapped" = 1
    judge "$name" "sub/x.php"
    case $cmd in
        enc)
            [ "$back" = 1 ] && f=$H/src/a.php || f=$H/out/a.php
            check "$name: the rest of the tree is encrypted" is_scrambled "$f" ;;
        add)
            "$ZQVAULT" archive ls "$H/a.zqa" --password-file "$T/pw" >"$OUT" 2>/dev/null
            check "$name: the rest of the tree is added" out_has "a.php" ;;
    esac
done <<< "$cases"

echo "walk races: $(($(date +%s) - t0)) s with ${delay} us per call"
finish
