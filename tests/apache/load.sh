#!/usr/bin/env bash
# A real thread-safe web server under load: Apache with the event MPM and the
# thread-safe PHP engine as its module, on 127.0.0.1, serving a small app in
# three trees (plain, scramble-encrypted, AES-encrypted) whose pages include
# encrypted files, mount a per-thread archive, read and include zqarc://
# entries and write into the archive. ab drives each page of each tree for
# the figures; check.py then sends a concurrent mix of every page and
# verifies every body it gets.
#
#   tests/apache/load.sh [--short] [--opcache] [REQUESTS [CONCURRENCY]]
#
# REQUESTS (default 100000; 3000 with --short) is the number of requests ab
# sends over the timed runs; check.py sends REQUESTS/5 more (at least 2000,
# or ZQ_LOAD_CHECK) and checks each body. --opcache runs the server with
# opcache on. ZQ_LOAD_KEEP=1 keeps the work directory. Exits 1 if any
# criterion fails: an error, an unverified body, RSS growth, an error-log
# entry, a secret in a response or log, a lost archive write, a server that
# does not stop.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

. "$root/scripts/lib.sh"
. "$root/tests/apache/lib.sh"
zq_load_options load.sh 2,19 32 -- "$@"
PROCS=2 THREADS=16
WORKERS=$((PROCS * THREADS))
ROUNDS=2
PAGES=8
# Children's RSS may grow by this much from the end of the warm-up to the
# end (KiB). The allocators keep what a thread's largest request needed, so
# a little drift is normal; a leak of 64 bytes per request would already
# exceed it over the full run.
RSS_SLACK_KB=${ZQ_LOAD_RSS_SLACK_KB:-8192}

[[ $REQUESTS =~ ^[0-9]+$ && $CONC =~ ^[0-9]+$ && $REQUESTS -ge $((6 * ROUNDS)) && $CONC -ge 1 ]] \
  || { echo "load.sh: REQUESTS and CONCURRENCY must be numbers (REQUESTS at least $((6 * ROUNDS)))" >&2; exit 2; }

# --- set-up: packages, engine, module -----------------------------------------
log() { printf 'load: %s\n' "$*" >&2; }
die() { log "$*"; exit 1; }
zq_install apache
engine=$(bash "$root/scripts/engine-apache.sh" | tail -n1)
php=$engine/bin/php
out=$BUILD/apache
module=$(bash "$root/scripts/build-module.sh" "$engine" "$out" | tail -n1)
zqvault_bin=$out/src/zqvault
[ -f "$module" ] || die "no module at $module"
[ -x "$zqvault_bin" ] || die "the module build made no zqvault tool at $zqvault_bin"

log "engine, module and tool ready ($SECONDS s)"
work=$(mktemp -d /tmp/zqvault-load.XXXXXX)
server_pid=
stop_server() {  # graceful stop, then wait; 0 if the server went away in time
  [ -n "$server_pid" ] || return 0
  local pid=$server_pid
  server_pid=
  zq_stop_pid "$pid" WINCH server
}
cleanup() {
  stop_server || true
  if [ "${ZQ_LOAD_KEEP:-0}" = 1 ]; then log "work directory kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

chmod 755 "$work"
mkdir -p "$work"/{conf,logs,run,www,data/threads,data/slots,stage,refs,refdata/threads,refdata/slots,ab}
chmod 700 "$work/conf"

# Two secrets made for this run: the AES sources' password and the archive
# password. They are written only where the server and the tools need them
# and are never printed.
source_pw=$(zq_secret)
archive_pw=$(zq_secret)
printf '%s\n%s\n' "$source_pw" "$archive_pw" >"$work/secrets"
chmod 600 "$work/secrets"

# --- the app: three trees of the same pages -------------------------------------
zq_load_trees "$zqvault_bin" "$work/www" "$source_pw"
zq_load_encrypted "$work/www" || exit 1

zq_load_archives "$zqvault_bin" "$work/stage" "$work/data" "$source_pw" "$archive_pw"
cp "$work/data/assets.zqa" "$work/data/shared.zqa" "$work/refdata/"

zq_load_config "$work/data" "$work/data/assets.zqa" "$archive_pw"
zq_load_config "$work/refdata" "$work/data/assets.zqa" "$archive_pw"

# --- references: the plain pages on the command-line engine ----------------------
zq_load_refs "$work/refs" "$work/refdata" "$work/www/plain" "$source_pw" "$PAGES" \
  "$php" -n -d extension="$module" || exit 1
log "app, archives and references ready ($SECONDS s)"

# --- the server --------------------------------------------------------------------
port=$(zq_free_port)
user_lines=
if [ "$(id -u)" = 0 ]; then
  # Apache will not serve requests as root; its children write the data.
  user_lines=$'User www-data\nGroup www-data'
  chown -R www-data:www-data "$work/data"
fi
sed -e "s|@WORK@|$work|g" -e "s|@PORT@|$port|g" -e "s|@ENGINE@|$engine|g" \
    -e "s|@PROCS@|$PROCS|g" -e "s|@THREADS@|$THREADS|g" -e "s|@WORKERS@|$WORKERS|g" \
    -e "s|@SOURCE_PASSWORD@|$source_pw|g" "$here/httpd.conf.in" \
  | awk -v u="$user_lines" '{ if ($0 == "@USER@") print u; else print }' >"$work/conf/httpd.conf"
{
  echo "extension=$module"
  echo "memory_limit=128M"
  if [ "$opcache" = 1 ]; then
    echo "zend_extension=$("$engine/bin/php-config" --extension-dir)/opcache.so"
    echo "opcache.enable=1"
    echo "opcache.memory_consumption=64"
  fi
} >"$work/conf/php.ini"

/usr/sbin/apache2 -f "$work/conf/httpd.conf" -t >/dev/null 2>"$work/configtest.log" \
  || { cat "$work/configtest.log" >&2; die "the server configuration is refused"; }
# A clean environment: the loader must take the source password from the
# server's configuration, not from a ZQVAULT_PASSWORD the script inherited.
# Only the run's mark goes with it: by that the check knows a server of its
# own still listening at its end (lib.sh, zq_services_verify).
env -i PATH=/usr/sbin:/usr/bin:/bin LANG=C ${ZQ_SERVICES_RUN:+"ZQ_SERVICES_RUN=$ZQ_SERVICES_RUN"} /usr/sbin/apache2 -f "$work/conf/httpd.conf" -DFOREGROUND \
  </dev/null >"$work/logs/stdout.log" 2>&1 &
server_pid=$!
base=http://127.0.0.1:$port
ready=0
for _ in $(seq 1 100); do
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/logs/"*.log >&2; die "the server exited at start"; }
  if [ "$(curl -s -o /dev/null -w '%{http_code}' "$base/plain/page.php")" = 200 ]; then ready=1; break; fi
  sleep 0.1
done
[ "$ready" = 1 ] || die "the server does not answer"
log "server pid $server_pid on $base ($PROCS processes x $THREADS threads, event MPM, opcache $opcache)"

children() { ps -o pid= --ppid "$server_pid" | tr -s ' \n' ' ' | sed 's/^ //; s/ $//'; }
children_rss() { ps -o rss= --ppid "$server_pid" | awk '{ s += $1 } END { print s + 0 }'; }

# ab RUN-NAME REQUESTS URL-PATH: one bounded ab run; its figures go to
# ab/RUN-NAME.txt. Fails the script if ab itself fails.
run_ab() {
  ab -q -r -s 60 -n "$2" -c "$CONC" "$base$3" >"$work/ab/$1.txt" 2>&1 \
    || { tail -5 "$work/ab/$1.txt" >&2; die "ab failed on $3"; }
}

# --- warm-up: every thread has mounted its archive, caches are full ----------------
warm=$(( REQUESTS / 50 > 4 * WORKERS ? REQUESTS / 50 : 4 * WORKERS ))
for kind in page archive; do
  for v in plain scramble aes; do run_ab "warm-$kind-$v" "$warm" "/$v/$kind.php?n=1"; done
done
# The pages of the mix only, so that their memory is in place as well.
run_ab warm-shared "$((4 * WORKERS))" "/aes/shared.php?n=1"
run_ab warm-info "$((4 * WORKERS))" "/plain/info.php"
# With opcache on, the password-less alias of the AES tree runs whatever
# opcache compiled for those files' paths under the password (the README's
# security notes): there is no stored page to expect, so it stays out.
skip=()
if [ "$opcache" = 1 ]; then skip=(--skip nopw); else run_ab warm-nopw "$((4 * WORKERS))" "/nopw/page.php?n=1"; fi
log "warm-up done ($SECONDS s)"
pids_before=$(children)
rss_before=$(children_rss)

# --- timed runs: each page of each tree, rounds alternating the trees ---------------
per=$(( REQUESTS / (6 * ROUNDS) ))
declare -A reqs rate_sum ab_err
for r in $(seq 1 "$ROUNDS"); do
  for kind in page archive; do
    for v in plain scramble aes; do
      run_ab "$kind-$v-$r" "$per" "/$v/$kind.php?n=$((r % PAGES))"
    done
  done
done
zq_load_sum_ab "$ROUNDS" "$per" "$work/ab/"
rss_mid=$(children_rss)
log "timed runs done ($SECONDS s)"

# --- verified mix ----------------------------------------------------------------
t0=$(date +%s.%N)
check_rc=0
python3 "$here/check.py" --port "$port" --refs "$work/refs" --www "$work/www" --assets "$here/assets" \
  --secrets "$work/secrets" --requests "$CHECK" --concurrency "$CONC" --pages "$PAGES" "${skip[@]}" \
  >"$work/check.json" 2>"$work/check.err" || check_rc=$?
t1=$(date +%s.%N)
[ -s "$work/check.err" ] && cat "$work/check.err" >&2
checked=$(zq_jget "$work/check.json" verified)
check_failed=$(zq_jget "$work/check.json" failed)
check_rate=$(awk -v n="$CHECK" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.0f", n / (b - a) }')

pids_after=$(children)
rss_after=$(children_rss)

# --- stop, then look at what the server left -------------------------------------
log "verified mix done ($SECONDS s)"
stop_ok=yes
stop_server || stop_ok=no
# Anything at warning level or above, and every PHP message. Apache's own
# notices (start, graceful stop) are fine, and so is AH00484, its report
# that every worker thread was busy: with as many clients as threads the
# pool is meant to be saturated.
# The password-less tree's refusals are expected, one a request of it.
# Each is logged twice over: the engine's fatal error once a request, and
# the loader's own line (the same words without "PHP Fatal error:") once a
# thread.
refusal='PHP Fatal error:  zqvault: cannot decrypt ".*/www/aes/page\.php": no password is set'
loader_line='\] zqvault: cannot decrypt ".*/www/aes/page\.php": no password is set$'
refusals=$(grep -c -E "$refusal" "$work/logs/error.log" || true)
loader_lines=$(grep -c -E "$loader_line" "$work/logs/error.log" || true)
grep -E '\] \[[a-z_0-9]+:(warn|error|crit|alert|emerg)\]|PHP ' "$work/logs/error.log" \
  | grep -v '\] AH00484: server reached MaxRequestWorkers' | grep -v -E "$refusal" | grep -v -E "$loader_line" \
  >"$work/log-entries.txt" || true
log_entries=$(wc -l <"$work/log-entries.txt")
[ "$log_entries" = 0 ] || { log "error log entries:"; head -20 "$work/log-entries.txt" >&2; }
# Secrets: responses are checked by check.py; here every log, the server's
# own output, ab's output and the references.
secret_hits=$(cat "$work"/logs/* "$work"/ab/* "$work"/refs/* "$work/check.json" "$work/check.err" \
  | grep -c -F -f "$work/secrets" || true)

# Every request the server answered, from its access log.
access_total=$(wc -l <"$work/logs/access.log")
access_bad=$(awk '$1 != 200 && !($1 == 500 && $3 ~ /^\/nopw\//)' "$work/logs/access.log" | wc -l)
nopw_served=$(awk '$1 == 500 && $3 ~ /^\/nopw\//' "$work/logs/access.log" | wc -l)
archive_served=$(awk '$1 == 200 && $3 ~ /\/archive\.php/' "$work/logs/access.log" | wc -l)
shared_served=$(awk '$1 == 200 && $3 ~ /\/shared\.php/' "$work/logs/access.log" | wc -l)
expected_total=$(( ab_total + 6 * warm + (3 - opcache) * 4 * WORKERS + checked + check_failed + 1 ))

# The archives, read back with the tool: every entry of every archive
# authenticates; the counters the pages kept add up to the pages served; the
# shared archive holds, for every thread, the last write of each of its
# names.
bad_archives=0
zq_load_read_back "$zqvault_bin" "$archive_pw" "$work/data" "$work/extract"

# --- the table --------------------------------------------------------------------
status=0
crit() { zq_crit 44 28 "$@" || status=1; }  # NAME VALUE OK(0|1)
rate() { zq_load_rate "$1" "$ROUNDS"; }
echo
echo "zqvault under Apache $(/usr/sbin/apache2 -v | sed -n 's/^Server version: Apache\///p' | cut -d' ' -f1), event MPM," \
  "$PROCS processes x $THREADS threads, PHP $("$php" -r 'echo PHP_VERSION;') ZTS, opcache $( [ "$opcache" = 1 ] && echo on || echo off )"
zq_load_rate_table "$ROUNDS"
printf '  %-10s %-9s %9d %9d %9s\n' "mixed" "verified" "$CHECK" "$check_failed" "$check_rate"
echo "  (ab: $CONC concurrent, status and length of every response checked; mixed: check.py," \
  "$CONC concurrent, every body verified)"
echo
crit "ab requests answered, no error" "$ab_total, $ab_errors errors" "$(( ab_errors == 0 && ab_total == 6 * ROUNDS * per ))"
crit "bodies verified (check.py)" "$checked of $CHECK, $check_failed failed" "$(( check_rc == 0 && checked == CHECK && check_failed == 0 ))"
crit "access log: requests, non-200" "$access_total of $expected_total, $access_bad" "$(( access_total == expected_total && access_bad == 0 ))"
crit "children RSS before -> after (KiB)" "$rss_before -> $rss_mid -> $rss_after" "$(( rss_after - rss_before <= RSS_SLACK_KB ))"
crit "children unchanged (no crash, no restart)" "$(echo "$pids_after" | wc -w) processes" "$( [ "$(echo "$pids_before" | wc -w)" = "$PROCS" ] && [ "$pids_before" = "$pids_after" ] && echo 1 || echo 0)"
crit "error log entries (warn and above, PHP)" "$log_entries" "$(( log_entries == 0 ))"
crit "password-less pages refused, each logged" "$nopw_served served, $refusals logged" "$(( refusals == nopw_served ))"
crit "the loader's line: once a thread, at most once a request" "$loader_lines for $nopw_served refusals" \
  "$(( nopw_served == 0 || (loader_lines >= 1 && loader_lines <= nopw_served) ))"
crit "secrets in responses, logs, output" "$secret_hits (+ check.py per body)" "$(( secret_hits == 0 ))"
crit "thread archives (one per thread used)" "$slots of at most $WORKERS" "$(( slots >= 1 && slots <= WORKERS ))"
crit "archive writes kept (counters = pages)" "$counter_sum = $archive_served" "$(( counter_sum == archive_served && archive_served > 0 ))"
crit "shared archive: writes, last ones kept" "$shared_sum = $shared_served, $((shared_expected - shared_bad)) of $shared_entries" \
  "$(( shared_sum == shared_served && shared_served > 0 && shared_bad == 0 && shared_entries == shared_expected ))"
crit "archives read back completely" "$((slots + 1)) read, $bad_archives bad" "$(( bad_archives == 0 ))"
crit "server stopped by the script" "$stop_ok" "$( [ "$stop_ok" = yes ] && echo 1 || echo 0)"
echo
# One line for reports that gather several runs.
printf 'summary: %d requests, c=%d, %d errors, RSS %+d KiB, %d log entries, include scramble/aes vs plain %s/%s\n' \
  "$access_total" "$CONC" "$(( ab_errors + check_failed + access_bad ))" "$(( rss_after - rss_before ))" "$log_entries" \
  "$(awk -v a="$(rate page-scramble)" -v b="$(rate page-plain)" 'BEGIN { printf "%.2f", a / b }')" \
  "$(awk -v a="$(rate page-aes)" -v b="$(rate page-plain)" 'BEGIN { printf "%.2f", a / b }')"
if [ "$status" = 0 ]; then echo "load: all criteria met"; else echo "load: FAILED"; fi
exit "$status"
