#!/usr/bin/env bash
# Builds the PHP engines zqvault is developed and tested against, into a cache
# outside the work tree. Idempotent: a finished build is recorded by a stamp
# file and never redone.
#
#   scripts/engines.sh [zts|debug|sid|all]...   (default: zts debug)
#
# Prints nothing on a cache hit except the paths. Needs root on a fresh machine
# (apt-get, debootstrap).
set -euo pipefail

CACHE=${ZQVAULT_ENGINE_CACHE:-/var/cache/zqvault-engines}
PHP_DEB_FALLBACK=8.2.32-1~deb12u1
JOBS=${JOBS:-$(nproc)}
CONF_COMMON=(--disable-all --enable-zts --enable-zend-max-execution-timers
  --enable-cli --disable-cgi --disable-phpdbg
  --enable-opcache --with-zlib --with-openssl --enable-posix --enable-pcntl
  --enable-ctype --enable-tokenizer --enable-filter)
# configure builds one server SAPI at a time: the embed library for the
# threads host, or the Apache module for the web server tests.
EMBED=(--enable-embed=shared)

log() { printf 'engines: %s\n' "$*" >&2; }

need_root() {
  if [ "$(id -u)" != 0 ]; then log "run as root to install packages"; exit 1; fi
}

apt_install() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  need_root
  log "installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -o DPkg::Lock::Timeout=900 -y --no-install-recommends "${missing[@]}" >&2 \
    || { apt-get -o DPkg::Lock::Timeout=900 update >&2 && DEBIAN_FRONTEND=noninteractive apt-get install -o DPkg::Lock::Timeout=900 -y --no-install-recommends "${missing[@]}" >&2; }
}

# A deb-src twin of the host's bookworm entries, in its own file.
ensure_deb_src() {
  local f=/etc/apt/sources.list.d/zqvault-deb-src.sources
  [ -f "$f" ] && return 0
  need_root
  cat > "$f" <<SRC
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  apt-get -o DPkg::Lock::Timeout=900 update >&2
}

# Fetches the upstream orig tarball of Debian's php8.2 into $CACHE/src.
fetch_source() {
  local dir=$CACHE/src
  mkdir -p "$dir"
  local tb
  tb=$(ls "$dir"/php8.2_*.orig.tar.xz 2>/dev/null | head -n1 || true)
  if [ -z "$tb" ]; then
    ensure_deb_src
    apt_install dpkg-dev
    ( cd "$dir" && { apt-get source --download-only php8.2 >&2 \
        || apt-get source --download-only "php8.2=$PHP_DEB_FALLBACK" >&2; } )
    tb=$(ls "$dir"/php8.2_*.orig.tar.xz | head -n1)
  fi
  printf '%s\n' "$tb"
}

# build NAME EXTRA-CONFIGURE-ARGS...
build_php() {
  local name=$1; shift
  local extra_pkgs=()
  while [ "${1:-}" = --pkg ]; do extra_pkgs+=("$2"); shift 2; done
  local key
  key=$(printf '%s\n' "${CONF_COMMON[@]}" "$@" | sha1sum | cut -c1-10)
  local tb ver
  tb=$(fetch_source)
  ver=$(basename "$tb" | sed -E 's/php8\.2_(.*)\.orig\.tar\.xz/\1/')
  local prefix=$CACHE/php-$ver-$name-$key
  if [ -f "$prefix/.done" ]; then
    ln -sfn "$prefix" "$CACHE/$name"
    return 0
  fi
  apt_install build-essential autoconf bison re2c pkg-config zlib1g-dev libssl-dev xz-utils "${extra_pkgs[@]}"
  local work=$CACHE/build-$name-$key
  rm -rf "$work" && mkdir -p "$work"
  log "building PHP $ver ($name) into $prefix with $JOBS jobs"
  local t0=$SECONDS
  tar -C "$work" --strip-components=1 -xf "$tb"
  ( cd "$work" && ./configure --prefix="$prefix" "${CONF_COMMON[@]}" "$@" >"$work/configure.log" 2>&1 \
      && make -j"$JOBS" >"$work/make.log" 2>&1 && make install >"$work/install.log" 2>&1 ) \
    || { log "build failed; see $work/*.log"; exit 1; }
  # run-tests.php is what `make test` of an extension runs; keep it with the engine.
  mkdir -p "$prefix/lib/php/build"
  cp "$work/run-tests.php" "$prefix/lib/php/build/run-tests.php"
  cp "$work/build/gen_stub.php" "$prefix/lib/php/build/gen_stub.php"
  # opcache's tests and the module's expect a php.ini-less engine.
  touch "$prefix/.done"
  ln -sfn "$prefix" "$CACHE/$name"
  log "built $name in $((SECONDS - t0)) s"
  rm -rf "$work"
}

# A Debian sid tree with sid's PHP 8.4 and the experimental PHP 8.5 packages
# (both NTS), for the 8.4 and 8.5 builds and test runs. Never touches the host's own apt sources.
SID_PACKAGES_VERSION=4
build_sid() {
  local root=$CACHE/sid
  if [ "$(cat "$root/.done" 2>/dev/null)" = "$SID_PACKAGES_VERSION" ]; then return 0; fi
  apt_install debootstrap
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
  chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get install -o DPkg::Lock::Timeout=900 -y --no-install-recommends \
    php8.5-cli php8.5-dev php8.4-cli php8.4-dev libcli11-dev valgrind \
    build-essential pkg-config zlib1g-dev libssl-dev rsync >&2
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
      # phar and zip are there for the benchmarks' baselines (phar://, zip://);
      # one engine serves the tests and the benchmarks.
      # dom, xml, xmlwriter, simplexml and mbstring are what a real application
      # (PHPUnit and its libraries) needs; bz2 lets phar's own tests cover bz2 phars.
      zts|bench) build_php zts --pkg libzip-dev --pkg libxml2-dev --pkg libonig-dev --pkg libbz2-dev \
               "${EMBED[@]}" --enable-phar --with-zip --with-bz2 --with-libxml --enable-dom \
               --enable-xml --enable-xmlwriter --enable-xmlreader --enable-simplexml --enable-mbstring
             ln -sfn "$(readlink -f "$CACHE/zts")" "$CACHE/bench" ;;
      debug) build_php debug "${EMBED[@]}" --enable-debug --enable-phar ;;
      # AddressSanitizer throughout: the engine loads extensions with
      # RTLD_DEEPBIND otherwise, which the sanitizer runtime cannot work with.
      asan) build_php asan "${EMBED[@]}" --enable-debug-assertions \
              "CFLAGS=-g -O1 -fsanitize=address -fno-omit-frame-pointer" "LDFLAGS=-fsanitize=address" ;;
      sid) build_sid ;;
      all) main zts debug sid ;;
      mount) sid_mount ;;
      umount) sid_umount ;;
      *) log "unknown engine '$w'"; exit 2 ;;
    esac
  done
}
# Sourced by other scripts for build_php; run directly for the engines.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then main "$@"; fi
