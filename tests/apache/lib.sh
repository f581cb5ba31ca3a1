# shellcheck shell=bash
# The steps of the two load tests (tests/apache/load.sh, tests/fpm/load.sh).
# Both serve the app of this folder in three trees with its archives, and
# read and judge their runs alike, so each of these steps exists once.
# Beside them, the set-up of the tests on Debian 12's own PHP-FPM 8.2
# (tests/fpm/password_file.sh, tests/fpm/user_ini.sh,
# tests/wordpress/wordpress.sh): the module and the tool, and the one FPM
# master of the first two.
# Source it after scripts/lib.sh (its zq_log names every failure):
#   . "$root/scripts/lib.sh"; . "$root/tests/apache/lib.sh"
# The functions that fill a script's tables say which tables.

[ -n "${ZQ_ROOT:-}" ] || { echo "tests/apache/lib.sh: source scripts/lib.sh first" >&2; return 1; }

ZQ_LOAD_APP=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# zq_load_options NAME HELP CONCURRENCY [--installed] -- ARG...: a load
# test's command line, [--short] [--opcache] [--installed] [REQUESTS
# [CONCURRENCY]]. Sets short, opcache and installed (0 or 1), REQUESTS
# (default 100000, 3000 with --short), CONC (default CONCURRENCY) and CHECK
# (ZQ_LOAD_CHECK, else REQUESTS/5 and at least 2000). --help prints the
# script's lines HELP (as sed takes them: 2,19); --installed is an option
# only where the script names it. NAME goes before a usage error.
# shellcheck disable=SC2034  # the caller's
zq_load_options() {
  local name=$1 help=$2 conc=$3 with_installed=0 a args=()
  shift 3
  [ "${1:-}" = --installed ] && { with_installed=1; shift; }
  [ "${1:-}" = -- ] && shift
  short=0 opcache=0 installed=0
  for a in "$@"; do
    case $a in
      --short) short=1 ;;
      --opcache) opcache=1 ;;
      --installed) [ $with_installed = 1 ] || { echo "$name: unknown option $a" >&2; exit 2; }; installed=1 ;;
      -h|--help) sed -n "${help}p" "$0"; exit 0 ;;
      -*) echo "$name: unknown option $a" >&2; exit 2 ;;
      *) args+=("$a") ;;
    esac
  done
  if [ "$short" = 1 ]; then REQUESTS=${args[0]:-3000}; else REQUESTS=${args[0]:-100000}; fi
  CONC=${args[1]:-$conc}
  CHECK=${ZQ_LOAD_CHECK:-$(( REQUESTS / 5 > 2000 ? REQUESTS / 5 : 2000 ))}
}

# A password made for one run; its characters need no quoting in a PHP
# string or a sed replacement.
zq_secret() { head -c 24 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=\n'; }

zq_free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# zq_load_trees TOOL WWW SOURCE-PASSWORD: the app as WWW/plain, WWW/scramble
# and WWW/aes.
zq_load_trees() {
  cp -r "$ZQ_LOAD_APP/app" "$2/plain" &&
    "$1" encrypt -q "$ZQ_LOAD_APP/app" -o "$2/scramble" &&
    ZQVAULT_PASSWORD=$3 "$1" encrypt -q --aes "$ZQ_LOAD_APP/app" -o "$2/aes"
}

# zq_load_encrypted WWW [LABEL]: fails unless the PHP files of WWW's
# scramble and AES trees are encrypted.
zq_load_encrypted() {
  local t f
  for t in scramble aes; do
    for f in page.php archive.php lib/digest.php lib/store.php; do
      head -c 9 "$1/$t/$f" | grep -q '^ZQ_ENC_V3' || { zq_log "${2:-}$t/$f is not encrypted"; return 1; }
    done
  done
}

# zq_load_archives TOOL STAGE DATA SOURCE-PASSWORD ARCHIVE-PASSWORD: DATA/assets.zqa
# holds the assets, with one AES-encrypted PHP file among them (staged in
# STAGE/assets); DATA/shared.zqa is empty.
zq_load_archives() {
  local tool=$1 stage=$2/assets data=$3
  rm -rf "$stage" && cp -r "$ZQ_LOAD_APP/assets" "$stage" && rm "$stage/lib/helper_aes.php" &&
    ZQVAULT_PASSWORD=$4 "$tool" encrypt -q --aes "$ZQ_LOAD_APP/assets/lib/helper_aes.php" -o "$stage/lib/helper_aes.php" &&
    ZQVAULT_PASSWORD=$5 "$tool" archive create "$data/assets.zqa" "$stage" >/dev/null &&
    ZQVAULT_PASSWORD=$5 "$tool" archive create "$data/shared.zqa" >/dev/null
}

# zq_load_config DIR TEMPLATE ARCHIVE-PASSWORD: the app's configuration for
# its data under DIR, its archives copied from TEMPLATE.
zq_load_config() {
  cat >"$1/zqload_config.php" <<PHP
<?php
return [
    'template' => '$2',
    'shared' => '$1/shared.zqa',
    'threads' => '$1/threads',
    'slots' => '$1/slots',
    'password' => '$3',
];
PHP
  chmod 600 "$1/zqload_config.php"
}

# zq_load_refs REFS REFDATA PLAIN SOURCE-PASSWORD PAGES PHP [ARGS...]: REFS/KIND-N.txt,
# what each page of the plain tree PLAIN renders for N below PAGES on the
# command-line engine PHP ARGS with data under REFDATA. A reference that
# fails or prints a message fails.
zq_load_refs() {
  local refs=$1 refdata=$2 plain=$3 pw=$4 pages=$5 kind n
  shift 5
  for kind in page archive shared; do
    for n in $(seq 0 $((pages - 1))); do
      ZQVAULT_PASSWORD=$pw "$@" -d include_path="$refdata" \
        -d error_reporting=-1 -d display_errors=stderr "$ZQ_LOAD_APP/ref.php" "$plain/$kind.php" "$n" \
        >"$refs/$kind-$n.txt" 2>"$refs.err" || { cat "$refs.err" >&2; zq_log "reference $kind-$n failed"; return 1; }
      [ ! -s "$refs.err" ] || { cat "$refs.err" >&2; zq_log "reference $kind-$n printed messages"; return 1; }
    done
  done
  rm -f "$refs.err"
}

# zq_stop_pid PID SIGNAL [WHAT]: signal, then wait up to 30 s, then kill; 0
# if it went away by itself.
zq_stop_pid() {
  local pid=$1 _
  kill "-$2" "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
    sleep 0.1
  done
  zq_log "${3:-process} $pid did not stop within 30 s; killing it"
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  return 1
}

zq_ab_field() {  # FILE LABEL: the number after "LABEL:" (0 if absent)
  awk -v l="$2:" 'index($0, l) == 1 { print $(split(l, _, " ") + 1); f = 1 } END { if (!f) print 0 }' "$1"
}

# zq_load_sum_ab ROUNDS PER PREFIX...: the figures of the timed ab runs, each
# asked for PER requests, in PREFIX{page,archive}-TREE-ROUND.txt for every
# PREFIX, into the script's tables (associative arrays) under KIND-TREE:
# reqs, the requests done; ab_err, those failed, not 2xx, not written or not
# done; rate_sum, the requests per second; and their sums ab_total and
# ab_errors.
zq_load_sum_ab() {
  local rounds=$1 per=$2 kind v k pre r f done_n
  shift 2
  ab_total=0 ab_errors=0
  for kind in page archive; do
    for v in plain scramble aes; do
      k=$kind-$v
      reqs[$k]=0 ab_err[$k]=0 rate_sum[$k]=0
      for pre in "$@"; do
        for r in $(seq 1 "$rounds"); do
          f=$pre$k-$r.txt
          done_n=$(zq_ab_field "$f" "Complete requests")
          reqs[$k]=$(( reqs[$k] + done_n ))
          ab_err[$k]=$(( ab_err[$k] + $(zq_ab_field "$f" "Failed requests") + $(zq_ab_field "$f" "Non-2xx responses") \
            + $(zq_ab_field "$f" "Write errors") + per - done_n ))
          rate_sum[$k]=$(awk -v a="${rate_sum[$k]}" -v b="$(zq_ab_field "$f" "Requests per second")" 'BEGIN { print a + b }')
        done
      done
      ab_total=$(( ab_total + reqs[$k] ))
      ab_errors=$(( ab_errors + ab_err[$k] ))
    done
  done
}

# zq_load_rate KEY RUNS: the mean requests per second of KEY's RUNS ab runs.
zq_load_rate() { awk -v s="${rate_sum[$1]}" -v r="$2" 'BEGIN { printf "%.0f", s / r }'; }

# zq_load_rate_table RUNS: the table's rows of the timed runs, each page of
# each tree, from reqs, ab_err and rate_sum.
zq_load_rate_table() {
  local kind v k plain_rate
  printf '  %-10s %-9s %9s %9s %9s %7s\n' page tree requests errors "req/s" "/plain"
  for kind in page archive; do
    plain_rate=$(zq_load_rate "$kind-plain" "$1")
    for v in plain scramble aes; do
      k=$kind-$v
      printf '  %-10s %-9s %9d %9d %9s %7s\n' "$( [ $kind = page ] && echo include || echo archive)" "$v" \
        "${reqs[$k]}" "${ab_err[$k]}" "$(zq_load_rate "$k" "$1")" \
        "$(awk -v a="$(zq_load_rate "$k" "$1")" -v b="$plain_rate" 'BEGIN { printf "%.2f", a / b }')"
    done
  done
}

zq_jget() {  # FILE KEY: KEY of the JSON object in FILE (0 if there is none)
  python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$1" "$2" 2>/dev/null || echo 0
}

# zq_load_read_back TOOL ARCHIVE-PASSWORD DATA EXTRACT [LABEL]: the archives
# under DATA, read back with the tool into EXTRACT. Every entry of every
# archive must authenticate (each one that does not adds one to the script's
# bad_archives); sets slots (thread archives), counter_sum and shared_sum
# (what their counters say the pages wrote), shared_expected and shared_bad
# (the last writes of each slot's names the shared archive should hold, and
# those it does not) and shared_entries (what it holds).
zq_load_read_back() {
  local tool=$1 pw=$2 data=$3 x=$4 label=${5:-} f slot c s j
  mkdir -p "$x/shared"
  { ZQVAULT_PASSWORD=$pw "$tool" archive extract -q -C "$x/shared" "$data/shared.zqa" &&
      ZQVAULT_PASSWORD=$pw "$tool" archive verify "$data/shared.zqa"; } >/dev/null 2>&1 \
    || { bad_archives=$((bad_archives + 1)); zq_log "${label}shared.zqa does not read back"; }
  slots=0 counter_sum=0 shared_sum=0 shared_expected=0 shared_bad=0
  for f in "$data"/threads/t*.zqa; do
    [ -e "$f" ] || continue
    slots=$((slots + 1))
    slot=$(basename "$f" .zqa); slot=${slot#t}
    mkdir -p "$x/$slot"
    ZQVAULT_PASSWORD=$pw "$tool" archive extract -q -C "$x/$slot" "$f" >/dev/null 2>&1 \
      || { bad_archives=$((bad_archives + 1)); zq_log "${label}$(basename "$f") does not read back"; continue; }
    [ "$(cat "$x/$slot/meta/slot")" = "$((10#$slot))" ] || { bad_archives=$((bad_archives + 1)); zq_log "${label}$(basename "$f") names another slot"; }
    c=$(head -n1 "$x/$slot/meta/counter" 2>/dev/null || echo 0)
    s=$(head -n1 "$x/$slot/meta/shared" 2>/dev/null || echo 0)
    counter_sum=$((counter_sum + c))
    shared_sum=$((shared_sum + s))
    for ((j = s > 8 ? s - 7 : 1; j <= s; j++)); do
      shared_expected=$((shared_expected + 1))
      [ "$(head -n1 "$x/shared/w/$slot-$((j % 8))" 2>/dev/null)" = "$(printf 'seq %07d' "$j")" ] || shared_bad=$((shared_bad + 1))
    done
  done
  # shellcheck disable=SC2034  # the caller's
  shared_entries=$(find "$x/shared/w" -type f 2>/dev/null | wc -l)
}

# zq_crit NAME-WIDTH VALUE-WIDTH NAME VALUE OK(0|1): one criterion's line of
# the table; fails if it is not met.
zq_crit() {
  local mark=ok
  [ "$5" = 1 ] || mark=FAILED
  printf '  %-*s %-*s %s\n' "$1" "$3" "$2" "$4" "$mark"
  [ "$mark" = ok ]
}

# --- Debian 12's PHP-FPM 8.2 ------------------------------------------------------

# zq_deb82_setup GROUP [--stage] [--tool] [MODULE [TOOL]]: installs the
# packages of GROUP (scripts/packages) and sets php and fpm (Debian's php8.2
# and php-fpm8.2) and module: MODULE when given; else, with --stage, the
# Debian 8.2 stage's (BUILD/debian82, built as the README says) once that
# stage ran; else built against php8.2-dev in BUILD/deb82, as
# tests/fpm/load.sh builds it. With --tool also tool: TOOL, else the zqvault
# built beside the module. Fails naming what is missing.
# shellcheck disable=SC2034  # the caller's
zq_deb82_setup() {
  local group=$1 stage=0 need_tool=0
  shift
  [ "${1:-}" = --stage ] && { stage=1; shift; }
  [ "${1:-}" = --tool ] && { need_tool=1; shift; }
  zq_install "$group" || return 1
  php=/usr/bin/php8.2
  fpm=/usr/sbin/php-fpm8.2
  module=${1:-}
  if [ -z "$module" ] && [ $stage = 1 ] && [ -f "$BUILD/debian82/src/modules/zqvault.so" ]; then
    module=$BUILD/debian82/src/modules/zqvault.so
  fi
  if [ -z "$module" ]; then
    zq_install build debian-php || return 1
    module=$(bash "$ZQ_ROOT/scripts/build-module.sh" /usr "$BUILD/deb82" | tail -n1)
  fi
  [ -f "$module" ] || { zq_log "no module at $module"; return 1; }
  [ $need_tool = 1 ] || return 0
  tool=${2:-$(dirname "$(dirname "$module")")/zqvault}
  [ -x "$tool" ] || { zq_log "no zqvault tool at $tool"; return 1; }
}

# zq_fpm_work PREFIX: a work directory /tmp/PREFIX.XXXXXX as work, with
# conf, logs, run and www in it, which www-data may enter; removed at exit
# (ZQ_LOAD_KEEP=1 keeps it) after the master zq_fpm_start started is
# stopped. user_lines are the pool's lines that make its workers www-data
# when the test runs as root.
# shellcheck disable=SC2034  # the caller's
zq_fpm_work() {
  work=$(mktemp -d "/tmp/$1.XXXXXX")
  fpm_pid=
  trap zq_fpm_cleanup EXIT
  trap 'exit 130' INT TERM
  chmod 755 "$work"
  mkdir -p "$work"/{conf,logs,run,www}
  user_lines=
  [ "$(id -u)" != 0 ] || user_lines=$'user = www-data\ngroup = www-data\nlisten.owner = www-data\nlisten.group = www-data'
}
zq_fpm_cleanup() {
  [ -z "$fpm_pid" ] || zq_stop_pid "$fpm_pid" QUIT "FPM" || true
  if [ "${ZQ_LOAD_KEEP:-0}" = 1 ]; then zq_log "work directory kept: $work"; else rm -rf "$work"; fi
}

# zq_fpm_encrypt PASSWORD CODE DEST: the PHP source CODE, AES-encrypted
# under PASSWORD by the module itself, as DEST.
zq_fpm_encrypt() {
  printf '%s' "$2" >"$work/src.php"
  # shellcheck disable=SC2016
  ZQ_PW=$1 "$php" -n -d extension="$module" -r \
    'zqvault_encrypt_file($argv[1], $argv[2], getenv("ZQ_PW"), true) || exit(1);' "$work/src.php" "$3" \
    || { zq_log "cannot encrypt $3"; return 1; }
}

# zq_fpm_start OUT: one FPM master, in the foreground of a job of its own
# (fpm_pid), with work's conf/php.ini and a conf/fpm.conf written here: one
# static pool of one worker on run/fpm.sock, its log logs/fpm.log. Its own
# output is added to OUT. Fails, showing both, when it does not listen
# within 10 s.
zq_fpm_start() {
  cat >"$work/conf/fpm.conf" <<CONF
[global]
pid = $work/run/fpm.pid
error_log = $work/logs/fpm.log
daemonize = no
[www]
$user_lines
listen = $work/run/fpm.sock
pm = static
pm.max_children = 1
CONF
  rm -f "$work/run/fpm.sock"
  env -i PATH=/usr/sbin:/usr/bin:/bin LANG=C PHP_INI_SCAN_DIR= "$fpm" -F -y "$work/conf/fpm.conf" -c "$work/conf/php.ini" \
    </dev/null >>"$1" 2>&1 &
  fpm_pid=$!
  for _ in $(seq 1 100); do [ -S "$work/run/fpm.sock" ] && return 0; sleep 0.1; done
  cat "$1" "$work/logs/fpm.log" >&2
  zq_log "FPM does not listen"
  return 1
}
