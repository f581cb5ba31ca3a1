# shellcheck shell=bash
# shellcheck disable=SC2034  # stride, rc, real, ...: set here for the script that sources this
# The harness of the races in which root writes into a directory that an
# unprivileged user owns, T/home/arc (or one below it), while that user
# swaps a directory on the way (swap_dir, default T/home/arc) for a link to
# root's directory T/root, which holds root-owned files. Every file-system
# call of root's run is slowed down (strace's delay injection; with
# trace_paths set, only the calls on those paths are traced, slowed down and
# counted), and one run is made for each swap point in turn, counted from the
# call that marks where the run reaches the user's directory (swap.py).
#
#   ZQVAULT             the zqvault binary (required)
#   ZQ_HOSTILE_FULL=1   swap after every call (default: every third one)
#   ZQ_HOSTILE_DELAY    microseconds added to each call (default 4000)
#
# race_setup exits 77 when not run as root. After it: T/src holds a.txt and
# b.txt, T/pw the password, T/reference what root's file holds; uid and gid
# are the user's; stride is the step between swap points.
set -u
: "${ZQVAULT:?set ZQVAULT to the zqvault binary}"
race_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

passed=0
failed=0
caught=0     # runs that failed and left everything as it was
completed=0  # runs that did their work where they began (the last one unswapped)
bad() {
    failed=$((failed + 1))
    echo "FAIL: $*"
}

# race_setup WHAT USER: WHAT names root's run for the skip message; USER is
# the name of the user made for the run (removed at exit).
race_setup() {
    if [ "$(id -u)" != 0 ]; then
        echo "SKIPPED: needs root ($1 against a user who races it)"
        exit 77
    fi
    local tool
    for tool in strace setpriv useradd userdel /usr/bin/python3; do
        command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/packages installs it)"; exit 1; }
    done
    strace -qq -o /dev/null true 2>/dev/null || { echo "SKIPPED: strace cannot trace here"; exit 77; }
    stride=3
    [ "${ZQ_HOSTILE_FULL:-0}" = 1 ] && stride=1
    race_delay=${ZQ_HOSTILE_DELAY:-4000}

    race_user=$2
    T=$(mktemp -d /tmp/zqhostile.XXXXXX)
    trap race_cleanup EXIT
    swap_dir=$T/home/arc
    trace_paths=()
    useradd -r -M -d /nonexistent -s /usr/sbin/nologin "$race_user" ||
        { echo "FAIL: cannot create user $race_user"; exit 1; }
    uid=$(id -u "$race_user")
    gid=$(id -g "$race_user")
    chmod 755 "$T"

    mkdir -p "$T/src" "$T/home/arc" "$T/root" "$T/log"
    printf 'first entry\n' > "$T/src/a.txt"
    printf 'second entry\n' > "$T/src/b.txt"
    printf 'correct horse battery\n' > "$T/pw"
    chmod 600 "$T/pw"
    chown -R "$uid:$gid" "$T/home"
    cp /etc/passwd "$T/reference"
    chmod 644 "$T/reference"
    # Where the user can read it.
    install -m 644 "$race_here/swap.py" "$T/swap.py"
}

race_cleanup() {
    [ -n "${swapper_pid:-}" ] && kill "$swapper_pid" 2>/dev/null
    rm -rf "$T"
    userdel "$race_user" 2>/dev/null
}

# race_root NAMES: root's directory afresh, holding only the files NAMES
# (space-separated paths below it, their directories root's too), each a
# copy of T/reference; their owner, mode and inode are kept in root_stat.
declare -A root_stat
race_root() {
    local f
    rm -rf "$T/root"
    mkdir "$T/root"
    root_stat=()
    for f in $1; do
        mkdir -p "$(dirname "$T/root/$f")"
        cp -p "$T/reference" "$T/root/$f"
        root_stat[$f]=$(stat -c '%u:%g %a %i' "$T/root/$f")
    done
    root_listing=$(cd "$T/root" && find . -mindepth 1 | sort)
}

# race_run SKIP START KIND CMD...: runs CMD under strace while the user's
# side swaps SKIP calls after the start (swap.py's START and KIND), then
# puts the user's directory back. Sets rc (CMD's exit status, its stderr in
# T/err), how (where the swap was made, or "not swapped"), point (for
# messages) and real (the user's directory). Fails, counted, when the
# user's side did not run.
race_run() {
    local skip=$1 start=$2 kind=$3
    shift 3
    rm -f "$T/done"
    : > "$T/log/trace"
    chmod 644 "$T/log/trace"
    setpriv --reuid="$uid" --regid="$gid" --clear-groups \
        /usr/bin/python3 "$T/swap.py" "$T/log/trace" "$skip" "$swap_dir" "$T/root" "$T/done" "$start" "$kind" \
        > "$T/swapper.out" &
    swapper_pid=$!
    rc=0
    local only=() p
    for p in "${trace_paths[@]}"; do only+=(-P "$p"); done
    strace -f -qq -o "$T/log/trace" "${only[@]}" -e trace=%file,%desc \
        -e inject=%file,%desc:delay_exit="$race_delay" "$@" 2> "$T/err" || rc=$?
    touch "$T/done"
    wait "$swapper_pid"
    swapper_pid=
    how=$(cat "$T/swapper.out")
    real=$swap_dir
    if [ -L "$swap_dir" ]; then
        rm "$swap_dir"
        mv "$swap_dir.moved" "$swap_dir"
    fi
    point="call $skip ($how)"
    case $how in
        "not swapped" | "swapped after: "*) return 0 ;;
    esac
    bad "$point: the user's side did not run"
    return 1
}

# race_root_intact NAMES: root's files NAMES kept owner, mode, inode and
# content, and root's directory received nothing; counted as failed if not.
race_root_intact() {
    local f
    for f in $1; do
        if [ "$(stat -c '%u:%g %a %i' "$T/root/$f" 2>&1)" != "${root_stat[$f]}" ] || ! cmp -s "$T/reference" "$T/root/$f"; then
            bad "$point: root's file $f changed: $(stat -c '%u:%g %a %i' "$T/root/$f" 2>&1)"
            return 1
        fi
    done
    if [ "$(cd "$T/root" && find . -mindepth 1 | sort)" != "$root_listing" ]; then
        bad "$point: root's directory received a file: $(cd "$T/root" && find . -mindepth 1 | sort | tr '\n' ' ')"
        return 1
    fi
}

# race_refused / race_completed MESSAGE: the run was judged right, as one
# that refused or one that completed.
race_refused() {
    passed=$((passed + 1))
    caught=$((caught + 1))
    echo "$point: $*"
}
race_completed() {
    passed=$((passed + 1))
    completed=$((completed + 1))
    echo "$point: $*"
}

# race_summary WHAT: how many swap points were refused and how many let the
# run WHAT; the last run made its calls without a swap.
race_summary() {
    echo "summary: $((caught + completed - 1)) swap points, $caught refused, $((completed - 1)) $1"
}

# race_points ROOT-FILES START KIND CMD...: one run of CMD for each swap
# point in turn (race_run's START and KIND), until a run ends before its
# swap. Before each run the script's prepare() sets the user's side up and
# root's directory gets ROOT-FILES afresh (race_root); after it, where
# root's side is intact, the script's judge() weighs what the run left.
race_points() {
    local root_files=$1 start=$2 kind=$3 skip
    shift 3
    for ((skip = 0; ; skip += stride)); do
        prepare
        race_root "$root_files"
        race_run "$skip" "$start" "$kind" "$@" || break
        race_root_intact "$root_files" && judge
        [ "$how" = "not swapped" ] && break
    done
}

race_finish() {
    echo "$passed passed, $failed failed"
    [ "$failed" = 0 ]
}
