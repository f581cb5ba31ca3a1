#!/usr/bin/env bash
# WordPress from Debian's package, on a MariaDB of its own, behind nginx and
# Debian's PHP-FPM 8.2 with the module: the same site from a plain tree and
# from encrypted trees, each answering the request list of client.py
# (public pages, posts with comments, archives, search, feeds, REST,
# XML-RPC, the log-in, the admin pages, then the writes: publish from the
# editor and over REST, an upload, a comment) from the same database
# snapshot; every response is compared with the plain tree's after
# normalising what changes between two runs (nonces, times).
#
#   tests/wordpress/wordpress.sh [--short | --reads] [--bench [ROUNDS]]
#
# Trees (each row of the table at the end is one run of the whole list,
# from a fresh copy of the snapshot):
#   plain    Debian's tree as it is (the module loaded, nothing encrypted):
#            the reference;
#   kept     the whole tree encrypted with `zqvault encrypt --aes
#            --keep-header` (the leading comments WordPress reads as headers
#            kept in plain text) and the one file read whole, the test
#            plugin's defaults.php, left plain and vouched for by the tree's
#            list: the README's example, under zqvault.require_encrypted
#            covering the whole tree; a planted plain file, a changed byte of
#            defaults.php and one of a kept header are then each refused
#            with one line of the loader's in the log;
#   advice   (not --short) what the README advised before: `--aes` with the
#            files WordPress reads as data left plain by --exclude, no rule;
#            and the kept tree without the rule;
#   naive    (not --short) everything encrypted, nothing kept: shows what
#            reading PHP files as data meets (expected to differ).
# Each with opcache off and on (the plain tree: off only, with --short).
# --bench then measures throughput with ab, opcache on: plain against the
# kept tree, and the kept tree without the rule against it under the rule,
# three sites side by side, in rounds whose order turns (ROUNDS, default 7);
# it prints each ratio's median and spread. --reads runs only the plain tree
# and lists the PHP files WordPress reads as data over the list, header or
# whole (BUILD/wordpress/logs/reads.txt); the whole run does that too.
#
# Everything runs under BUILD/wordpress (ZQ_BUILD_DIR): MariaDB's data
# directory and socket (no network), FPM's sockets, nginx's configuration,
# pid and logs, the trees and every response (under /tmp when www-data
# cannot enter the build directory); everything started is stopped at the
# end, also on failure. The module and the tool are the Debian 8.2
# stage's (BUILD/debian82), else built as tests/fpm/load.sh builds them
# (BUILD/deb82), or ZQ_WP_MODULE and ZQ_WP_TOOL.
# shellcheck disable=SC2154  # php, fpm, module, tool: set by tests/apache/lib.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$root/scripts/lib.sh"
. "$root/tests/apache/lib.sh"
zq_log_name="wordpress"

short=0 bench=0 rounds=7 reads=0
while [ $# -gt 0 ]; do
  case $1 in
    --short) short=1 ;;
    --reads) reads=1 ;;
    --bench) bench=1; case ${2:-} in [0-9]*) rounds=$2; shift ;; esac ;;
    *) echo "usage: $0 [--short | --reads] [--bench [ROUNDS]]" >&2; exit 2 ;;
  esac
  shift
done

log() { printf 'wordpress: %s\n' "$*" >&2; }
die() { log "$*"; exit 1; }

zq_deb82_setup wordpress --stage --tool "${ZQ_WP_MODULE:-}" "${ZQ_WP_TOOL:-}" || exit 1

[ "$(id -u)" = 0 ] || die "run as root: the servers' workers run as www-data"
# The workers (www-data) reach the trees and sockets through every
# directory above them; a build directory they cannot enter (a checkout
# under /root) leaves the run to a directory of its own under /tmp, removed
# when the run passes.
W=$BUILD/wordpress W_tmp=0
d=$BUILD
while [ ! -e "$d" ]; do d=$(dirname "$d"); done
while [ "$d" != / ]; do
  runuser -u www-data -- test -x "$d" || { W=$(mktemp -d /tmp/zqvault-wordpress.XXXXXX) W_tmp=1; log "www-data cannot enter $d: working in $W"; break; }
  d=$(dirname "$d")
done
rm -rf "$W"
mkdir -p "$W"/{conf,run,logs,trees,out,nginx}
chmod 755 "$W" "$W/run" "$W/trees"
chmod 700 "$W/conf"

# --- servers -----------------------------------------------------------------------
db_pid= nginx_pid= fpm_pids=()
stop_web() {
  local ok=0 p
  [ -z "$nginx_pid" ] || { zq_stop_pid "$nginx_pid" QUIT nginx || ok=1; nginx_pid=; }
  for p in "${fpm_pids[@]}"; do zq_stop_pid "$p" QUIT php-fpm || ok=1; done
  fpm_pids=()
  return $ok
}
cleanup() {
  stop_web || true
  [ -z "$db_pid" ] || zq_stop_pid "$db_pid" TERM mariadbd || true
  db_pid=
}
trap cleanup EXIT
trap 'exit 130' INT TERM

server_env=(env -i PATH=/usr/sbin:/usr/bin:/bin LANG=C ${ZQ_SERVICES_RUN:+"ZQ_SERVICES_RUN=$ZQ_SERVICES_RUN"})
sock=$W/run/mysqld.sock
db() { mariadb --no-defaults -S "$sock" -u root "$@"; }

log "MariaDB: a data directory of its own ($SECONDS s)"
mariadb-install-db --no-defaults --user=root --datadir="$W/db" --auth-root-authentication-method=socket \
  --skip-test-db >"$W/logs/mariadb-install.log" 2>&1 || { tail "$W/logs/mariadb-install.log" >&2; die "mariadb-install-db failed"; }
"${server_env[@]}" mariadbd --no-defaults --user=root --datadir="$W/db" --socket="$sock" --pid-file="$W/run/mysqld.pid" \
  --skip-networking --log-error="$W/logs/mysqld.log" --innodb-buffer-pool-size=64M --skip-log-bin </dev/null >/dev/null 2>&1 &
db_pid=$!
for _ in $(seq 1 300); do
  mariadb-admin --no-defaults -S "$sock" -u root ping >/dev/null 2>&1 && break
  kill -0 "$db_pid" 2>/dev/null || { tail "$W/logs/mysqld.log" >&2; die "mariadbd exited at start"; }
  sleep 0.1
done
db_pw=$(zq_secret)
db -e "CREATE DATABASE wordpress; CREATE USER 'wp'@'localhost' IDENTIFIED BY '$db_pw'; GRANT ALL ON wordpress.* TO 'wp'@'localhost';" \
  || die "could not make the database"

# --- the trees -------------------------------------------------------------------------
port=$(zq_free_port)
admin_pw=$(zq_secret)
src=$W/trees/plain
# Debian's tree links a few of its files to other packages' (getID3, the CA
# bundle, JavaScript libraries): the copy holds what they point to.
cp -rL /usr/share/wordpress "$src"
cp -r "$here/fixture/plugins/zq-notes" "$src/wp-content/plugins/"
cp -r "$here/fixture/themes/zq-child" "$src/wp-content/themes/"
sed -e "s|@DB_PASSWORD@|$db_pw|" -e "s|@DB_SOCKET@|$sock|" -e "s|@PORT@|$port|" -e "s|@SALT@|$(zq_secret)|" \
  "$here/wp-config.php.in" >"$src/wp-config.php"
mkdir -p "$src/wp-content/uploads"

log "installing WordPress into the database ($SECONDS s)"
( cd "$src" && "$php" -n -d extension=mysqlnd -d extension=mysqli -d extension=tokenizer -d extension=ctype \
    "$here/install.php" "$src" "$admin_pw" ) >"$W/logs/install.log" 2>&1 || { cat "$W/logs/install.log" >&2; die "install failed"; }
cat "$W/logs/install.log" >&2
mariadb-dump --no-defaults -S "$sock" -u root --skip-dump-date wordpress >"$W/snapshot.sql" || die "could not dump the database"

# The password of the encrypted trees, in a root-only file that only the
# FPM master reads (php.ini), never a worker.
printf '%s\n' "$(zq_secret)" >"$W/conf/passwords"
chmod 400 "$W/conf/passwords"
encrypt() {  # NAME ARGS...: the tree NAME, encrypted from the plain one
  local name=$1; shift
  "$tool" encrypt -q "$src" -o "$W/trees/$name" --aes --password-file "$W/conf/passwords" "$@" >"$W/logs/encrypt-$name.log" 2>&1 \
    || { cat "$W/logs/encrypt-$name.log" >&2; die "encrypt of $name failed"; }
}
# What the README advises: every file WordPress reads as data left plain.
# Plugins' main files and the themes' page templates are found by their
# header comments (get_plugin_data() reads every PHP file at a plugin's top
# level, get_page_templates() every one at a theme's), block patterns too,
# and ZQ Notes reads its defaults file whole.
advice_excludes=(--exclude 'wp-content/plugins/*/*.php' --exclude 'wp-content/themes/*/*.php'
  --exclude 'wp-content/themes/*/patterns/*.php')
encrypt advice "${advice_excludes[@]}"
# The whole tree encrypted; every file keeps its leading comment in plain
# text (the headers WordPress reads), and the one file read whole is copied
# plain.
# The README's WordPress example ("What to leave plain") is this command.
kept_line="--keep-header --exclude 'wp-content/plugins/zq-notes/defaults.php'"
eval "kept_args=($kept_line)"
encrypt kept "${kept_args[@]}"
[ $short = 1 ] && [ $bench = 0 ] || encrypt naive
# The tree the throughput run measures with and without the rule.
bench_tree=kept
log "trees ready ($SECONDS s)"

# --- one run of a tree ---------------------------------------------------------------
php_ini() {  # OPCACHE RULE-DIR
  local e
  echo "memory_limit=256M"
  for e in mysqlnd mysqli ctype tokenizer fileinfo exif gd iconv mbstring dom simplexml xml xmlreader xmlwriter; do
    echo "extension=$e"
  done
  echo "extension=$module"
  echo "zend_extension=opcache"
  echo "opcache.enable=$1"
  echo "opcache.memory_consumption=128"
  # The comparison runs change files and ask again at once; the throughput
  # run keeps opcache's default.
  [ $benching = 1 ] || echo "opcache.revalidate_freq=0"
  echo "zqvault.password_file=$W/conf/passwords"
  [ -z "$2" ] || echo "zqvault.require_encrypted=$2"
}
fpm_conf() {  # NAME CHILDREN
  cat <<CONF
[global]
pid = $W/run/fpm-$1.pid
error_log = $W/logs/fpm-$1.log
daemonize = no
[$1]
user = www-data
group = www-data
listen = $W/run/fpm-$1.sock
listen.owner = www-data
listen.group = www-data
listen.mode = 0660
pm = static
pm.max_children = $2
php_admin_value[error_log] = $W/logs/php-$1.log
php_admin_flag[log_errors] = on
php_admin_flag[display_errors] = off
CONF
}
server_block() {  # NAME PORT TREE
  cat <<CONF
  server {
    listen 127.0.0.1:$2;
    server_name localhost;
    root $3;
    index index.php;
    location / { try_files \$uri \$uri/ /index.php?\$args; }
    location ~ \.php$ {
      try_files \$uri =404;
      include /etc/nginx/fastcgi_params;
      fastcgi_param SCRIPT_FILENAME \$document_root\$fastcgi_script_name;
      # Debian's fastcgi_params drops the port: the site is on one of its own.
      fastcgi_param HTTP_HOST \$http_host;
      fastcgi_pass unix:$W/run/fpm-$1.sock;
    }
  }
CONF
}
# start_web NAME:TREE:OPCACHE:RULE:PORT...: one FPM master a site, and one
# nginx serving them all.
start_web() {
  local entry name tree opc rule p blocks=
  for entry in "$@"; do
    IFS=: read -r name tree opc rule p <<<"$entry"
    php_ini "$opc" "$([ "$rule" = 1 ] && echo "$tree")" >"$W/conf/php-$name.ini"
    fpm_conf "$name" "$([ $bench = 1 ] && echo 4 || echo 3)" >"$W/conf/fpm-$name.conf"
    : >"$W/logs/php-$name.log"
    chown www-data:www-data "$W/logs/php-$name.log"
    "${server_env[@]}" PHP_INI_SCAN_DIR= "$fpm" -F -y "$W/conf/fpm-$name.conf" -c "$W/conf/php-$name.ini" \
      </dev/null >"$W/logs/fpm-$name.out" 2>&1 &
    fpm_pids+=($!)
    blocks+=$(server_block "$name" "$p" "$tree")$'\n'
  done
  mkdir -p "$W/nginx/tmp"
  cat >"$W/conf/nginx.conf" <<CONF
user www-data;
worker_processes 2;
daemon off;
pid $W/run/nginx.pid;
error_log $W/logs/nginx-error.log;
events { worker_connections 512; }
http {
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  access_log $W/logs/nginx-access.log;
  client_max_body_size 16m;
  client_body_temp_path $W/nginx/tmp/body;
  fastcgi_temp_path $W/nginx/tmp/fastcgi;
  proxy_temp_path $W/nginx/tmp/proxy;
  uwsgi_temp_path $W/nginx/tmp/uwsgi;
  scgi_temp_path $W/nginx/tmp/scgi;
$blocks
}
CONF
  for entry in "$@"; do
    IFS=: read -r name tree opc rule p <<<"$entry"
    for _ in $(seq 1 100); do [ -S "$W/run/fpm-$name.sock" ] && break; sleep 0.05; done
    [ -S "$W/run/fpm-$name.sock" ] || { cat "$W/logs/fpm-$name.out" "$W/logs/fpm-$name.log" >&2 2>/dev/null; die "FPM ($name) does not listen"; }
  done
  "${server_env[@]}" nginx -p "$W/nginx" -e "$W/logs/nginx-error.log" -c "$W/conf/nginx.conf" </dev/null >"$W/logs/nginx.out" 2>&1 &
  nginx_pid=$!
  for entry in "$@"; do
    IFS=: read -r name tree opc rule p <<<"$entry"
    for _ in $(seq 1 100); do
      kill -0 "$nginx_pid" 2>/dev/null || { cat "$W/logs/nginx.out" "$W/logs/nginx-error.log" >&2; die "nginx exited at start"; }
      curl -s -o /dev/null "http://127.0.0.1:$p/wp-login.php" && break
      sleep 0.05
    done
  done
}
reset_db() {
  db -e "DROP DATABASE wordpress; CREATE DATABASE wordpress;" && db wordpress <"$W/snapshot.sql"
}

benching=0
readme_ok=0
grep -qF -- "--aes --password-file /etc/zqvault/site.passwords $kept_line" "$root/README.md" && readme_ok=1
rows=() status=0 n_same=0 n_trees=0 n_refused=0 n_tamper=0 figures=
row() { rows+=("$(printf '  %-46s %-40s %s' "$1" "$2" "$3")"); [ "$3" = ok ] || [ "$3" = "-" ] || status=1; }

# run_tree NAME TREE OPCACHE RULE [EXPECT]: the whole list; EXPECT "differ"
# for a tree that is expected not to answer like the plain one.
run_tree() {
  local name=$1 tree=$W/trees/$2 opc=$3 rule=$4 expect=${5:-same} out=$W/out/$1 rc=0 cmp
  reset_db || die "could not reset the database"
  rm -rf "$tree/wp-content/uploads" && mkdir -p "$tree/wp-content/uploads" && chown www-data:www-data "$tree/wp-content/uploads"
  start_web "$name:$tree:$opc:$rule:$port"
  python3 "$here/client.py" run "http://127.0.0.1:$port" "$out" "$admin_pw" "$tree" >"$W/logs/client-$name.log" 2>&1 || rc=1
  stop_web || rc=1
  local what="opcache $([ "$opc" = 1 ] && echo on || echo off)$([ "$rule" = 1 ] && echo ", rule")"
  local n unexpected
  n=$(wc -l <"$out/index.tsv" 2>/dev/null || echo 0)
  unexpected=$(grep -c unexpected "$out/index.tsv" 2>/dev/null || true)
  if [ "$name" = plain ]; then
    row "plain tree, $what" "$n requests, $unexpected unexpected status" "$([ $rc = 0 ] && [ "$n" -gt 0 ] && echo ok || echo FAILED)"
    [ $rc = 0 ] || sed 's/^/    /' "$W/logs/client-$name.log" | grep -a expected >&2 || true
    return
  fi
  cmp=$(python3 "$here/client.py" compare "$W/out/plain" "$out" 2>&1) && same=1 || same=0
  printf '%s\n' "$cmp" >"$W/logs/compare-$name.log"
  local line; line=$(tail -n1 <<<"$cmp")
  if [ "$expect" = differ ]; then
    row "$2 tree, $what" "${line#identical: } identical" "-"
  else
    n_trees=$((n_trees + 1)); [ $rc = 0 ] && [ $same = 1 ] && n_same=$((n_same + 1))
    row "$2 tree, $what" "${line#identical: } identical" "$([ $rc = 0 ] && [ $same = 1 ] && echo ok || echo FAILED)"
    [ $same = 1 ] || sed 's/^/    /' <<<"$cmp" | head -40 >&2
  fi
  # The PHP log of a tree that answers as the plain one says what the plain
  # tree's says (WordPress's warnings that it cannot reach its update
  # servers), nothing more.
  if [ "$expect" = same ] && ! diff <(plain_log "$W/logs/php-plain.log" "$W/trees/plain") \
      <(plain_log "$W/logs/php-$name.log" "$tree") >"$W/logs/php-$name.diff"; then
    row "  its PHP log against the plain tree's" "$(grep -c '^>' "$W/logs/php-$name.diff") lines more" FAILED
    grep '^>' "$W/logs/php-$name.diff" | head -5 | cut -c1-300 | sed 's/^/    /' >&2
  fi
}
# A request, and what it added to the site's PHP log: "STATUS LOADER
# ENTRIES REASON": the loader's own lines for FILE (`zqvault: refused
# "FILE": REASON`, the reason of the last), and the log's entries in all (the
# loader's and the engine's report of the uncaught Error).
probe() {  # NAME PATH FILE
  local log=$W/logs/php-$1.log before code
  before=$(wc -l <"$log")
  code=$(curl -s -o "$W/logs/probe.body" -w '%{http_code}' "http://127.0.0.1:$port$2")
  tail -n +$((before + 1)) "$log" >"$W/logs/probe.log"
  echo "$code $(grep -cF "] zqvault: refused \"$3\": " "$W/logs/probe.log" || true)" \
    "$(grep -c '^\[' "$W/logs/probe.log" || true)" \
    "$(grep -F "] zqvault: refused \"$3\": " "$W/logs/probe.log" | tail -n1 | sed 's/.*": //' || true)"
}
# Which PHP files WordPress reads as data over the request list: with
# opcache on and every script cached (a first pass), an include opens no
# file, so what the workers still open of the tree's PHP files, with how
# much they read, is what WordPress reads. One line per file: the bytes
# asked for at once ("8192": get_file_data()'s header read), the path.
trace_reads() {
  local out=$W/logs/reads.txt pids p tracers=()
  reset_db
  start_web "trace:$W/trees/plain:1:0:$port"
  python3 "$here/client.py" run "http://127.0.0.1:$port" "$W/out/trace-warm" "$admin_pw" "$W/trees/plain" >/dev/null 2>&1 || true
  reset_db
  rm -rf "$W/trees/plain/wp-content/uploads/"*
  for p in $(pgrep -P "${fpm_pids[0]}"); do
    strace -f -qq -e trace=openat,read -e signal=none -o "$W/logs/strace.$p" -p "$p" 2>/dev/null &
    tracers+=($!)
  done
  sleep 0.5
  python3 "$here/client.py" run "http://127.0.0.1:$port" "$W/out/trace" "$admin_pw" "$W/trees/plain" >/dev/null 2>&1 || true
  for p in "${tracers[@]}"; do kill -INT "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  stop_web
  # openat(AT_FDCWD, "PATH", O_RDONLY) = FD, then read(FD, ..., ASKED) on
  # it: get_file_data() asks for 8192 bytes, a file_get_contents() of the
  # whole file for its size and more.
  cat "$W/logs"/strace.* | awk -v t="$W/trees/plain/" '
    /openat\(/ && /\.php"/ && !/ENOENT/ { match($0, /"[^"]*"/); path = substr($0, RSTART + 1, RLENGTH - 2); open[$NF] = path; next }
    /read\(/ { split($0, a, /[(,]/); fd = a[2]
      if (fd in open) { n = $0; sub(/.*, /, "", n); sub(/\).*/, "", n); p = open[fd]
        if (n == 8192) head[p] = 1; else whole[p] = 1; seen[p] = 1; delete open[fd] } }
    END { for (p in seen) { q = p; sub(t, "", q); print (p in whole ? "whole" : "header"), q } }' | sort -k2 -u >"$out"
  row "PHP files read as data (plain, opcache on)" "$(grep -c '^header' "$out") header, $(grep -c '^whole' "$out") whole: $out" -
}

# Under the rule: a plain file planted into the tree, a changed byte of the
# vouched plain file and of a kept header are each refused (500, the
# loader's one line beside the engine's report of the Error); the site
# answers again once the files are as built.
tamper() {  # NAME TREE OPCACHE
  local name=$1 tree=$W/trees/$2 code loader entries why f again
  start_web "$name:$tree:$3:1:$port"
  printf '<?php echo "planted file ran";\n' >"$tree/zq-planted.php"
  read -r code loader entries why < <(probe "$name" /zq-planted.php "$tree/zq-planted.php")
  local verdict
  verdict=$([ "$code" = 500 ] && [ "$loader" = 1 ] && [ "$entries" = 2 ] && ! grep -q 'planted file ran' "$W/logs/probe.body" && echo ok || echo FAILED)
  row "  planted plain file" "HTTP $code, $loader+$((entries - loader)) lines: $why" "$verdict"
  n_tamper=$((n_tamper + 1)); [ "$verdict" = ok ] && n_refused=$((n_refused + 1))
  rm -f "$tree/zq-planted.php"
  for f in wp-content/plugins/zq-notes/defaults.php wp-content/plugins/zq-notes/zq-notes.php; do
    cp -p "$tree/$f" "$W/tamper.bak"
    # One byte of what stays plain: the defaults' text, the plugin's kept
    # header (its Version line).
    sed -i -e 's/Encrypted, and still itself/Encrypted, and still itsel!/' -e 's/^\( \* Version: 1\.2\.\)0/\11/' "$tree/$f"
    if cmp -s "$tree/$f" "$W/tamper.bak"; then row "  changed byte of $(basename "$f")" "sed changed nothing" FAILED; continue; fi
    read -r code loader entries why < <(probe "$name" / "$tree/$f")
    # The plugin is included before the page starts (500); its defaults
    # when the footer is written, after the status went out: the page then
    # stops there.
    local cut=0
    grep -q '</html>' "$W/logs/probe.body" || cut=1
    grep -q 'itsel!' "$W/logs/probe.body" && cut=0
    cp -p "$W/tamper.bak" "$tree/$f"
    again=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/")
    verdict=$([ "$code" = 500 ] || { [ "$code" = 200 ] && [ $cut = 1 ]; } && [ "$loader" = 1 ] && [ "$entries" = 2 ] && [ "$again" = 200 ] && echo ok || echo FAILED)
    row "  changed byte of $(basename "$f")" "HTTP $code$([ $cut = 1 ] && [ "$code" = 200 ] && echo ", page cut"), $loader+$((entries - loader)): $why; as built: $again" "$verdict"
    n_tamper=$((n_tamper + 1)); [ "$verdict" = ok ] && n_refused=$((n_refused + 1))
  done
  stop_web
}

plain_log() { sed -e 's/^\[[^]]*\] //' -e "s|$2|@TREE@|g" "$1"; }

row "the README's example is the encrypted tree's command" "zqvault encrypt ... --aes --password-file FILE $kept_line" \
  "$([ $readme_ok = 1 ] && echo ok || echo FAILED)"
run_tree plain plain 0 0
if [ $reads = 1 ]; then
  trace_reads
elif [ $short = 1 ]; then
  for o in 0 1; do run_tree "rule-$o" kept "$o" 1; tamper "rule-$o" kept "$o"; done
else
  run_tree plain-1 plain 1 0
  for o in 0 1; do run_tree "advice-$o" advice "$o" 0; done
  for o in 0 1; do run_tree "kept-$o" kept "$o" 0; done
  for o in 0 1; do run_tree "rule-$o" kept "$o" 1; tamper "rule-$o" kept "$o"; done
  for o in 0 1; do run_tree "naive-$o" naive "$o" 0 differ; done
  trace_reads
fi

# --- throughput --------------------------------------------------------------------
# Three sites at once, opcache on: the plain tree, the encrypted tree
# without the rule and the same tree under it; each round asks each site
# for the same page with ab, in an order that turns every round, and takes
# the ratios of that round's rates. On a machine that others share the
# rates move with their load; the CPU time the site's workers spent per
# request (their utime and stime, before and after each ab run) moves much
# less, and is given beside them.
cpu_ticks() {  # MASTER-PID: the CPU ticks of its workers so far
  local w t=0
  for w in $(pgrep -P "$1"); do
    t=$((t + $(awk '{ print $14 + $15 }' "/proc/$w/stat" 2>/dev/null || echo 0)))
  done
  echo "$t"
}
if [ $bench = 1 ]; then
  benching=1
  reset_db
  btree=$W/trees/$bench_tree
  p1=$(zq_free_port) p2=$(zq_free_port) p3=$(zq_free_port)
  start_web "bplain:$W/trees/plain:1:0:$p1" "benc:$btree:1:0:$p2" "brule:$btree:1:1:$p3"
  N=${ZQ_WP_BENCH_REQUESTS:-400} C=${ZQ_WP_BENCH_CONCURRENCY:-4}
  sites=("$p1" "$p2" "$p3")
  declare -A master=([$p1]=${fpm_pids[0]} [$p2]=${fpm_pids[1]} [$p3]=${fpm_pids[2]})
  hz=$(getconf CLK_TCK)
  # The plain site says whether its workers cache scripts.
  printf '<?php $s = opcache_get_status(false); echo $s && $s["opcache_enabled"] ? "on" : "off", " ", $s ? $s["opcache_statistics"]["num_cached_scripts"] : 0;\n' \
    >"$W/trees/plain/zq-opcache.php"
  spread() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { printf "median %s, %s-%s", v[int((NR + 1) / 2)], v[1], v[NR] }'; }
  ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
  for url in / /wp-json/wp/v2/posts; do
    declare -A rate=() cpu=()
    for p in "${sites[@]}"; do ab -q -n 100 -c "$C" "http://127.0.0.1:$p$url" >/dev/null 2>&1 || true; done
    enc=() rule=() enc_cpu=() rule_cpu=() failed=0
    for r in $(seq 1 "$rounds"); do
      order=("${sites[@]:$((r % 3))}" "${sites[@]:0:$((r % 3))}")
      for p in "${order[@]}"; do
        t0=$(cpu_ticks "${master[$p]}")
        ab -q -n "$N" -c "$C" "http://127.0.0.1:$p$url" >"$W/logs/ab.out" 2>&1 || failed=1
        t1=$(cpu_ticks "${master[$p]}")
        rate[$p]=$(awk '/^Requests per second/ { print $4 }' "$W/logs/ab.out")
        cpu[$p]=$(awk -v t=$((t1 - t0)) -v hz="$hz" -v n="$N" 'BEGIN { printf "%.2f", t * 1000 / hz / n }')
        bad=$(awk '/^(Failed requests|Non-2xx responses):/ { s += $NF } END { print s + 0 }' "$W/logs/ab.out")
        [ "$bad" = 0 ] && [ -n "${rate[$p]}" ] || failed=1
      done
      enc+=("$(ratio "${rate[$p2]}" "${rate[$p1]}")") rule+=("$(ratio "${rate[$p3]}" "${rate[$p2]}")")
      enc_cpu+=("$(ratio "${cpu[$p2]}" "${cpu[$p1]}")") rule_cpu+=("$(ratio "${cpu[$p3]}" "${cpu[$p2]}")")
      printf 'round %d %s: plain %s, encrypted %s, rule %s req/s; CPU %s, %s, %s ms a request\n' "$r" "$url" \
        "${rate[$p1]}" "${rate[$p2]}" "${rate[$p3]}" "${cpu[$p1]}" "${cpu[$p2]}" "${cpu[$p3]}" >&2
    done
    [ "$url" = / ] && row "opcache of the plain site's workers" "$(curl -s "http://127.0.0.1:$p1/zq-opcache.php") scripts cached" -
    row "ab $url: encrypted / plain, req/s" "$(spread "${enc[@]}") ($rounds rounds)" "$([ $failed = 0 ] && echo - || echo FAILED)"
    row "ab $url: rule on / off, req/s" "$(spread "${rule[@]}") ($rounds rounds)" "$([ $failed = 0 ] && echo - || echo FAILED)"
    row "  CPU a request: encrypted / plain" "$(spread "${enc_cpu[@]}")" -
    row "  CPU a request: rule on / off" "$(spread "${rule_cpu[@]}")" -
    figures+=" $([ "$url" = / ] && echo home || echo REST) $(spread "${rule[@]}" | awk '{ print $2 }' | tr -d ,)"
  done
  stop_web
fi

echo
echo "WordPress $(sed -n "s/^\$wp_version = '\(.*\)';/\1/p" "$src/wp-includes/version.php") (Debian), MariaDB $(mariadbd --version | grep -oE '[0-9]+\.[0-9]+\.[0-9]+' | head -n1), nginx + PHP-FPM $("$php" -r 'echo PHP_VERSION;')"
printf '%s\n' "${rows[@]}"
cleanup
echo "summary: $n_same of $n_trees trees as plain ($(wc -l <"$W/out/plain/index.tsv") requests), $n_refused of $n_tamper tampered files refused${figures:+, rule on / off:$figures}"
echo "wordpress: $( [ $status = 0 ] && echo "all criteria met" || echo FAILED )"
[ $W_tmp = 0 ] || [ $status != 0 ] || rm -rf "$W"
exit $status
