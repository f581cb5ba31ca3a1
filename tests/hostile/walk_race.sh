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
# ZQ_RACE_SHOW=1 shows what the tool said.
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

# race NAME BACK CMD...: runs the tool under strace; the user swaps sub for
# the link at the walk's look at sub/x.php, and with BACK=1 puts sub back at
# the next call that names it (the read).
race() {
    local name=$1 back=$2
    shift 2
    local fifo=$H/trace.fifo log=$H/trace.$name state=$H/trace.$name.state
    rm -f "$fifo" "$log" "$state"
    mkfifo "$fifo"
    (
        n=0
        while IFS= read -r line; do
            printf '%s\n' "$line" >> "$log"
            case $line in *'x.php"'*) n=$((n + 1)) ;; *) continue ;; esac
            if [ "$n" = 1 ]; then swap_in && echo swapped >> "$state"; fi
            if [ "$n" = 2 ] && [ "$back" = 1 ]; then swap_back && echo restored >> "$state"; fi
        done < "$fifo"
    ) &
    local reader=$!
    rc=0
    (cd / && strace -f -y -qq -o "$fifo" -e trace="$calls" -e inject="$calls:delay_exit=$delay" \
        "$ZQVAULT" "$@" --password-file "$T/pw" </dev/null >"$OUT" 2>"$ERR") || rc=$?
    wait "$reader"
    rm -f "$fifo"
    [ -n "${ZQ_RACE_SHOW:-}" ] && sed "s/^/    $name (exit $rc): /" "$ERR"
    check "$name: the user's swap was made during the run" grep -q swapped "$state"
    if grep -qE "= [0-9]+<$H/secret/x\.php>" "$log"; then opened=1; else opened=0; fi
    check "$name: the tool never opened the file behind the swapped directory" test "$opened" = 0
    found=$(leaks)
    check "$name: the secret appears nowhere outside its directory (found: ${found:-nothing})" test -z "$found"
    check "$name: the run fails, or the swapped path was not read" test "$rc" != 0 -o "$opened" = 0
    if [ "$rc" != 0 ]; then
        check "$name: the failure names the path" err_has "sub/x.php"
    fi
}

t0=$(date +%s)
fresh_tree
race mirror 0 encrypt "$H/src" -o "$H/out"
check "mirror: the rest of the tree is written" is_scrambled "$H/out/a.php"

fresh_tree
race in-place 1 encrypt "$H/src" --in-place
check "in place: the rest of the tree is encrypted" is_scrambled "$H/src/a.php"

fresh_tree
race "archive create" 0 archive create "$H/c.zqa" "$H/src"

fresh_tree
"$ZQVAULT" archive create "$H/a.zqa" --password-file "$T/pw" -q
race "archive add" 0 archive add "$H/a.zqa" "$H/src"
"$ZQVAULT" archive ls "$H/a.zqa" --password-file "$T/pw" >"$OUT" 2>/dev/null
check "archive add: the rest of the tree is added" out_has "a.php"

echo "walk races: $(($(date +%s) - t0)) s with ${delay} us per call"
finish
