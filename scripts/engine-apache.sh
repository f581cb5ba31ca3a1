#!/usr/bin/env bash
# Builds the thread-safe PHP 8.2 engine as an Apache module (libphp.so, plus
# the CLI, phpize and php-config of the same build, so that the module can be
# built against exactly the engine Apache loads). configure builds one server
# SAPI at a time, so this is a build tree and prefix of its own beside the
# embed engines of engines.sh, in the same cache. Idempotent: a finished build
# is recorded by a stamp file and never redone.
#
#   scripts/engine-apache.sh        prints the engine prefix
#
# Nothing is installed into the system's Apache: PHP's install step would run
# apxs to copy the module into Apache's module directory and enable it in its
# configuration; that step is switched off and libphp.so is copied into the
# prefix instead. Needs root on a fresh machine (apt-get).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=engines.sh
source "$here/engines.sh"

APXS=/usr/bin/apxs2
APACHE_CONF=(--with-apxs2="$APXS")
NAME=apache

build_apache_engine() {
  mkdir -p "$CACHE"
  apt_install apache2 apache2-dev
  local key tb ver
  key=$(printf '%s\n' "${CONF_COMMON[@]}" "${APACHE_CONF[@]}" | sha1sum | cut -c1-10)
  tb=$(fetch_source)
  ver=$(basename "$tb" | sed -E 's/php8\.2_(.*)\.orig\.tar\.xz/\1/')
  local prefix=$CACHE/php-$ver-$NAME-$key
  if [ -f "$prefix/.done" ] && [ -f "$prefix/lib/libphp.so" ]; then
    ln -sfn "$prefix" "$CACHE/$NAME"
    printf '%s\n' "$prefix"
    return 0
  fi
  apt_install build-essential autoconf bison re2c pkg-config zlib1g-dev libssl-dev xz-utils
  local work=$CACHE/build-$NAME-$key
  rm -rf "$work" "$prefix" && mkdir -p "$work"
  log "building PHP $ver ($NAME) into $prefix with $JOBS jobs"
  local t0=$SECONDS
  tar -C "$work" --strip-components=1 -xf "$tb"
  # INSTALL_IT is the apxs call of the SAPI's install step (copy into
  # Apache's module directory, add a LoadModule line): replaced by a no-op.
  ( cd "$work" && ./configure --prefix="$prefix" "${CONF_COMMON[@]}" "${APACHE_CONF[@]}" >"$work/configure.log" 2>&1 \
      && make -j"$JOBS" >"$work/make.log" 2>&1 \
      && make install INSTALL_IT=true >"$work/install.log" 2>&1 ) \
    || { log "build failed; see $work/*.log"; exit 1; }
  install -m 0755 "$work/libs/libphp.so" "$prefix/lib/libphp.so"
  mkdir -p "$prefix/lib/php/build"
  cp "$work/run-tests.php" "$prefix/lib/php/build/run-tests.php"
  touch "$prefix/.done"
  ln -sfn "$prefix" "$CACHE/$NAME"
  log "built $NAME in $((SECONDS - t0)) s"
  rm -rf "$work"
  printf '%s\n' "$prefix"
}

build_apache_engine
