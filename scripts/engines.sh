#!/usr/bin/env bash
# Builds the PHP engines zqvault is developed and tested against, into a cache
# outside the work tree. Idempotent: a finished build is recorded by a stamp
# file and never redone.
#
#   scripts/engines.sh [zts|debug|zts84|zts85|asan|sid|trixie|sources|sources85|all]...   (default: zts debug)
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

# A Debian sid tree with the experimental PHP 8.5 packages (NTS), for the
# 8.5 build and test runs and the 8.5 ZTS compile check. Never touches the host's own apt sources.
SID_PACKAGES_VERSION=5
build_sid() {
  local root=$CACHE/sid
  if [ "$(cat "$root/.done" 2>/dev/null)" = "$SID_PACKAGES_VERSION" ]; then return 0; fi
  zq_install sid
  need_root
  local mirror
  mirror=$(zq_archive_uri) || return 1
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
  tree_install "$root" sid-tree || return 1
  echo "$SID_PACKAGES_VERSION" > "$root/.done"
}

# A Debian 13 tree with Debian 13's own PHP 8.4 (NTS, CLI and FPM), dh-php
# and what the packages of debian/ and the FPM load test need, for the
# phpize build, the .phpt suite and the packages on that release. From the
# host's archive, verified with the host's keyring; its sources are its own
# (with the security archive when the host uses one). Never touches the
# host's own apt sources.
TRIXIE_PACKAGES_VERSION=3
build_trixie() {
  local root=$CACHE/trixie
  if [ "$(cat "$root/.done" 2>/dev/null)" = "$TRIXIE_PACKAGES_VERSION" ]; then return 0; fi
  zq_install sid
  need_root
  local mirror sec
  mirror=$(zq_archive_uri) || return 1
  sec=$(zq_archive_uri --security)
  if [ ! -x "$root/usr/bin/apt-get" ]; then
    rm -rf "$root.tmp"
    debootstrap --variant=minbase --keyring=/usr/share/keyrings/debian-archive-keyring.gpg trixie "$root.tmp" "$mirror" >&2
    mv "$root.tmp" "$root"
  fi
  {
    echo "deb $mirror trixie main"
    echo "deb $mirror trixie-updates main"
    [ -z "$sec" ] || echo "deb $sec trixie-security main"
  } >"$root/etc/apt/sources.list"
  # Packages that ship a service (php8.4-fpm, apache2) must not start it in
  # the tree: the tests start their own servers.
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod 755 "$root/usr/sbin/policy-rc.d"
  tree_install "$root" trixie-tree || return 1
  echo "$TRIXIE_PACKAGES_VERSION" > "$root/.done"
}

# tree_install ROOT GROUP: the packages of that group of scripts/packages
# installed inside the tree by its own apt, with proc and /dev mounted for
# the time it takes.
tree_install() {
  local root=$1 rc=0
  tree_mount "$root"
  trap "tree_umount '$root'" EXIT
  chroot "$root" apt-get -o DPkg::Lock::Timeout=900 update >&2 &&
    # shellcheck disable=SC2046
    chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get install -o DPkg::Lock::Timeout=900 -y --no-install-recommends \
      $(zq_packages "$2") >&2 &&
    chroot "$root" apt-get clean || rc=1
  tree_umount "$root"
  trap - EXIT
  return $rc
}

tree_mount() {  # tree_mount ROOT
  mountpoint -q "$1/proc" || mount -t proc proc "$1/proc"
  mountpoint -q "$1/dev" || mount --bind /dev "$1/dev"
  cp /etc/resolv.conf "$1/etc/resolv.conf" 2>/dev/null || true
}
tree_umount() {  # tree_umount ROOT
  mountpoint -q "$1/dev" && umount "$1/dev" || true
  mountpoint -q "$1/proc" && umount "$1/proc" || true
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
      # No embed library: nothing runs the threads host on it, and it was
      # about 15 % of this build's CPU time.
      debug) build_php debug --enable-debug --enable-phar ;;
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
      trixie) build_trixie ;;
      all) main zts debug zts84 sid trixie ;;
      mount) tree_mount "$CACHE/sid" ;;
      umount) tree_umount "$CACHE/sid" ;;
      *) zq_log "unknown engine '$w'"; exit 2 ;;
    esac
  done
}
main "$@"
