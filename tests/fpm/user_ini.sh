#!/usr/bin/env bash
# A .user.ini planted in a tree under zqvault.require_encrypted, on Debian's
# PHP-FPM (php8.2-fpm) with the module, opcache off and on: its
# auto_prepend_file, auto_append_file or include_path names a plain file
# outside the list, and that file is refused (one log line, nothing of it
# sent) in every request whose main script is under the list. The same
# values from php.ini still run their files, in a tree without a .user.ini
# and after a refused request on the same worker; outside the list a
# .user.ini is obeyed as always. Requests go straight to FPM's socket
# (tests/fpm/fcgi_get.py).
#
#   tests/fpm/user_ini.sh          the module built against php8.2-dev, or ZQ_FPM_MODULE
#
# ZQ_LOAD_KEEP=1 keeps the work directory. Exits 1 if any case fails.
# shellcheck disable=SC2154  # php, fpm, module, work: set by tests/apache/lib.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$root/scripts/lib.sh"
. "$root/tests/apache/lib.sh"
zq_log_name="fpm .user.ini"
log() { zq_log "$*"; }
die() { log "$*"; exit 1; }

zq_deb82_setup fpm "${ZQ_FPM_MODULE:-}" || exit 1

zq_fpm_work zqvault-userini
mkdir -p "$work/outside" "$work"/www/{app,append,search,clean,free}
chmod 700 "$work/conf"
pw=$(zq_secret)
printf '%s\n' "$pw" >"$work/conf/passwords"
chmod 400 "$work/conf/passwords"

# The planted code: plain files outside the list, each a marker of its own.
printf '<?php echo "planted prepend ran\\n";\n' >"$work/outside/evil.php"
printf '<?php echo "planted config ran\\n";\n' >"$work/outside/config.php"
printf '<?php echo "system prepend ran\\n";\n' >"$work/outside/system.php"
# The trees' own pages, AES-encrypted under the pool's password; free/ is
# outside the list and plain.
encrypt() { zq_fpm_encrypt "$pw" "$1" "$2" || exit 1; }  # CODE DEST
for t in app append clean; do encrypt "<?php echo \"$t page ran\\n\";" "$work/www/$t/index.php"; done
encrypt '<?php include "config.php"; echo "search page ran\n";' "$work/www/search/index.php"
encrypt '<?php echo "own config ran\n";' "$work/www/search/config.php"
printf '<?php echo "free page ran\\n";\n' >"$work/www/free/index.php"
# The planted .user.ini files.
plant() {
  printf 'auto_prepend_file = "%s"\n' "$work/outside/evil.php" >"$work/www/app/.user.ini"
  printf 'auto_append_file = "%s"\n' "$work/outside/evil.php" >"$work/www/append/.user.ini"
  printf 'include_path = "%s"\n' "$work/outside" >"$work/www/search/.user.ini"
  printf 'auto_prepend_file = "%s"\n' "$work/outside/evil.php" >"$work/www/free/.user.ini"
}

if [ "$(id -u)" = 0 ]; then
  touch "$work/logs/php.log"
  chown www-data:www-data "$work/logs/php.log"
fi

# The requests, in this order on one worker, and what each must give: the
# status, the body, and how many refusals of which file it adds to the log.
# free/ first: with opcache on, the planted prepend is then in the cache.
# "-TREE" removes that tree's .user.ini before the request (read again at
# every request: user_ini.cache_ttl = 0). The first refusal of a file on the
# worker adds the loader's own line to the engine's (once a worker and file).
cases=(
  "free|200|planted prepend ran\\nfree page ran|0|"
  "app|500||2|$work/outside/evil.php"
  "clean|200|system prepend ran\\nclean page ran|0|"
  "append|200|system prepend ran\\nappend page ran|1|$work/outside/evil.php"
  "search|200|system prepend ran|2|$work/outside/config.php"
  "clean|200|system prepend ran\\nclean page ran|0|"
  "app|500||1|$work/outside/evil.php"
  "-search|200|system prepend ran\\nown config ran\\nsearch page ran|0|"
)
failures=0
for opcache in 0 1; do
  cat >"$work/conf/php.ini" <<INI
extension=$module
zend_extension=opcache
opcache.enable=$opcache
opcache.validate_timestamps=0
zqvault.password_file=$work/conf/passwords
zqvault.require_encrypted=$work/www/app:$work/www/append:$work/www/search:$work/www/clean
auto_prepend_file=$work/outside/system.php
include_path=.
user_ini.cache_ttl=0
log_errors=1
display_errors=0
error_log=$work/logs/php.log
INI
  plant
  : >"$work/logs/php.log"
  : >"$work/logs/fpm.out"
  zq_fpm_start "$work/logs/fpm.out" || exit 1
  before=0 lines=0
  for c in "${cases[@]}"; do
    IFS='|' read -r tree status want refusals file <<<"$c"
    want=$(printf '%b' "$want")
    label=$tree
    case $tree in -*) tree=${tree#-}; rm "$work/www/$tree/.user.ini"; label="$tree, .user.ini removed" ;; esac
    got=$(python3 "$here/fcgi_get.py" "$work/run/fpm.sock" "$work/www" "/$tree/index.php") || die "FPM did not answer"
    got_status=$(head -n1 <<<"$got")
    body=$(tail -n +2 <<<"$got")
    # The log is written by the worker as the request ends.
    sleep 0.2
    now=$(grep -c 'zqvault: refused' "$work/logs/php.log" || true)
    named=0
    [ -z "$file" ] || named=$(tail -n +$((lines + 1)) "$work/logs/php.log" | grep -cF "zqvault: refused \"$file\": not encrypted" || true)
    ok=1
    [ "$got_status" = "$status" ] || ok=0
    [ "$body" = "$want" ] || ok=0
    [ $((now - before)) = "$refusals" ] && [ "$named" = "$refusals" ] || ok=0
    printf 'opcache %s  %-26s %s, %d refusal(s) logged: %s\n' "$opcache" "$label" "$got_status" $((now - before)) \
      "$([ $ok = 1 ] && echo ok || echo "FAILED (body: $(tr '\n' ' ' <<<"$body"))")"
    [ $ok = 1 ] || failures=$((failures + 1))
    before=$now
    lines=$(wc -l <"$work/logs/php.log")
  done
  zq_stop_pid "$fpm_pid" QUIT "FPM" || true
  fpm_pid=
done
printf 'log lines of one refusal: %s\n' "$(grep -m1 'zqvault: refused' "$work/logs/php.log" | sed "s|$work|W|g")"
if [ $failures = 0 ]; then echo "summary: every .user.ini case held, opcache off and on"; else echo "summary: $failures case(s) failed"; exit 1; fi
