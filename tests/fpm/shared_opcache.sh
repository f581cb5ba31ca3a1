#!/usr/bin/env bash
# One PHP-FPM master, one opcache, two pools over the same tree and the same
# server password: pool a without zqvault.require_encrypted, pool b with it
# (php_admin_value). Whatever pool a puts in opcache's shared memory never
# runs in pool b: a plain file it compiled is refused there, and so is a
# plain file it compiled that was then replaced by the site's AES file with
# the old modification time (opcache sees the same file; pool b runs the file
# on disk, not the cached script).
#   tests/fpm/shared_opcache.sh [MODULE]
# MODULE is built against Debian's php8.2-dev (the check's Debian 8.2 stage
# builds one); the default is that stage's. Run as root.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
module=${1:-${ZQ_BUILD_DIR:-$root/_build}/debian82/src/modules/zqvault.so}
fpm=/usr/sbin/php-fpm8.2
[ -f "$module" ] || { echo "shared_opcache: no module at $module" >&2; exit 1; }
[ -x "$fpm" ] || { echo "shared_opcache: no $fpm" >&2; exit 1; }
w=$(mktemp -d /tmp/zq-fpm-shared-XXXXXX)
pid=
# shellcheck disable=SC2317  # run by the trap
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; rm -rf "$w"; }
trap cleanup EXIT
mkdir -p "$w/app" "$w/run"
cat >"$w/php.ini" <<INI
extension=$module
zend_extension=opcache
opcache.enable=1
opcache.file_update_protection=0
opcache.revalidate_freq=0
zqvault.password=site-pw
display_errors=1
html_errors=0
log_errors=0
INI
pool() {  # NAME [EXTRA]
  printf '[%s]\nlisten = %s/run/%s.sock\npm = static\npm.max_children = 2\nclear_env = yes\n%s\n' "$1" "$w" "$1" "${2:-}"
}
{
  printf '[global]\nerror_log = %s/fpm.log\ndaemonize = no\npid = %s/run/fpm.pid\n' "$w" "$w"
  pool a
  pool b "php_admin_value[zqvault.require_encrypted] = $w/app"
} >"$w/fpm.conf"
# shellcheck disable=SC2016  # PHP's own variables
env -i PATH=/usr/sbin:/usr/bin:/bin PHP_INI_SCAN_DIR= php8.2 -n -c "$w/php.ini" -r '
  $d = $argv[1];
  file_put_contents("$d/src", "<?php echo \"site page ran\";");
  zqvault_encrypt_file("$d/src", "$d/app/page.php", "site-pw", true) or exit(1);
  file_put_contents("$d/app/planted.php", "<?php echo \"PLANTED RAN\";");
  file_put_contents("$d/app/swapped.php", "<?php echo \"PLANTED RAN\";");
  touch("$d/app/swapped.php", time() - 100);' "$w" || { echo "shared_opcache: fixtures failed" >&2; exit 1; }
env -i PATH=/usr/sbin:/usr/bin:/bin PHP_INI_SCAN_DIR= "$fpm" -R -n -c "$w/php.ini" -y "$w/fpm.conf" &
pid=$!
for _ in $(seq 50); do [ -S "$w/run/a.sock" ] && [ -S "$w/run/b.sock" ] && break; sleep 0.1; done
ask() { python3 "$here/fcgi.py" "$w/run/$1.sock" "$w/app/$2" | sed -e '1,/^\r\{0,1\}$/d' -e "s|$w|W|g" | tr -s '\r\n' ' ' | sed 's/ *$//'; }
fail=0
expect() {  # WHAT GOT WANTED
  if [ "$2" = "$3" ]; then echo "pass: $1"; else echo "FAIL: $1: got '$2', wanted '$3'"; fail=1; fi
}
expect "pool a (no rule) runs the plain file" "$(ask a planted.php)" "PLANTED RAN"
expect "pool a runs the site's page" "$(ask a page.php)" "site page ran"
expect "pool a runs the file that will be swapped" "$(ask a swapped.php)" "PLANTED RAN"
expect "pool b (the rule) refuses the plain file that pool a cached" "$(ask b planted.php)" \
  ' Fatal error: zqvault: refused "W/app/planted.php": not encrypted in Unknown on line 0'
expect "pool b runs the site's page that pool a cached" "$(ask b page.php)" "site page ran"
t=$(stat -c %Y "$w/app/swapped.php")
cp "$w/app/page.php" "$w/app/swapped.new" && touch -d "@$t" "$w/app/swapped.new" && mv "$w/app/swapped.new" "$w/app/swapped.php"
expect "pool b runs the swapped file as the AES file it now is" "$(ask b swapped.php)" "site page ran"
expect "pool a still runs the cached plain script (opcache kept it)" "$(ask a swapped.php)" "PLANTED RAN"
[ $fail = 0 ] && echo "shared_opcache ok" || echo "shared_opcache FAILED"
exit $fail
