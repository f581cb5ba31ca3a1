#!/usr/bin/env bash
# Debian 13's own PHP 8.4 (NTS), inside the Debian 13 tree under the cache
# (scripts/engines.sh trixie), as a user of that release has it:
#   suite     the module built with phpize8.4 and -Werror (configure,
#             make), then the whole .phpt suite with opcache off and on; a
#             test skipped for a missing tool counts as a failure;
#   packages  scripts/package-check.sh in the tree: php8.4-zqvault and
#             zqvault built from debian/, installed, listed by php -m and
#             php-fpm8.4 -m, the tool's output run on the module, the FPM
#             load test on the installed module, purged with nothing left.
#   scripts/debian13-test.sh [suite|packages]...     (default: both)
# Each run works in a directory of its own inside the tree; its logs are
# copied to $ZQ_BUILD_DIR/debian13.
set -euo pipefail
. "$(cd "$(dirname "$0")" && pwd)/lib.sh"
here=$ZQ_ROOT
root=$CACHE/trixie
parts=("$@")
[ ${#parts[@]} -gt 0 ] || parts=(suite packages)
for p in "${parts[@]}"; do
  case $p in suite|packages) ;; *) zq_log "unknown part '$p' (suite, packages)"; exit 2 ;; esac
done
need_root
bash "$here/scripts/engines.sh" trixie
[ -x "$root/usr/bin/phpize8.4" ] && [ -x "$root/usr/sbin/php-fpm8.4" ] || { zq_log "the Debian 13 tree has no PHP 8.4"; exit 1; }
# A directory of this run's own inside the tree, so that runs from several
# work trees never build in each other's copy.
work=/tmp/zqvault-$$
logs=$BUILD/debian13
finish() {
  mkdir -p "$logs"
  cp "$root$work"/src/*.out "$root$work"/src/phpt-*.log "$root$work"/src/_build/package-*.log "$logs/" 2>/dev/null || true
  rm -rf "${root:?}$work"
}
trap finish EXIT
mkdir -p "$root$work/src"
rsync -a --delete --exclude .git --exclude /build --exclude /_build "$here/" "$root$work/src/"
cat >"$root$work/run.sh" <<'RUN'
set -uo pipefail
cd "$1/src"; shift
. scripts/lib.sh
rc=0
ext=$(php-config8.4 --extension-dir)

suite() {
  phpize8.4 >phpize.out 2>&1 || { cat phpize.out; return 1; }
  ./configure --with-php-config=php-config8.4 --enable-zqvault --enable-zqvault-werror >configure.out 2>&1 \
    || { tail -20 configure.out; return 1; }
  make -j"$JOBS" >make.out 2>&1 || { grep -E '(error|warning):' make.out | head -40; tail -5 make.out; return 1; }
  [ -x zqvault ] || { echo "the zqvault tool was not built"; return 1; }
  php8.4 -n -d extension="$PWD/modules/zqvault.so" -r 'echo "loaded: zqvault ", zqvault_version(), " on PHP ", PHP_VERSION, PHP_ZTS ? " ZTS" : " NTS", "\n";' \
    || return 1
  # make test copies the php.ini and the conf.d files into its own ini and
  # points extension_dir at the build, where conf.d's
  # "zend_extension=opcache.so" is not found: no directory is scanned, and
  # phar, posix, tokenizer and opcache, shared modules there that conf.d
  # would load, are loaded by their paths.
  local opc r=0
  for opc in 0 1; do
    local args=(--php "-d extension=$ext/phar.so -d extension=$ext/posix.so -d extension=$ext/tokenizer.so")
    [ $opc = 1 ] && args+=(--opcache "-d zend_extension=$ext/opcache.so -d opcache.enable_cli=1 -d opcache.jit=off")
    echo "== PHP $(php8.4 -n -r 'echo PHP_VERSION;') NTS (Debian 13), opcache $([ $opc = 1 ] && echo on || echo off)"
    PHP_INI_SCAN_DIR= zq_phpt . phpt-$opc.log "${args[@]}" || r=1
  done
  return $r
}

packages() {
  ZQ_BUILD_DIR=$PWD/_build bash scripts/package-check.sh
}

for part in "$@"; do
  t0=$SECONDS
  if ( "$part" ); then echo "-- Debian 13 $part: ok ($((SECONDS - t0)) s)"; else echo "-- Debian 13 $part: FAILED ($((SECONDS - t0)) s)"; rc=1; fi
done
exit $rc
RUN
mkdir -p "$root$work/src/_build"
# proc and /dev exist for this run only: the mounts live in a mount namespace
# of its own and go away with it, even when the run is killed. /dev comes
# with its submounts (/dev/shm, /dev/pts) for the servers and the clients of
# the FPM test.
unshare --mount --propagation private /bin/bash -c '
  mount -t proc proc "$1/proc" && mount --rbind /dev "$1/dev" &&
    cp /etc/resolv.conf "$1/etc/resolv.conf" 2>/dev/null; exec chroot "$1" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 JOBS="$3" /bin/bash "$2/run.sh" "$2" "${@:4}"' \
  _ "$root" "$work" "$JOBS" "${parts[@]}" </dev/null
