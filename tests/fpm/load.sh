#!/usr/bin/env bash
# Debian's own PHP as most sites run it: PHP-FPM (php8.2-fpm on Debian 12,
# php8.4-fpm inside the Debian 13 tree; non-thread-safe)
# with the module, behind Apache (event MPM, mod_proxy_fcgi) on 127.0.0.1, in
# a private configuration under one temporary directory. Two pools with their
# own passwords each serve the load-test app of
# tests/apache in three trees (plain, scramble, AES under the pool's
# password) with their own archives. ab drives each page of each tree of
# each pool; check.py then verifies every body of a concurrent mix on both
# pools while cross.py asks each pool for the other pool's AES pages, which
# must never come out as plaintext. Pool a's password is in a root-only file
# named in php.ini (zqvault.password_file), read by the FPM master while it is
# root: its workers cannot open the file. Pool b names a file of its own
# (php_admin_value[zqvault.password_file]), owned by the workers' user, which
# each worker reads once it has become that user. Workers are recycled
# (pm.max_requests) throughout, and their memory is sampled. Pool b holds its
# AES tree to zqvault.require_encrypted: a plain file planted there must be
# refused (500, one log line) while its AES pages run at pool a's rate. Both
# pools make their workers dumpable (process.dumpable = yes, as for a
# debugger), and a worker that holds a password file must still keep its
# memory from its user: /proc/self/mem does not open for a script.
#
#   tests/fpm/load.sh [--short] [--opcache] [--installed] [REQUESTS [CONCURRENCY]]
#
# REQUESTS (default 100000; 3000 with --short) is the number of requests ab
# sends over the timed runs, half to each pool; check.py sends REQUESTS/5
# more (at least 2000, or ZQ_LOAD_CHECK), also half to each. --opcache runs
# with opcache on. --installed uses the module and tool of the Debian
# packages (enabled by the package for FPM, nothing loaded by this script);
# otherwise the module is built against php8.2-dev with phpize, or taken from
# ZQ_FPM_MODULE (and the tool from ZQ_FPM_TOOL). ZQ_LOAD_KEEP=1 keeps the
# work directory. Exits 1 if any criterion fails.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
app=$root/tests/apache

. "$root/scripts/lib.sh"
. "$root/tests/apache/lib.sh"
zq_load_options "fpm load" 2,23 16 --installed -- "$@"
CHILDREN=6
# Each worker serves this many requests and is replaced: with the default
# figures every worker is recycled several times in a run.
if [ "$short" = 1 ]; then MAX_REQUESTS=${ZQ_FPM_MAX_REQUESTS:-100}; else MAX_REQUESTS=${ZQ_FPM_MAX_REQUESTS:-1000}; fi
ROUNDS=2
PAGES=8
# Mean worker private memory (resident, anonymous) may rise by this much from
# the first quarter of the run to the last (KiB), and no worker may exceed the
# first quarter's largest by more. Whole RSS is shown too, but it counts the
# pages of opcache's shared memory that a worker has touched, which rise with
# its age without anything leaking.
RSS_SLACK_KB=${ZQ_LOAD_RSS_SLACK_KB:-2048}
PHPV=$(zq_debian_php) || exit 1
POOLS="a b"

[[ $REQUESTS =~ ^[0-9]+$ && $CONC =~ ^[0-9]+$ && $REQUESTS -ge $((12 * ROUNDS)) && $CONC -ge 1 ]] \
  || { echo "fpm load: REQUESTS and CONCURRENCY must be numbers (REQUESTS at least $((12 * ROUNDS)))" >&2; exit 2; }

# --- set-up: packages, module, tool ---------------------------------------------
log() { printf 'fpm load: %s\n' "$*" >&2; }
zq_log_name="fpm load"
die() { log "$*"; exit 1; }
# The Debian 13 tree has its packages already (scripts/packages, trixie-tree).
if [ "$PHPV" = 8.2 ]; then zq_install fpm; fi
php=/usr/bin/php$PHPV
fpm=/usr/sbin/php-fpm$PHPV
extdir=$(/usr/bin/php-config$PHPV --extension-dir 2>/dev/null || "$php" -n -r 'echo ini_get("extension_dir");')
if [ "$installed" = 1 ]; then
  module=$extdir/zqvault.so
  zqvault_bin=/usr/bin/zqvault
  ls /etc/php/$PHPV/fpm/conf.d/*-zqvault.ini >/dev/null 2>&1 || die "the package did not enable zqvault for FPM"
else
  if [ -n "${ZQ_FPM_MODULE:-}" ]; then
    module=$ZQ_FPM_MODULE
    zqvault_bin=${ZQ_FPM_TOOL:-$(dirname "$(dirname "$module")")/zqvault}
  else
    zq_install build debian-php
    out=$BUILD/deb82
    module=$(bash "$root/scripts/build-module.sh" /usr "$out" | tail -n1)
    zqvault_bin=$out/src/zqvault
  fi
fi
[ -f "$module" ] || die "no module at $module"
[ -x "$zqvault_bin" ] || die "no zqvault tool at $zqvault_bin"
log "module $module, tool $zqvault_bin ($SECONDS s)"

work=$(mktemp -d /tmp/zqvault-fpm.XXXXXX)
fpm_pids=() httpd_pid= sampler_pid=
stop_all() {  # 0 if every server stopped by itself
  local ok=0 p
  [ -z "$sampler_pid" ] || { kill "$sampler_pid" 2>/dev/null || true; wait "$sampler_pid" 2>/dev/null || true; sampler_pid=; }
  [ -z "$httpd_pid" ] || { zq_stop_pid "$httpd_pid" WINCH || ok=1; httpd_pid=; }
  for p in "${fpm_pids[@]}"; do zq_stop_pid "$p" QUIT || ok=1; done
  fpm_pids=()
  return $ok
}
cleanup() {
  stop_all || true
  if [ "${ZQ_LOAD_KEEP:-0}" = 1 ]; then log "work directory kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

chmod 755 "$work"
mkdir -p "$work"/{conf,logs,run,stage,refs,ab}
chmod 700 "$work/conf"

# Per pool, a password for its AES sources and one for its archives, made for
# this run, written only where the servers and tools need them, never printed.
declare -A source_pw archive_pw spare_pw
for p in $POOLS; do source_pw[$p]=$(zq_secret); archive_pw[$p]=$(zq_secret); spare_pw[$p]=$(zq_secret); done
for p in $POOLS; do printf '%s\n%s\n%s\n' "${source_pw[$p]}" "${archive_pw[$p]}" "${spare_pw[$p]}"; done >"$work/secrets"
chmod 600 "$work/secrets"
# The pools' password files: the current password first, then one that no
# file needs (a generation on its way out). Pool a's stays root's, in the
# private conf/ directory; pool b's goes to its workers' user below.
declare -A pw_file=([a]=$work/conf/passwords-a [b]=$work/pw-b/passwords)
mkdir -p "$work/pw-b"
for p in $POOLS; do
  printf '%s\r\n%s\n' "${source_pw[$p]}" "${spare_pw[$p]}" >"${pw_file[$p]}"
  chmod 400 "${pw_file[$p]}"
done

# --- the app: per pool three trees, archives, configuration --------------------------
write_config() { zq_load_config "$1" "$1/assets.zqa" "${archive_pw[$2]}"; }  # DIR POOL
for p in $POOLS; do
  www=$work/www-$p
  mkdir -p "$www" "$work/data-$p"/{threads,slots}
  zq_load_trees "$zqvault_bin" "$www" "${source_pw[$p]}"
  # The other pool gets this page as stored, if its loader passes it
  # through; the engine then echoes it, unless by chance it holds an
  # opening tag.
  for _ in 1 2 3 4 5 6 7 8; do
    grep -qaF '<?' "$www/aes/page.php" || break
    rm "$www/aes/page.php"
    ZQVAULT_PASSWORD=${source_pw[$p]} "$zqvault_bin" encrypt -q --aes "$app/app/page.php" -o "$www/aes/page.php"
  done
  ! grep -qaF '<?' "$www/aes/page.php" || die "could not get an AES page without an opening tag"
  zq_load_encrypted "$www" "$p: " || exit 1
  zq_load_archives "$zqvault_bin" "$work/stage" "$work/data-$p" "${source_pw[$p]}" "${archive_pw[$p]}"
  write_config "$work/data-$p" "$p"
done
cmp -s "$work/www-a/aes/page.php" "$work/www-b/aes/page.php" && die "the two pools' AES pages are the same file"

# --- references: the plain pages on the command-line engine, pool a's data ------------
mkdir -p "$work/refdata"/{threads,slots}
cp "$work/data-a/assets.zqa" "$work/data-a/shared.zqa" "$work/refdata/"
write_config "$work/refdata" a
zq_load_refs "$work/refs" "$work/refdata" "$work/www-a/plain" "${source_pw[a]}" "$PAGES" \
  "$php" -n -d extension=ctype -d extension="$module" || exit 1
log "app, archives and references ready ($SECONDS s)"

# --- the servers ---------------------------------------------------------------------
declare -A port
for p in $POOLS; do port[$p]=$(zq_free_port); done
user_lines=
if [ "$(id -u)" = 0 ]; then
  # Neither server will run its workers as root; the workers write the data.
  user_lines=$'User www-data\nGroup www-data'
  for p in $POOLS; do chown -R www-data:www-data "$work/data-$p"; done
  chown www-data:www-data "${pw_file[b]}"
  touch "$work"/logs/php-{a,b}.log
  chown www-data:www-data "$work"/logs/php-{a,b}.log
fi

# php.ini: the same settings in both modes. Built: this file loads the module
# (and what Debian's own configuration would: ctype, opcache) and the system's
# scan directory is switched off. Installed: Debian's FPM configuration
# loads everything, as on a server where the package was installed. The
# master that runs pool a names pool a's password file; pool b's value
# replaces it in pool b's workers.
php_ini() {  # MASTER
  echo "memory_limit=128M"
  echo "opcache.enable=$opcache"
  echo "opcache.memory_consumption=64"
  if [ "$installed" = 0 ]; then
    echo "extension=ctype"
    echo "extension=$module"
    echo "zend_extension=opcache"
  fi
  case $1 in *a*) echo "zqvault.password_file=${pw_file[a]}" ;; esac
}
scan_env=(PHP_INI_SCAN_DIR=)
[ "$installed" = 1 ] && scan_env=()

pool_conf() {  # POOL
  cat <<CONF
[$1]
$( [ "$(id -u)" = 0 ] && printf 'user = www-data\ngroup = www-data' )
listen = $work/run/$1.sock
$( [ "$(id -u)" = 0 ] && printf 'listen.owner = www-data\nlisten.group = www-data' )
listen.mode = 0660
listen.backlog = 1024
pm = static
pm.max_children = $CHILDREN
pm.max_requests = $MAX_REQUESTS
process.dumpable = yes
$( [ "$1" = b ] && printf 'php_admin_value[zqvault.password_file] = "%s"' "${pw_file[b]}" )
$( [ "$1" = b ] && printf 'php_admin_value[zqvault.require_encrypted] = "%s"' "$work/www-b/aes" )
php_admin_value[include_path] = "$work/data-$1"
php_admin_value[error_log] = "$work/logs/php-$1.log"
php_admin_flag[log_errors] = on
php_admin_flag[display_errors] = off
php_admin_value[error_reporting] = -1
CONF
}
fpm_conf() {  # NAME POOL...: one master's configuration
  local name=$1; shift
  printf '[global]\npid = %s\nerror_log = %s\nlog_level = notice\ndaemonize = no\n' \
    "$work/run/fpm-$name.pid" "$work/logs/fpm-$name.log"
  for p in "$@"; do pool_conf "$p"; done
}
# opcache's cache lives in its master's shared memory and is used by every
# pool of that master: a file that one pool compiled under its password is
# run from the cache by any other pool that asks for its path. Pools with
# different passwords therefore get a master each when opcache is on.
if [ "$opcache" = 1 ]; then
  masters=(a b)
  for p in $POOLS; do fpm_conf "$p" "$p" >"$work/conf/fpm-$p.conf"; done
else
  masters=(ab)
  # shellcheck disable=SC2086
  fpm_conf ab $POOLS >"$work/conf/fpm-ab.conf"
fi
for m in "${masters[@]}"; do php_ini "$m" >"$work/conf/php-$m.ini"; done
sed -e "s|@WORK@|$work|g" -e "s|@PORT_A@|${port[a]}|g" -e "s|@PORT_B@|${port[b]}|g" \
    -e "s|@THREADS@|$((2 * CONC))|g" -e "s|@WORKERS@|$((4 * CONC))|g" "$here/httpd.conf.in" \
  | awk -v u="$user_lines" '{ if ($0 == "@USER@") print u; else print }' >"$work/conf/httpd.conf"

for m in "${masters[@]}"; do
  env -i PATH=/usr/sbin:/usr/bin:/bin LANG=C "${scan_env[@]}" "$fpm" -t -y "$work/conf/fpm-$m.conf" -c "$work/conf/php-$m.ini" \
    >"$work/fpm-test.log" 2>&1 || { cat "$work/fpm-test.log" >&2; die "FPM refuses its configuration"; }
done
/usr/sbin/apache2 -f "$work/conf/httpd.conf" -t >/dev/null 2>"$work/configtest.log" \
  || { cat "$work/configtest.log" >&2; die "the server configuration is refused"; }

# Clean environments: the loader must take each pool's password from the
# pool's configuration, not from a ZQVAULT_PASSWORD the script inherited.
# Only the run's mark goes with them: by that the check knows a server of its
# own still listening at its end (lib.sh, zq_services_verify).
for m in "${masters[@]}"; do
  env -i PATH=/usr/sbin:/usr/bin:/bin LANG=C ${ZQ_SERVICES_RUN:+"ZQ_SERVICES_RUN=$ZQ_SERVICES_RUN"} "${scan_env[@]}" "$fpm" -F -y "$work/conf/fpm-$m.conf" -c "$work/conf/php-$m.ini" \
    </dev/null >"$work/logs/fpm-$m.out" 2>&1 &
  fpm_pids+=($!)
done
# Apache starts once both pools listen, so that no request meets a missing
# socket.
for _ in $(seq 1 100); do
  [ -S "$work/run/a.sock" ] && [ -S "$work/run/b.sock" ] && break
  sleep 0.1
done
env -i PATH=/usr/sbin:/usr/bin:/bin LANG=C ${ZQ_SERVICES_RUN:+"ZQ_SERVICES_RUN=$ZQ_SERVICES_RUN"} /usr/sbin/apache2 -f "$work/conf/httpd.conf" -DFOREGROUND \
  </dev/null >"$work/logs/httpd.out" 2>&1 &
httpd_pid=$!
for p in $POOLS; do
  ready=0
  for _ in $(seq 1 100); do
    for pid in "$httpd_pid" "${fpm_pids[@]}"; do
      kill -0 "$pid" 2>/dev/null || { cat "$work"/logs/*.log "$work"/logs/*.out >&2; die "a server exited at start"; }
    done
    if [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:${port[$p]}/plain/page.php")" = 200 ]; then ready=1; break; fi
    sleep 0.1
  done
  [ "$ready" = 1 ] || die "pool $p does not answer"
done
loaded=$(curl -s "http://127.0.0.1:${port[a]}/plain/info.php" | grep -c 'zqvault support\|zqarc:// wrapper' || true)
[ "$loaded" -ge 1 ] || die "the pool's phpinfo() shows no zqvault"
# Each pool's phpinfo() names its own file and how many passwords it gave,
# and shows none of them; pool a's file is one its workers cannot open.
pwfiles_ok=1 pwfiles_seen=
for p in $POOLS; do
  curl -s "http://127.0.0.1:${port[$p]}/plain/info.php" >"$work/info-$p.html"
  if grep -qF "${pw_file[$p]} (2 passwords loaded)" "$work/info-$p.html" && ! grep -qF -f "$work/secrets" "$work/info-$p.html"; then
    pwfiles_seen+="$p "
  else
    pwfiles_ok=0
  fi
done
if [ "$(id -u)" = 0 ]; then
  if runuser -u www-data -- cat "${pw_file[a]}" >/dev/null 2>&1; then pwfiles_ok=0; else pwfiles_seen+="(a: not for www-data)"; fi
fi
log "servers up: Apache ${port[a]} -> pool a, ${port[b]} -> pool b; ${#masters[@]} FPM master(s), $CHILDREN workers a pool, max_requests $MAX_REQUESTS, opcache $opcache"

# A plain file planted into pool b's AES tree: refused, nothing of it sent.
printf '<?php echo "planted file ran";\n' >"$work/www-b/aes/planted.php"
planted_code=$(curl -s -o "$work/planted.body" -w '%{http_code}' "http://127.0.0.1:${port[b]}/aes/planted.php")
planted_ok=0
[ "$planted_code" = 500 ] && ! grep -q 'planted file ran' "$work/planted.body" && planted_ok=1

# What a script of a worker's user can do to a dumpable worker: read its
# memory. The workers hold password files, so none may be dumpable.
mem_seen=
for p in $POOLS; do
  printf '<?php echo @fopen("/proc/self/mem", "r") ? "memory open" : "memory closed";\n' >"$work/www-$p/plain/mem.php"
  mem_seen+="$p: $(curl -s "http://127.0.0.1:${port[$p]}/plain/mem.php"); "
done

# Memory, sampled every half second: time, master, pid (or "master"),
# private resident memory and RSS (KiB).
sample() {
  while :; do
    local t m pid
    t=$(date +%s.%N)
    for m in "${fpm_pids[@]}"; do
      for pid in $(ps -o pid= --ppid "$m" 2>/dev/null) master; do
        awk -v t="$t" -v m="$m" -v p="$pid" '/^RssAnon:/ { a = $2 } /^VmRSS:/ { r = $2 }
          END { if (a != "") print t, m, p, a, r }' "/proc/$([ "$pid" = master ] && echo "$m" || echo "$pid")/status" 2>/dev/null \
          || true  # a worker that exited since ps listed it
      done
    done
    sleep 0.5
  done
}
sample >"$work/rss.txt" 2>/dev/null &
sampler_pid=$!

run_ab() {  # RUN-NAME REQUESTS POOL URL-PATH
  ab -q -r -s 60 -n "$2" -c "$CONC" "http://127.0.0.1:${port[$3]}$4" >"$work/ab/$1.txt" 2>&1 \
    || { tail -5 "$work/ab/$1.txt" >&2; die "ab failed on pool $3 $4"; }
}

# --- warm-up ------------------------------------------------------------------------
warm=$(( REQUESTS / 100 > 4 * CHILDREN ? REQUESTS / 100 : 4 * CHILDREN ))
for p in $POOLS; do
  for kind in page archive; do
    for v in plain scramble aes; do run_ab "warm-$p-$kind-$v" "$warm" "$p" "/$v/$kind.php?n=1"; done
  done
done
t_warm=$(date +%s.%N)
log "warm-up done ($SECONDS s)"

# --- timed runs: each page of each tree of each pool -----------------------------------
per=$(( REQUESTS / (12 * ROUNDS) ))
declare -A reqs rate_sum ab_err
for r in $(seq 1 "$ROUNDS"); do
  for kind in page archive; do
    for v in plain scramble aes; do
      for p in $POOLS; do run_ab "$p-$kind-$v-$r" "$per" "$p" "/$v/$kind.php?n=$((r % PAGES))"; done
    done
  done
done
ab_runs=()
for p in $POOLS; do ab_runs+=("$work/ab/$p-"); done
zq_load_sum_ab "$ROUNDS" "$per" "${ab_runs[@]}"
log "timed runs done ($SECONDS s)"

# --- verified mix on both pools, with the cross requests beside it ----------------------
half=$(( CHECK / 2 ))
cross_n=$(( CHECK / 20 > 100 ? CHECK / 20 : 100 ))
t0=$(date +%s.%N)
check_pids=() cross_pids=()
for p in $POOLS; do
  python3 "$app/check.py" --port "${port[$p]}" --refs "$work/refs" --www "$work/www-$p" --assets "$app/assets" \
    --secrets "$work/secrets" --requests "$half" --concurrency "$CONC" --pages "$PAGES" --seed "$([ "$p" = a ] && echo 1 || echo 2)" \
    --skip nopw >"$work/check-$p.json" 2>"$work/check-$p.err" &
  check_pids+=($!)
  other=$([ "$p" = a ] && echo b || echo a)
  python3 "$here/cross.py" --port "${port[$p]}" --stored "$work/www-$other/aes" --plain "$app/app" --refs "$work/refs" \
    --secrets "$work/secrets" --requests "$cross_n" --concurrency 4 --pages "$PAGES" \
    >"$work/cross-$p.json" 2>"$work/cross-$p.err" &
  cross_pids+=($!)
done
check_rc=0 cross_rc=0
for pid in "${check_pids[@]}"; do wait "$pid" || check_rc=1; done
for pid in "${cross_pids[@]}"; do wait "$pid" || cross_rc=1; done
t1=$(date +%s.%N)
cat "$work"/check-*.err "$work"/cross-*.err >&2 2>/dev/null || true
checked=0 check_failed=0 cross_total=0 cross_refused=0 cross_through=0 cross_failed=0
for p in $POOLS; do
  checked=$(( checked + $(zq_jget "$work/check-$p.json" verified) ))
  check_failed=$(( check_failed + $(zq_jget "$work/check-$p.json" failed) ))
  cross_total=$(( cross_total + $(zq_jget "$work/cross-$p.json" requests) ))
  cross_refused=$(( cross_refused + $(zq_jget "$work/cross-$p.json" refused) ))
  cross_through=$(( cross_through + $(zq_jget "$work/cross-$p.json" passed_through) ))
  cross_failed=$(( cross_failed + $(zq_jget "$work/cross-$p.json" failed) ))
done
check_rate=$(awk -v n="$(( 2 * half + 2 * cross_n ))" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.0f", n / (b - a) }')
t_end=$(date +%s.%N)
log "verified mix done ($SECONDS s)"

# --- stop, then look at what the servers left ------------------------------------------
# Workers that exited before the stop were recycled.
recycled=$(cat "$work"/logs/fpm-*.log | grep -cE 'NOTICE: \[pool [ab]\] child [0-9]+ exited with code 0 after' || true)
stop_ok=yes
stop_all || stop_ok=no

# FPM's own logs: notices of workers started and of workers that exited with
# code 0 (recycled, or stopped at the end) are expected; anything else, such
# as a worker killed by a signal, a non-zero exit or a warning, is not.
cat "$work"/logs/fpm-*.log >"$work/fpm-all.log"
grep -vE 'NOTICE: (\[pool [ab]\] child [0-9]+ (started|exited with code 0 after .*)|fpm is running, pid [0-9]+|ready to handle connections|Terminating \.\.\.|exiting, bye-bye!|systemd monitor interval set to [0-9]+ms|Finishing \.\.\.|configuration file .* test is successful)$' \
  "$work/fpm-all.log" | grep -v '^$' >"$work/log-entries.txt" || true
# PHP's logs of both pools: nothing, except the other pool's AES page being
# refused by a loader that throws for a file it cannot decrypt.
for p in $POOLS; do
  other=$([ "$p" = a ] && echo b || echo a)
  awk -v ok="zqvault: cannot decrypt" -v tree="$work/www-$other/aes/" -v planted="zqvault: refused \"$work/www-b/aes/planted.php\": not encrypted" '
    function bad(e) { return e != "" && !(index(e, ok) && index(e, tree)) && !index(e, planted) }
    /^\[/ { if (bad(e)) print e; e = $0; next }
    { e = e "\n" $0 }
    END { if (bad(e)) print e }' "$work/logs/php-$p.log" >>"$work/log-entries.txt"
done
# Each refusal twice over: the engine's uncaught error (a line beginning
# "PHP "), once a request, and the loader's own line, once a worker and file.
planted_logged=$(cat "$work"/logs/php-*.log | grep -c "\] PHP .*zqvault: refused \"$work/www-b/aes/planted.php\": not encrypted" || true)
# The tree's encrypt wrote a list of the files it copied: the planted file
# is not in it.
planted_loader=$(cat "$work"/logs/php-*.log | grep -c "\] zqvault: refused \"$work/www-b/aes/planted.php\": not encrypted, and not in the list of plain files$" || true)
refused_logged=$(cat "$work"/logs/php-*.log | grep -c '^\[[^]]*\] PHP .*zqvault: cannot decrypt' || true)
refused_loader=$(cat "$work"/logs/php-*.log | grep -c '^\[[^]]*\] zqvault: cannot decrypt' || true)
grep -E '\] \[[a-z_0-9]+:(warn|error|crit|alert|emerg)\]' "$work/logs/error.log" \
  >>"$work/log-entries.txt" || true
log_entries=$(grep -c . "$work/log-entries.txt" || true)
[ "$log_entries" = 0 ] || { log "log entries:"; head -20 "$work/log-entries.txt" >&2; }
secret_hits=$(cat "$work"/logs/* "$work"/ab/* "$work"/refs/* "$work"/check-* "$work"/cross-* "$work/rss.txt" \
  | grep -c -F -f "$work/secrets" || true)

# The access log: every request answered, by port; only the cross pages may
# fail.
access_total=$(wc -l <"$work/logs/access.log")
access_bad=$(awk '$1 != 200 && $3 !~ /^\/cross\// && !($1 == 500 && $3 == "/aes/planted.php")' "$work/logs/access.log" | wc -l)
expected_total=$(( ab_total + 12 * warm + 2 * half + cross_total + 8 ))

# Worker memory: the mean and the largest private memory of a worker in the
# first and last quarters after the warm-up (and the mean RSS), and the
# masters' private memory at the start and the end.
read -r priv_first priv_last max_first max_all rss_first rss_last workers_seen master_first master_last < <(
  awk -v a="$t_warm" -v b="$t_end" '
    $1 >= a && $1 <= b {
      q = ($1 - a) / (b - a)
      if ($3 == "master") { if (!(($2) in mf)) mf[$2] = $4; ml[$2] = $4; next }
      seen[$3] = 1
      if ($4 > max_all) max_all = $4
      if (q < 0.25) { s1 += $4; r1 += $5; n1++; if ($4 > max1) max1 = $4 }
      if (q >= 0.75) { s4 += $4; r4 += $5; n4++ }
    }
    END {
      for (m in mf) { f += mf[m]; l += ml[m] }
      printf "%d %d %d %d %d %d %d %d %d\n", n1 ? s1 / n1 : 0, n4 ? s4 / n4 : 0, max1, max_all,
        n1 ? r1 / n1 : 0, n4 ? r4 / n4 : 0, length(seen), f, l
    }' "$work/rss.txt")

# The archives, read back with the tool: every entry authenticates; per pool
# the counters add up to the archive pages that pool served; the shared
# archive holds, for every slot, the last write of each of its names.
bad_archives=0 slots_total=0 counters_ok=1 shared_ok=1
declare -A pool_slots pool_counters pool_archive_served
for p in $POOLS; do
  zq_load_read_back "$zqvault_bin" "${archive_pw[$p]}" "$work/data-$p" "$work/extract-$p" "pool $p: "
  archive_served=$(awk -v pt="${port[$p]}" '$1 == 200 && $3 ~ /^\/[a-z]+\/archive\.php/ && $4 == pt' "$work/logs/access.log" | wc -l)
  shared_served=$(awk -v pt="${port[$p]}" '$1 == 200 && $3 ~ /^\/[a-z]+\/shared\.php/ && $4 == pt' "$work/logs/access.log" | wc -l)
  pool_slots[$p]=$slots pool_counters[$p]=$counter_sum pool_archive_served[$p]=$archive_served
  slots_total=$((slots_total + slots))
  (( counter_sum == archive_served && archive_served > 0 )) || counters_ok=0
  (( shared_sum == shared_served && shared_served > 0 && shared_bad == 0 && shared_entries == shared_expected )) || shared_ok=0
done

# The AES include page of pool b (under zqvault.require_encrypted) against
# pool a's (without it), over the same timed rounds.
pool_rate() {  # POOL KIND-TREE
  cat "$work/ab/$1-$2-"*.txt | awk '/^Requests per second:/ { s += $4; n++ } END { printf "%.0f", n ? s / n : 0 }'
}
required_ratio=$(awk -v b="$(pool_rate b page-aes)" -v a="$(pool_rate a page-aes)" 'BEGIN { printf "%.2f", a ? b / a : 0 }')

# --- the table ----------------------------------------------------------------------
status=0
crit() { zq_crit 46 34 "$@" || status=1; }  # NAME VALUE OK(0|1)
echo
echo "zqvault under PHP-FPM $("$php" -n -r 'echo PHP_VERSION;') (Debian, NTS) behind Apache" \
  "$(/usr/sbin/apache2 -v | sed -n 's/^Server version: Apache\///p' | cut -d' ' -f1) (event MPM, proxy_fcgi)," \
  "2 pools x $CHILDREN workers, max_requests $MAX_REQUESTS, opcache $( [ "$opcache" = 1 ] && echo "on (a master a pool)" || echo "off (one master)" )," \
  "module $( [ "$installed" = 1 ] && echo "of the Debian package" || echo "built with phpize" )"
zq_load_rate_table "$((ROUNDS * 2))"
printf '  %-10s %-9s %9d %9d %9s\n' "mixed" "verified" "$((2 * half))" "$check_failed" "$check_rate"
echo "  (both pools; ab: $CONC concurrent a run, status and length of every response checked; mixed:" \
  "check.py on both pools at once, $CONC concurrent each, every body verified, with cross.py beside it)"
echo
crit "ab requests answered, no error" "$ab_total, $ab_errors errors" "$(( ab_errors == 0 && ab_total == 12 * ROUNDS * per ))"
crit "bodies verified (check.py, both pools)" "$checked of $((2 * half)), $check_failed failed" "$(( check_rc == 0 && checked == 2 * half && check_failed == 0 ))"
crit "other pool's AES pages: no plaintext" "$cross_total asked, $cross_refused refused, $cross_through as stored" \
  "$(( cross_rc == 0 && cross_failed == 0 && cross_total == 2 * cross_n && cross_refused + cross_through == cross_total ))"
crit "refusals logged as such" "$refused_logged of $cross_refused" "$(( refused_logged == cross_refused ))"
crit "the loader's line: once a worker and file, at most once a request" "$refused_loader for $cross_refused refusals" \
  "$(( cross_refused == 0 || (refused_loader >= 1 && refused_loader <= cross_refused) ))"
crit "b: planted plain file refused (500, 1 line and the loader's)" "HTTP $planted_code, $planted_logged + $planted_loader log line(s)" \
  "$(( planted_ok == 1 && planted_logged == 1 && planted_loader == 1 ))"
crit "b: AES page rate, require_encrypted / a" "$(pool_rate b page-aes) / $(pool_rate a page-aes) req/s = $required_ratio" "$(awk -v r="$required_ratio" 'BEGIN { print (r >= 0.5) ? 1 : 0 }')"
crit "access log: requests, non-200 outside /cross" "$access_total of $expected_total, $access_bad" "$(( access_total == expected_total && access_bad == 0 ))"
crit "workers recycled (pm.max_requests)" "$recycled exits with code 0, $workers_seen pids" "$(( recycled >= 2 * CHILDREN && workers_seen > 2 * CHILDREN ))"
crit "worker private memory mean, 1st -> 4th quarter" "$priv_first -> $priv_last KiB (RSS $rss_first -> $rss_last)" "$(( priv_first > 0 && priv_last > 0 && priv_last - priv_first <= RSS_SLACK_KB ))"
crit "worker private memory largest, 1st q. -> all" "$max_first -> $max_all KiB" "$(( max_first > 0 && max_all - max_first <= RSS_SLACK_KB ))"
crit "FPM masters' private memory start -> end" "$master_first -> $master_last KiB" "$(( master_first > 0 && master_last - master_first <= 1024 ))"
crit "log entries (FPM, PHP, Apache)" "$log_entries" "$(( log_entries == 0 ))"
crit "secrets in responses, logs, output" "$secret_hits (+ check.py per body)" "$(( secret_hits == 0 ))"
crit "password files: a in php.ini, b the pool's" "${pwfiles_seen:-none as expected}" "$pwfiles_ok"
crit "process.dumpable workers: memory closed" "${mem_seen%; }" "$( [ "$mem_seen" = "a: memory closed; b: memory closed; " ] && echo 1 || echo 0)"
crit "archive writes kept (counters = pages)" "a ${pool_counters[a]} = ${pool_archive_served[a]}, b ${pool_counters[b]} = ${pool_archive_served[b]}" "$counters_ok"
crit "shared archives: writes, last ones kept" "$( [ "$shared_ok" = 1 ] && echo "both pools" || echo "lost or extra writes")" "$shared_ok"
crit "archives read back completely" "$((slots_total + 2)) read, $bad_archives bad" "$(( bad_archives == 0 && slots_total >= 2 ))"
crit "servers stopped by the script" "$stop_ok" "$( [ "$stop_ok" = yes ] && echo 1 || echo 0)"
echo
printf 'summary: %d requests, c=%d, %d errors, %d recycled, worker private memory %d -> %d KiB (RSS %d -> %d), %d log entries, cross %d/%d refused/as stored, opcache %d\n' \
  "$access_total" "$CONC" "$(( ab_errors + check_failed + access_bad + cross_failed ))" "$recycled" "$priv_first" "$priv_last" "$rss_first" "$rss_last" \
  "$log_entries" "$cross_refused" "$cross_through" "$opcache"
if [ "$status" = 0 ]; then echo "fpm load: all criteria met"; else echo "fpm load: FAILED"; fi
exit "$status"
