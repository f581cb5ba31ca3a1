#!/usr/bin/env bash
# Builds the PHP engines zqvault is developed and tested against, into a cache
# outside the work tree. Idempotent: a finished build is recorded by a stamp
# file and never redone.
#
#   scripts/engines.sh [zts|debug|zts84|zts85|asan|sid|sources|sources85|all]...   (default: zts debug)
#
# zts is PHP 8.2 ZTS from Debian 12's source; zts84 and zts85 the same build
# from Debian's source of 8.4 (sid) and 8.5 (experimental).
#
# Prints nothing on a cache hit except the paths. Needs root on a fresh machine
# (apt-get, debootstrap).
set -euo pipefail

. "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/lib.sh"
# configure builds one server SAPI at a time: the embed library for the
# threads host, or the Apache module for the web server tests
# (engine-apache.sh).
EMBED=(--enable-embed=shared)

# A Debian sid tree with sid's PHP 8.4 and the experimental PHP 8.5 packages
# (both NTS), for the 8.4 and 8.5 builds and test runs. Never touches the host's own apt sources.
SID_PACKAGES_VERSION=5
build_sid() {
  local root=$CACHE/sid
  if [ "$(cat "$root/.done" 2>/dev/null)" = "$SID_PACKAGES_VERSION" ]; then return 0; fi
  zq_install sid
  need_root
  local mirror
  mirror=$(awk '/^URIs:/{print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
  mirror=${mirror:-http://deb.debian.org/debian}
  if [ ! -x "$root/usr/bin/apt-get" ]; then
    rm -rf "$root.tmp"
    debootstrap --variant=minbase sid "$root.tmp" "$mirror" >&2
    mv "$root.tmp" "$root"
  fi
  cat > "$root/etc/apt/sources.list" <<SRC
deb $mirror sid main
deb $mirror experimental main
SRC
  echo 'Acquire::Check-Valid-Until "false";' > "$root/etc/apt/apt.conf.d/99snapshot"
  cat > "$root/etc/apt/preferences.d/php85" <<PIN
Package: php8.5*
Pin: release a=experimental
Pin-Priority: 500
PIN
  sid_mount
  trap sid_umount EXIT
  chroot "$root" apt-get -o DPkg::Lock::Timeout=900 update >&2
  # shellcheck disable=SC2046
  chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get install -o DPkg::Lock::Timeout=900 -y --no-install-recommends \
    $(zq_packages sid-tree) >&2
  sid_umount
  trap - EXIT
  echo "$SID_PACKAGES_VERSION" > "$root/.done"
}

sid_mount() {
  local root=$CACHE/sid
  mountpoint -q "$root/proc" || mount -t proc proc "$root/proc"
  mountpoint -q "$root/dev" || mount --bind /dev "$root/dev"
  cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
}
sid_umount() {
  local root=$CACHE/sid
  mountpoint -q "$root/dev" && umount "$root/dev" || true
  mountpoint -q "$root/proc" && umount "$root/proc" || true
}

main() {
  mkdir -p "$CACHE"
  local what=("$@")
  [ ${#what[@]} -eq 0 ] && what=(zts debug)
  for w in "${what[@]}"; do
    case $w in
      # One engine serves the tests and the benchmarks (lib.sh's ZTS_CONF).
      zts|bench) build_php zts --group engine-zts "${EMBED[@]}" "${ZTS_CONF[@]}"
             ln -sfn "$(readlink -f "$CACHE/zts")" "$CACHE/bench" ;;
      # The same engine from Debian's source of a later series (sid,
      # experimental), for the same runs.
      zts84|zts85) build_php "$w" --series "${w:3:1}.${w:4}" --group engine-zts "${EMBED[@]}" "${ZTS_CONF[@]}" ;;
      debug) build_php debug "${EMBED[@]}" --enable-debug --enable-phar ;;
      # AddressSanitizer throughout: the engine loads extensions with
      # RTLD_DEEPBIND otherwise, which the sanitizer runtime cannot work with.
      asan) build_php asan "${EMBED[@]}" --enable-debug-assertions \
              "CFLAGS=-g -O1 -fsanitize=address -fno-omit-frame-pointer" "LDFLAGS=-fsanitize=address" ;;
      # Only the sources (apt, one run at a time), so that the builds can
      # then run side by side; sources85 fails, saying why, while Debian
      # does not serve 8.5's.
      sources) fetch_source 8.2 >/dev/null && fetch_source 8.4 >/dev/null ;;
      sources85) fetch_source 8.5 >/dev/null ;;
      sid) build_sid ;;
      all) main zts debug zts84 sid ;;
      mount) sid_mount ;;
      umount) sid_umount ;;
      *) zq_log "unknown engine '$w'"; exit 2 ;;
    esac
  done
}
main "$@"
