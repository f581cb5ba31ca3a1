# shellcheck shell=bash
# Shared by the scripts of scripts/ and tests/*/: the defaults every one of
# them uses and the steps more than one of them takes. Source it:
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

# zq_packages GROUP...: the packages of those groups of scripts/packages.
zq_packages() {
  local g line found
  for g in "$@"; do
    line=$(grep -E "^$g:" "$ZQ_ROOT/scripts/packages") || { zq_log "no package group '$g' in scripts/packages"; return 1; }
    found=${line#*:}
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

# --- the load tests (tests/apache/load.sh, tests/fpm/load.sh) ------------------------
# Both serve the app of tests/apache in three trees with its archives, and
# read and judge their runs alike, so each of these steps exists once. A
# failure is also logged (zq_log). The functions that fill a script's tables
# say which tables.

ZQ_LOAD_APP=$ZQ_ROOT/tests/apache

# A password made for one run; its characters need no quoting in a PHP
# string or a sed replacement.
zq_secret() { head -c 24 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=\n'; }

zq_free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# zq_load_trees TOOL WWW SOURCE-PASSWORD: the app as WWW/plain, WWW/scramble
# and WWW/aes.
zq_load_trees() {
  cp -r "$ZQ_LOAD_APP/app" "$2/plain" &&
    "$1" encrypt -q "$ZQ_LOAD_APP/app" -o "$2/scramble" &&
    ZQVAULT_PASSWORD=$3 "$1" encrypt -q --aes "$ZQ_LOAD_APP/app" -o "$2/aes"
}

# zq_load_encrypted WWW [LABEL]: fails unless the PHP files of WWW's
# scramble and AES trees are encrypted.
zq_load_encrypted() {
  local t f
  for t in scramble aes; do
    for f in page.php archive.php lib/digest.php lib/store.php; do
      head -c 9 "$1/$t/$f" | grep -q '^ZQ_ENC_V3' || { zq_log "${2:-}$t/$f is not encrypted"; return 1; }
    done
  done
}

# zq_load_archives TOOL STAGE DATA SOURCE-PASSWORD ARCHIVE-PASSWORD: DATA/assets.zqa
# holds the assets, with one AES-encrypted PHP file among them (staged in
# STAGE/assets); DATA/shared.zqa is empty.
zq_load_archives() {
  local tool=$1 stage=$2/assets data=$3
  rm -rf "$stage" && cp -r "$ZQ_LOAD_APP/assets" "$stage" && rm "$stage/lib/helper_aes.php" &&
    ZQVAULT_PASSWORD=$4 "$tool" encrypt -q --aes "$ZQ_LOAD_APP/assets/lib/helper_aes.php" -o "$stage/lib/helper_aes.php" &&
    ZQVAULT_PASSWORD=$5 "$tool" archive create "$data/assets.zqa" "$stage" >/dev/null &&
    ZQVAULT_PASSWORD=$5 "$tool" archive create "$data/shared.zqa" >/dev/null
}

# zq_load_config DIR TEMPLATE ARCHIVE-PASSWORD: the app's configuration for
# its data under DIR, its archives copied from TEMPLATE.
zq_load_config() {
  cat >"$1/zqload_config.php" <<PHP
<?php
return [
    'template' => '$2',
    'shared' => '$1/shared.zqa',
    'threads' => '$1/threads',
    'slots' => '$1/slots',
    'password' => '$3',
];
PHP
  chmod 600 "$1/zqload_config.php"
}

# zq_load_refs REFS REFDATA PLAIN SOURCE-PASSWORD PAGES PHP [ARGS...]: REFS/KIND-N.txt,
# what each page of the plain tree PLAIN renders for N below PAGES on the
# command-line engine PHP ARGS with data under REFDATA. A reference that
# fails or prints a message fails.
zq_load_refs() {
  local refs=$1 refdata=$2 plain=$3 pw=$4 pages=$5 kind n
  shift 5
  for kind in page archive shared; do
    for n in $(seq 0 $((pages - 1))); do
      ZQVAULT_PASSWORD=$pw "$@" -d include_path="$refdata" \
        -d error_reporting=-1 -d display_errors=stderr "$ZQ_LOAD_APP/ref.php" "$plain/$kind.php" "$n" \
        >"$refs/$kind-$n.txt" 2>"$refs.err" || { cat "$refs.err" >&2; zq_log "reference $kind-$n failed"; return 1; }
      [ ! -s "$refs.err" ] || { cat "$refs.err" >&2; zq_log "reference $kind-$n printed messages"; return 1; }
    done
  done
  rm -f "$refs.err"
}

# zq_stop_pid PID SIGNAL [WHAT]: signal, then wait up to 30 s, then kill; 0
# if it went away by itself.
zq_stop_pid() {
  local pid=$1 _
  kill "-$2" "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
    sleep 0.1
  done
  zq_log "${3:-process} $pid did not stop within 30 s; killing it"
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  return 1
}

zq_ab_field() {  # FILE LABEL: the number after "LABEL:" (0 if absent)
  awk -v l="$2:" 'index($0, l) == 1 { print $(split(l, _, " ") + 1); f = 1 } END { if (!f) print 0 }' "$1"
}

# zq_load_sum_ab ROUNDS PER PREFIX...: the figures of the timed ab runs, each
# asked for PER requests, in PREFIX{page,archive}-TREE-ROUND.txt for every
# PREFIX, into the script's tables (associative arrays) under KIND-TREE:
# reqs, the requests done; ab_err, those failed, not 2xx, not written or not
# done; rate_sum, the requests per second; and their sums ab_total and
# ab_errors.
zq_load_sum_ab() {
  local rounds=$1 per=$2 kind v k pre r f done_n
  shift 2
  ab_total=0 ab_errors=0
  for kind in page archive; do
    for v in plain scramble aes; do
      k=$kind-$v
      reqs[$k]=0 ab_err[$k]=0 rate_sum[$k]=0
      for pre in "$@"; do
        for r in $(seq 1 "$rounds"); do
          f=$pre$k-$r.txt
          done_n=$(zq_ab_field "$f" "Complete requests")
          reqs[$k]=$(( reqs[$k] + done_n ))
          ab_err[$k]=$(( ab_err[$k] + $(zq_ab_field "$f" "Failed requests") + $(zq_ab_field "$f" "Non-2xx responses") \
            + $(zq_ab_field "$f" "Write errors") + per - done_n ))
          rate_sum[$k]=$(awk -v a="${rate_sum[$k]}" -v b="$(zq_ab_field "$f" "Requests per second")" 'BEGIN { print a + b }')
        done
      done
      ab_total=$(( ab_total + reqs[$k] ))
      ab_errors=$(( ab_errors + ab_err[$k] ))
    done
  done
}

# zq_load_rate KEY RUNS: the mean requests per second of KEY's RUNS ab runs.
zq_load_rate() { awk -v s="${rate_sum[$1]}" -v r="$2" 'BEGIN { printf "%.0f", s / r }'; }

# zq_load_rate_table RUNS: the table's rows of the timed runs, each page of
# each tree, from reqs, ab_err and rate_sum.
zq_load_rate_table() {
  local kind v k plain_rate
  printf '  %-10s %-9s %9s %9s %9s %7s\n' page tree requests errors "req/s" "/plain"
  for kind in page archive; do
    plain_rate=$(zq_load_rate "$kind-plain" "$1")
    for v in plain scramble aes; do
      k=$kind-$v
      printf '  %-10s %-9s %9d %9d %9s %7s\n' "$( [ $kind = page ] && echo include || echo archive)" "$v" \
        "${reqs[$k]}" "${ab_err[$k]}" "$(zq_load_rate "$k" "$1")" \
        "$(awk -v a="$(zq_load_rate "$k" "$1")" -v b="$plain_rate" 'BEGIN { printf "%.2f", a / b }')"
    done
  done
}

zq_jget() {  # FILE KEY: KEY of the JSON object in FILE (0 if there is none)
  python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$1" "$2" 2>/dev/null || echo 0
}

# zq_load_read_back TOOL ARCHIVE-PASSWORD DATA EXTRACT [LABEL]: the archives
# under DATA, read back with the tool into EXTRACT. Every entry of every
# archive must authenticate (each one that does not adds one to the script's
# bad_archives); sets slots (thread archives), counter_sum and shared_sum
# (what their counters say the pages wrote), shared_expected and shared_bad
# (the last writes of each slot's names the shared archive should hold, and
# those it does not) and shared_entries (what it holds).
zq_load_read_back() {
  local tool=$1 pw=$2 data=$3 x=$4 label=${5:-} f slot c s j
  mkdir -p "$x/shared"
  { ZQVAULT_PASSWORD=$pw "$tool" archive extract -q -C "$x/shared" "$data/shared.zqa" &&
      ZQVAULT_PASSWORD=$pw "$tool" archive verify "$data/shared.zqa"; } >/dev/null 2>&1 \
    || { bad_archives=$((bad_archives + 1)); zq_log "${label}shared.zqa does not read back"; }
  slots=0 counter_sum=0 shared_sum=0 shared_expected=0 shared_bad=0
  for f in "$data"/threads/t*.zqa; do
    [ -e "$f" ] || continue
    slots=$((slots + 1))
    slot=$(basename "$f" .zqa); slot=${slot#t}
    mkdir -p "$x/$slot"
    ZQVAULT_PASSWORD=$pw "$tool" archive extract -q -C "$x/$slot" "$f" >/dev/null 2>&1 \
      || { bad_archives=$((bad_archives + 1)); zq_log "${label}$(basename "$f") does not read back"; continue; }
    [ "$(cat "$x/$slot/meta/slot")" = "$((10#$slot))" ] || { bad_archives=$((bad_archives + 1)); zq_log "${label}$(basename "$f") names another slot"; }
    c=$(head -n1 "$x/$slot/meta/counter" 2>/dev/null || echo 0)
    s=$(head -n1 "$x/$slot/meta/shared" 2>/dev/null || echo 0)
    counter_sum=$((counter_sum + c))
    shared_sum=$((shared_sum + s))
    for ((j = s > 8 ? s - 7 : 1; j <= s; j++)); do
      shared_expected=$((shared_expected + 1))
      [ "$(head -n1 "$x/shared/w/$slot-$((j % 8))" 2>/dev/null)" = "$(printf 'seq %07d' "$j")" ] || shared_bad=$((shared_bad + 1))
    done
  done
  # shellcheck disable=SC2034  # the caller's
  shared_entries=$(find "$x/shared/w" -type f 2>/dev/null | wc -l)
}

# zq_crit NAME-WIDTH VALUE-WIDTH NAME VALUE OK(0|1): one criterion's line of
# the table; fails if it is not met.
zq_crit() {
  local mark=ok
  [ "$5" = 1 ] || mark=FAILED
  printf '  %-*s %-*s %s\n' "$1" "$3" "$2" "$4" "$mark"
  [ "$mark" = ok ]
}
