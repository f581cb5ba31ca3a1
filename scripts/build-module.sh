#!/usr/bin/env bash
# Builds the module against one engine, the way users build it
# (phpize && ./configure && make), in a copy of the sources so that phpize's
# output never lands in the work tree.
#   scripts/build-module.sh PHP_PREFIX BUILD_DIR [configure args...]
set -euo pipefail
. "$(cd "$(dirname "$0")" && pwd)/lib.sh"
here=$ZQ_ROOT
prefix=$1; dir=$(mkdir -p "$2" && cd "$2" && pwd); shift 2
mkdir -p "$dir"
# Through the engines' ccache, with paths taken relative to the copy: the
# tool does not depend on the engine, so every build after the first gets
# its objects from the cache, and a second build of the module against the
# same engine (the reliability run's, the demo's) compiles nothing.
if command -v ccache >/dev/null && [ -z "${CC:-}${CXX:-}" ] && [ "${ZQ_NO_CCACHE:-0}" != 1 ]; then
  mkdir -p "$CACHE/ccache"
  export CC="ccache gcc" CXX="ccache g++" CCACHE_DIR=$CACHE/ccache CCACHE_BASEDIR=$dir/src CCACHE_NOHASHDIR=true \
    CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-6G}
fi
build() (
  # What phpize, configure and make leave in the copy is excluded, which also
  # keeps --delete from removing it, so that a second build only recompiles.
  rsync -a --delete --exclude .git --exclude /build --exclude /_build \
    --exclude '/Makefile' --exclude '/Makefile.fragments' --exclude '/Makefile.global' --exclude '/Makefile.objects' --exclude '/configure' --exclude '/configure.ac' \
    --exclude '/config.h' --exclude '/config.h.in' --exclude '/config.log' --exclude '/config.nice' \
    --exclude '/config.status' --exclude '/config.guess' --exclude '/config.sub' --exclude '/acinclude.m4' \
    --exclude '/aclocal.m4' --exclude '/autom4te.cache' --exclude '/install-sh' --exclude '/ltmain.sh' \
    --exclude '/libtool' --exclude '/missing' --exclude '/mkinstalldirs' --exclude '/run-tests.php' \
    --exclude '/tmp-php.ini' --exclude '/include' --exclude '/modules' --exclude '/zqvault' \
    --exclude '/zqcli-obj' --exclude '*.lo' --exclude '*.o' --exclude '*.dep' --exclude '.libs' \
    --exclude '/make.out' --exclude '/configure.out' \
    "$here/" "$dir/src/"
  cd "$dir/src"
  if [ ! -f Makefile ] || [ config.m4 -nt Makefile ] || [ Makefile.frag -nt Makefile ] || [ "${ZQ_RECONFIGURE:-0}" = 1 ]; then
    "$prefix/bin/phpize" >/dev/null
    ./configure --with-php-config="$prefix/bin/php-config" --enable-zqvault "$@" >configure.out
  fi
  make -j"$JOBS" >make.out 2>&1 || { grep -E '(error|warning):' make.out | head -30; tail -5 make.out; return 1; }
)
# An earlier build's dependency files can name sources that are gone; then
# once more from an empty directory.
if ! build "$@" >/dev/null 2>&1; then
  rm -rf "$dir/src"
  build "$@" || exit 1
fi
echo "$dir/src/modules/zqvault.so"
