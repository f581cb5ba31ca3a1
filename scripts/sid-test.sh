#!/usr/bin/env bash
# Builds the module inside the Debian sid tree against each PHP there (8.5
# from experimental, NTS; 8.4 runs on Debian 13's own build,
# scripts/debian13-test.sh) the way a user with several versions installed
# would (phpizeX.Y, configure --with-php-config=php-configX.Y, make, make
# test), and runs the whole .phpt suite with opcache off and on. A test
# skipped for a missing tool counts as a failure.
#   scripts/sid-test.sh [VERSION...]     (default: 8.5)
set -euo pipefail
. "$(cd "$(dirname "$0")" && pwd)/lib.sh"
here=$ZQ_ROOT
root=$CACHE/sid
versions=("$@")
[ ${#versions[@]} -gt 0 ] || versions=(8.5)
bash "$here/scripts/engines.sh" sid
# A directory of this run's own inside the tree, so that runs from several
# work trees never build in each other's copy.
work=/tmp/zqvault-$$
trap 'rm -rf "$root$work"' EXIT
for v in "${versions[@]}"; do
  [ -x "$root/usr/bin/php$v" ] && [ -x "$root/usr/bin/phpize$v" ] || { echo "sid tree has no PHP $v"; exit 1; }
  mkdir -p "$root$work/$v"
  rsync -a --delete --exclude .git --exclude /build --exclude /_build "$here/" "$root$work/$v/"
done
cat >"$root$work/run.sh" <<'RUN'
set -uo pipefail
work=$1; shift
rc=0
# make test copies the php.ini and the conf.d files into its own ini and
# points extension_dir at the build, where conf.d's "zend_extension=opcache.so"
# is not found: no directory is scanned, and opcache is loaded by its path
# where the engine does not have it built in (8.5 does).
export PHP_INI_SCAN_DIR=
for v in "$@"; do
  cd "$work/$v"
  # Each copy holds the script library too: the check's phpt runner.
  . scripts/lib.sh
  opcache="-d opcache.enable_cli=1 -d opcache.jit=off"
  if ! php$v -n -r 'exit(extension_loaded("Zend OPcache") ? 0 : 1);'; then
    opcache="-d zend_extension=$(php-config$v --extension-dir)/opcache.so $opcache"
  fi
  if ! { phpize$v >phpize.out 2>&1 && ./configure --with-php-config=php-config$v --enable-zqvault --enable-zqvault-werror >configure.out; }; then
    echo "PHP $v: configure failed"; tail -20 configure.out; rc=1; continue
  fi
  if ! make -j"$JOBS" >make.out 2>&1; then
    echo "PHP $v: build failed"; grep -E "error|warning" make.out | head -40; rc=1; continue
  fi
  for opc in 0 1; do
    echo "== PHP $(php$v -n -r "echo PHP_VERSION;") NTS, opcache $([ $opc = 1 ] && echo on || echo off)"
    # phar, posix and tokenizer, as opcache, are shared modules there that
    # conf.d would load.
    ext=$(php-config$v --extension-dir)
    args=(--php "-d extension=$ext/phar.so -d extension=$ext/posix.so -d extension=$ext/tokenizer.so")
    if [ $opc = 1 ]; then args+=(--opcache "$opcache"); fi
    zq_phpt . phpt-$opc.log "${args[@]}" || rc=1
  done
done
exit $rc
RUN
# proc and /dev exist for this run only: the mounts live in a mount namespace
# of its own and go away with it, even when the run is killed. That needs /
# to be a mount point (unshare makes every mount private, starting there),
# which it is on a booted machine and may not be in a chroot or a container;
# there the mounts are made as the tree's set-up makes them, and undone at
# the end of the run. ZQ_SID_ROOT_MOUNTED=0 or 1 says what the test found.
root_mounted() {
  case ${ZQ_SID_ROOT_MOUNTED:-} in 0) return 1 ;; 1) return 0 ;; esac
  mountpoint -q /
}
if root_mounted; then
  unshare --mount --propagation private /bin/bash -c '
    mount -t proc proc "$1/proc" && mount --bind /dev "$1/dev" &&
      exec chroot "$1" /bin/bash "$2/run.sh" "${@:2}"' _ "$root" "$work" "${versions[@]}" </dev/null
else
  echo "/ is not a mount point (a chroot?): no mount namespace of its own; mounting proc and /dev into $root for this run"
  # Only what this run mounted is unmounted.
  mounted=()
  undo() {
    local m
    for m in "${mounted[@]}"; do umount "$m" || echo "could not unmount $m"; done
    rm -rf "$root$work"
  }
  trap undo EXIT
  trap 'exit 130' INT TERM HUP
  mountpoint -q "$root/proc" || { mount -t proc proc "$root/proc" && mounted+=("$root/proc"); } ||
    { echo "cannot mount proc into $root/proc"; exit 1; }
  mountpoint -q "$root/dev" || { mount --bind /dev "$root/dev" && mounted+=("$root/dev"); } ||
    { echo "cannot bind /dev into $root/dev"; exit 1; }
  chroot "$root" /bin/bash "$work/run.sh" "$work" "${versions[@]}" </dev/null
fi
