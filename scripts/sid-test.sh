#!/usr/bin/env bash
# Builds the module inside the Debian sid tree against PHP 8.5 (NTS) the way a
# user would (phpize, configure, make, make test), with opcache off and on.
# Mounts proc and /dev for the run and always unmounts them.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
CACHE=${ZQVAULT_ENGINE_CACHE:-/var/cache/zqvault-engines}
root=$CACHE/sid
bash "$here/scripts/engines.sh" sid
trap 'bash "$here/scripts/engines.sh" umount' EXIT
bash "$here/scripts/engines.sh" mount
mkdir -p "$root/tmp/zqvault"
rsync -a --delete --exclude .git --exclude /build --exclude /_build "$here/" "$root/tmp/zqvault/"
chroot "$root" /bin/bash -c '
  set -e
  cd /tmp/zqvault
  phpize >/dev/null
  ./configure --enable-zqvault --enable-zqvault-werror >/dev/null
  make -j"$(nproc)" >make.out 2>&1 || { grep -E "error|warning" make.out | head -40; exit 1; }
  for opc in 0 1; do
    echo "== PHP $(php -r "echo PHP_VERSION;") NTS, opcache.enable_cli=$opc"
    make test NO_INTERACTION=1 TESTS=tests/phpt TEST_PHP_ARGS="-d opcache.enable_cli=$opc -d opcache.jit=off" 2>&1 \
      | grep -E "^(FAIL|SKIP)|^Tests (passed|failed|skipped)" || true
    ! grep -l . tests/phpt/*.diff 2>/dev/null
  done
'
