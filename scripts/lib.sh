# shellcheck shell=bash
# Shared by the scripts of scripts/ and tests/*/: the defaults every one of
# them uses and the steps more than one of them takes (the load tests' own
# steps are in tests/apache/lib.sh). Source it:
#   . "$(cd "$(dirname "$0")/.." && pwd)/scripts/lib.sh"     (from scripts/)
# It sets no shell options: each script keeps its own (-e or not), and every
# function here reports through its exit status.
#
# Knobs (TESTING.md has the whole table):
#   ZQVAULT_ENGINE_CACHE  where the PHP engines are built and kept
#   ZQ_BUILD_DIR          where the module and the core are built
#   JOBS                  parallel jobs of every build and run

ZQ_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
CACHE=${ZQVAULT_ENGINE_CACHE:-/var/cache/zqvault-engines}
BUILD=${ZQ_BUILD_DIR:-$ZQ_ROOT/_build}
JOBS=${JOBS:-$(nproc)}
# Code that includes the engine's headers (the module, the hosts): the
# engine's macros leave parameters unused and initialise records in part.
ZQ_ENGINE_WARNINGS=(-Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)

# A script whose messages go by another name than its file's sets zq_log_name.
zq_log() { printf '%s: %s\n' "${zq_log_name:-$(basename "$0" .sh)}" "$*" >&2; }

need_root() {
  if [ "$(id -u)" != 0 ]; then zq_log "run as root to install packages"; exit 1; fi
}

# --- packages -----------------------------------------------------------------

# zq_packages GROUP...: the packages of those groups of scripts/packages. A
# line may name several groups before its colon: what all of them need.
zq_packages() {
  local g found
  for g in "$@"; do
    found=$(awk -v g="$g" '/^[^#]/ && index($0, ":") {
        n = split(substr($0, 1, index($0, ":") - 1), names, " ")
        for (i = 1; i <= n; i++) if (names[i] == g) { print substr($0, index($0, ":") + 1); hit = 1 }
      } END { exit !hit }' "$ZQ_ROOT/scripts/packages") || { zq_log "no package group '$g' in scripts/packages"; return 1; }
    printf '%s\n' $found
  done
}

# apt_install PACKAGE...: installs what is missing of them.
apt_install() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  need_root
  zq_log "installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -o DPkg::Lock::Timeout=900 -y --no-install-recommends "${missing[@]}" >&2 \
    || { apt-get -o DPkg::Lock::Timeout=900 update >&2 && DEBIAN_FRONTEND=noninteractive apt-get install -o DPkg::Lock::Timeout=900 -y --no-install-recommends "${missing[@]}" >&2; }
}

# zq_install GROUP...: installs what is missing of those groups.
zq_install() {
  local pkgs
  pkgs=$(zq_packages "$@") || return 1
  # shellcheck disable=SC2086
  apt_install $pkgs
}

# --- PHP engines from source ------------------------------------------------------

PHP_DEB_FALLBACK=8.2.32-1~deb12u1
CONF_COMMON=(--disable-all --enable-zts --enable-zend-max-execution-timers
  --enable-cli --disable-cgi --disable-phpdbg
  --enable-opcache --with-zlib --with-openssl --enable-posix --enable-pcntl
  --enable-ctype --enable-tokenizer --enable-filter)

# What the thread-safe engines add to CONF_COMMON, for every series and for
# the embed and the Apache build alike (the Apache build then compiles from
# the embed build's ccache): phar and zip for the benchmarks' baselines
# (phar://, zip://), so that one engine serves the tests and the
# benchmarks; dom, xml, xmlwriter and mbstring for the real application
# (PHPUnit 9 requires them, libxml under them); bz2 so that phar's own
# tests cover bz2 phars.
ZTS_EXTS=(--enable-phar --with-zip --with-bz2 --with-libxml --enable-dom --enable-xml --enable-xmlwriter --enable-mbstring)
# The thread-safe engines are optimised as Debian builds them (-O2) but
# carry no debug information: that is a third of their compile time
# (measured on one core: 45 s with -g, 31 s without, for five of the largest
# files), and the debug engine is the one to step through. Their symbols
# stay, so a crash's backtrace still names its functions.
ZTS_CONF=(CFLAGS=-O2 "${ZTS_EXTS[@]}")

# zq_zts_name SERIES: the engine cache's name of the thread-safe engine of
# that series (zts for 8.2, zts84 for 8.4, ...).
zq_zts_name() { if [ "$1" = 8.2 ]; then echo zts; else echo "zts${1/./}"; fi; }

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

# A private apt configuration for Debian's sid and experimental sources,
# under $CACHE/apt-sid: its own source list, package lists and cache, the
# host's keyring. The host's own apt sources are never touched.
sid_apt() {
  local d=$CACHE/apt-sid
  mkdir -p "$d/lists/partial" "$d/cache/archives/partial"
  cat >"$d/sources.list" <<SRC
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian sid main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian experimental main
SRC
  apt-get -o Dir::Etc::SourceList="$d/sources.list" -o Dir::Etc::SourceParts=- \
    -o Dir::State::Lists="$d/lists" -o Dir::Cache="$d/cache" -o Acquire::Check-Valid-Until=false "$@"
}

# fetch_source [SERIES]: the upstream orig tarball of Debian's phpSERIES
# (default 8.2) in $CACHE/src, fetched once; prints its path. 8.2 comes from
# bookworm (a deb-src twin of the host's entries), any other series from sid
# or experimental through sid_apt. Only the orig tarball is fetched, checked
# against the hash the signed source index gives; Debian's packaging is not
# needed. Fails, saying why, when the archive lists the source but does not
# serve it.
fetch_source() {
  local series=${1:-8.2} dir=$CACHE/src
  mkdir -p "$dir"
  local tb
  tb=$(ls "$dir"/php"$series"_*.orig.tar.xz 2>/dev/null | head -n1 || true)
  if [ -n "$tb" ]; then printf '%s\n' "$tb"; return 0; fi
  if [ "$series" = 8.2 ]; then
    ensure_deb_src
    zq_install source
    ( cd "$dir" && { apt-get source --download-only php8.2 >&2 \
        || apt-get source --download-only "php8.2=$PHP_DEB_FALLBACK" >&2; } )
    tb=$(ls "$dir"/php8.2_*.orig.tar.xz | head -n1)
    printf '%s\n' "$tb"
    return 0
  fi
  sid_apt -qq update >&2 || { zq_log "could not read sid's source index"; return 1; }
  # 'URI' NAME SIZE SHA256:HASH, one line a file of the source package.
  local line uri name hash err
  line=$(cd "$dir" && sid_apt -qq --print-uris source "php$series" 2>/dev/null | grep -E "^'[^']*/php${series}_[^']*\.orig\.tar\.xz' " | tail -n1)
  [ -n "$line" ] || { zq_log "Debian lists no source of PHP $series in sid or experimental"; return 1; }
  read -r uri name _ hash <<<"$line"
  uri=${uri//\'/}
  rm -f "$dir/$name.part"
  if ! err=$(/usr/lib/apt/apt-helper download-file "$uri" "$dir/$name.part" "$hash" 2>&1); then
    zq_log "$name is listed in Debian's source index but not served ($(printf '%s\n' "$err" | grep -oE '[0-9]{3} +[A-Za-z ]+' | head -n1 | tr -s ' ' | sed 's/ $//'))"
    rm -f "$dir/$name.part"
    return 1
  fi
  mv "$dir/$name.part" "$dir/$name"
  printf '%s\n' "$dir/$name"
}

# The version of an orig tarball, from its name (php8.4_8.4.27.orig.tar.xz).
tarball_version() { basename "$1" | sed -E 's/^php[0-9]+\.[0-9]+_(.*)\.orig\.tar\.xz$/\1/'; }

# zq_ccache_counts [EARLIER]: "HITS CALLS" of the engines' ccache; with
# the figures of an earlier call, "HITS of CALLS" since then.
zq_ccache_counts() {
  CCACHE_DIR=$CACHE/ccache ccache --print-stats 2>/dev/null | awk -v e="${1:-}" '
    $1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { h += $2 }
    $1 == "cache_miss" { m += $2 }
    END { split(e, p, " "); if (e == "") print h + 0, h + m; else printf "%d of %d", h - p[1], h + m - p[2] }'
}

# build_php NAME [--series S] [--group G]... [--apache] CONFIGURE-ARGS...:
# builds PHP S (default 8.2, Debian's source of that series) with CONF_COMMON
# and the arguments into $CACHE/php-VERSION-NAME-KEY (KEY from the configure
# arguments) and points $CACHE/NAME at it. --group names package groups the
# build needs beyond `build`. --apache builds the Apache module: libphp.so is
# copied into the prefix, and PHP's install step, which would run apxs to
# copy it into the system's Apache and enable it there, is switched off.
# Idempotent: a finished build is recorded by a stamp file and never redone.
#
# Every build compiles through ccache (its cache in $CACHE/ccache, paths
# taken relative to the build tree): configure makes only one server SAPI a
# build, so the Apache engine of a series is the embed engine's twin with
# other SAPI files, and compiling it again would cost a whole engine build.
build_php() {
  local name=$1; shift
  local groups=(build) apache=0 series=8.2
  while :; do
    case ${1:-} in
      --group) groups+=("$2"); shift 2 ;;
      --series) series=$2; shift 2 ;;
      --apache) apache=1; shift ;;
      *) break ;;
    esac
  done
  local key tb ver
  key=$(printf '%s\n' "${CONF_COMMON[@]}" "$@" | sha1sum | cut -c1-10)
  tb=$(fetch_source "$series") || return 1
  ver=$(tarball_version "$tb")
  local prefix=$CACHE/php-$ver-$name-$key
  if [ -f "$prefix/.done" ] && { [ $apache = 0 ] || [ -f "$prefix/lib/libphp.so" ]; }; then
    ln -sfn "$prefix" "$CACHE/$name"
    return 0
  fi
  zq_install "${groups[@]}" || return 1
  local work=$CACHE/build-$name-$key
  rm -rf "$work" "$prefix" && mkdir -p "$work"
  zq_log "building PHP $ver ($name) into $prefix with $JOBS jobs"
  local t0=$SECONDS install=(make install) c0
  c0=$(zq_ccache_counts)
  # INSTALL_IT is the apxs call of the Apache SAPI's install step.
  [ $apache = 1 ] && install+=(INSTALL_IT=true)
  tar -C "$work" --strip-components=1 -xf "$tb"
  ( export CCACHE_DIR=$CACHE/ccache CCACHE_BASEDIR=$work CCACHE_NOHASHDIR=true CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-6G}
    cd "$work" && CC="ccache gcc" CXX="ccache g++" ./configure --prefix="$prefix" "${CONF_COMMON[@]}" "$@" >"$work/configure.log" 2>&1 \
      && make -j"$JOBS" >"$work/make.log" 2>&1 && "${install[@]}" >"$work/install.log" 2>&1 ) \
    || { zq_log "build failed; see $work/*.log"; return 1; }
  [ $apache = 1 ] && install -m 0755 "$work/libs/libphp.so" "$prefix/lib/libphp.so"
  # run-tests.php is what `make test` of an extension runs, gen_stub.php
  # what regenerates the arginfo header; keep them with the engine.
  mkdir -p "$prefix/lib/php/build"
  cp "$work/run-tests.php" "$prefix/lib/php/build/run-tests.php"
  cp "$work/build/gen_stub.php" "$prefix/lib/php/build/gen_stub.php"
  touch "$prefix/.done"
  ln -sfn "$prefix" "$CACHE/$name"
  zq_log "built $name in $((SECONDS - t0)) s ($(zq_ccache_counts "$c0") compiles from ccache)"
  rm -rf "$work"
}

# --- the zqvault tool ------------------------------------------------------------

# zq_build_tool DIR: builds DIR/zqvault by Makefile.frag's own rules (the
# tool's one source list and compile line), without phpize or an engine.
# Incremental: a second call recompiles only what changed.
zq_build_tool() {
  local dir cflags libs
  dir=$(mkdir -p "$1" && cd "$1" && pwd) || return 1
  cflags=$(pkg-config --cflags zlib libcrypto) && libs=$(pkg-config --libs zlib libcrypto) || return 1
  make -s -C "$dir" -f "$ZQ_ROOT/Makefile.frag" -j"$JOBS" srcdir="$ZQ_ROOT" builddir="$dir" \
    ZQVAULT_DEPS_CFLAGS="$cflags" ZQVAULT_DEPS_LIBS="$libs" "$dir/zqvault"
}

# --- the .phpt suite ---------------------------------------------------------------

# zq_phpt DIR LOG [--php ARGS] [--opcache ARGS] [--allow REASON]... [--] [TEST...]
# Runs the .phpt suite (or the named tests, paths as in the source tree) with
# `make test`, as a user does, in DIR, a configured build tree of the module.
# The tests are first brought up to date from the source tree, so an edited
# test counts without another build. --php gives engine arguments for every
# test (say, a shared module to load); --opcache those that load and enable
# opcache, without which the opcache test may skip. Each REASON is
# one more skip reason (a substring) the run chose, such as running without
# the engine's allocator.
#
# One criterion everywhere: run-tests' own exit status, its list of results
# (every test PASSED or SKIPPED, and for the whole suite one result for each
# of its tests: a run that died on the way fails), and scripts/phpt-skips.sh's
# rule for the skips. The run's output goes to LOG, its results to
# LOG.results; prints the failures and run-tests' summary lines.
zq_phpt() {
  local dir=$1 log; log=$(realpath -m "$2"); shift 2
  local php="" opc="" allowed=() tests=()
  while [ $# -gt 0 ]; do
    case $1 in
      --php) php=$2; shift 2 ;;
      --opcache) opc=$2; shift 2 ;;
      --allow) allowed+=("$2"); shift 2 ;;
      --) shift; tests+=("$@"); break ;;
      *) tests+=("$1"); shift ;;
    esac
  done
  [ -n "$opc" ] || allowed+=("opcache not enabled")
  local whole=0
  [ ${#tests[@]} -gt 0 ] || { tests=(tests/phpt); whole=1; }
  local results=$log.results
  if [ "$(cd "$dir" && pwd -P)" != "$(cd "$ZQ_ROOT" && pwd -P)" ]; then
    rsync -a --delete "$ZQ_ROOT/tests/phpt/" "$dir/tests/phpt/" || return 1
  fi
  rm -f "$results" "$dir"/tests/phpt/*.diff
  ( cd "$dir" && NO_COLOR=1 make test NO_INTERACTION=1 TESTS="${tests[*]}" TEST_PHP_ARGS="${php:+$php }${opc:+$opc }-W $results" >"$log" 2>&1 )
  local rc=$?
  tr '\r' '\n' <"$log" | grep -aE "^(FAIL|LEAK|BORK|WARN)|^Tests (passed|failed|skipped)"
  if [ ! -s "$results" ]; then
    echo "the suite did not run (log: $log)"; tail -5 "$log"; rc=1
  elif grep -avE $'^(PASSED|SKIPPED)\t' "$results"; then
    rc=1
  elif [ $whole = 1 ] && [ "$(wc -l <"$results")" != "$(ls "$dir"/tests/phpt/*.phpt | wc -l)" ]; then
    echo "run-tests reported $(wc -l <"$results") results for $(ls "$dir"/tests/phpt/*.phpt | wc -l) tests (log: $log)"; rc=1
  fi
  bash "$ZQ_ROOT/scripts/phpt-skips.sh" "$log" "${allowed[@]}" || rc=1
  return $rc
}

# zq_opcache_args PREFIX: the arguments that load and enable the opcache of
# the engine under PREFIX for the CLI.
zq_opcache_args() {
  printf -- '-d zend_extension=%s/opcache.so -d opcache.enable_cli=1' "$("$1/bin/php-config" --extension-dir)"
}
