#!/usr/bin/env bash
# A zqvault.password_file that Debian's PHP-FPM (php8.2-fpm) refuses at
# start-up, where its operator looks: FPM's master writes one plain line
# for it on its standard error (what systemd's journal keeps; FPM opens its
# own error_log only after the modules have started), not HTML-escaped
# although html_errors is on, and nothing else about it; a request whose
# file then finds no password is refused and its log line, sent with the
# request's FastCGI standard error to the web server, says why. Once the
# file is private and FPM reloaded, no line and the page runs.
#
#   tests/fpm/password_file.sh [MODULE]   default: the module built against php8.2-dev
#
# php.ini names no error_log, as Debian's does not. ZQ_LOAD_KEEP=1 keeps
# the work directory. Exits 1 if a check fails.
# shellcheck disable=SC2154  # php, fpm, module, work: set by tests/apache/lib.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$root/scripts/lib.sh"
. "$root/tests/apache/lib.sh"
zq_log_name="fpm password file"
log() { zq_log "$*"; }
die() { log "$*"; exit 1; }

zq_deb82_setup fpm "${1:-}" || exit 1

zq_fpm_work zqvault-fpm-pwfile
pw=$(zq_secret)
# A name with the characters HTML escapes: a warning shown as HTML would
# give them as entities.
pwfile="$work/conf/pass<&>words"
printf '%s\n' "$pw" >"$pwfile"
chmod 660 "$pwfile"
zq_fpm_encrypt "$pw" '<?php echo "page ran\n";' "$work/www/index.php" || exit 1

cat >"$work/conf/php.ini" <<INI
extension=$module
zqvault.password_file="$pwfile"
zqvault.require_encrypted=$work/www
log_errors=1
display_errors=0
html_errors=1
INI

failures=0
check() {  # WHAT CONDITION...
  local what=$1
  shift
  if "$@"; then echo "ok      $what"; else echo "FAILED  $what"; failures=$((failures + 1)); fi
}
request() {  # gives the status and the body; the request's standard error goes to logs/fcgi.err
  python3 "$here/fcgi_get.py" "$work/run/fpm.sock" "$work/www" /index.php "$work/logs/fcgi.err" || die "FPM did not answer"
}
count() { grep -cF -- "$1" "$2" || true; }

startup="NOTICE: PHP message: zqvault: cannot use zqvault.password_file \"$pwfile\": writable by group or others"
refused="zqvault: refused \"$work/www/index.php\": no password is set: zqvault.password_file \"$pwfile\" was refused at start-up (writable by group or others)"

zq_fpm_start "$work/logs/fpm.err" || exit 1
got=$(request)
sleep 0.2
check "the master's start-up output holds the refusal once, plain" [ "$(count "$startup" "$work/logs/fpm.err")" = 1 ]
check "and nothing else of it (no warning, no HTML)" \
  [ "$(grep -c 'zqvault: ' "$work/logs/fpm.err")" = 1 -a "$(grep -cE '&quot;|&lt;|&amp;|PHP Warning|<br' "$work/logs/fpm.err")" = 0 ]
check "the request is refused (500, nothing of the page)" [ "$got" = 500 ]
check "its log line says why no password is set" [ "$(count "$refused" "$work/logs/fcgi.err")" = 1 ]
shown=$(grep -h 'zqvault: ' "$work/logs/fpm.err" "$work/logs/fcgi.err" | sed -e "s|$work|W|g" -e 's/^\[[^]]*\] //')

# The file made private, FPM reloaded: the new master reads it again.
chmod 600 "$pwfile"
: >"$work/logs/fpm.err"
: >"$work/logs/fcgi.err"
rm -f "$work/run/fpm.pid"
kill -USR2 "$fpm_pid"
for _ in $(seq 1 100); do [ -s "$work/run/fpm.pid" ] && break; sleep 0.1; done
sleep 0.5
got=$(request)
check "after the fix and a reload: no refusal logged" [ "$(cat "$work/logs/fpm.err" "$work/logs/fcgi.err" | grep -c "zqvault: ")" = 0 ]
check "and the page runs" [ "$got" = $'200\npage ran' ]

zq_stop_pid "$fpm_pid" QUIT "FPM" || true
fpm_pid=
printf 'logged: %s\n' "${shown//$'\n'/$'\nlogged: '}"
if [ $failures = 0 ]; then echo "summary: the refused password file is reported plainly at start-up and in each refusal"
else echo "summary: $failures check(s) failed"; exit 1; fi
