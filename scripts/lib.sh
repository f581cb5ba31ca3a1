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
  zq_apt_get install -y --no-install-recommends "${missing[@]}" >&2 \
    || { apt-get -o DPkg::Lock::Timeout=900 update >&2 && zq_apt_get install -y --no-install-recommends "${missing[@]}" >&2; }
}

# --- services that packages ship -------------------------------------------------
#
# Apache, PHP-FPM and the like come with a service that Debian starts at
# install and enables for every boot. The tests start instances of their own;
# the machine's are left off: a developer's workstation must not be serving
# on port 80 after a test run. So every apt run of ours goes through
# zq_apt_get, which
#   - puts a /usr/sbin/policy-rc.d in place for the run (invoke-rc.d and
#     deb-systemd-invoke ask it) that denies every start, restart or reload
#     but those of services that were enabled or running before the run (a
#     stop is always allowed). A
#     policy-rc.d the machine has already is left as it is: it decides;
#   - disables the units the run newly installed (their postinst enables them
#     with deb-systemd-helper, which asks no policy) and stops any of them
#     that something started anyway;
#   - appends their names to $ZQ_SERVICES_LOG, when set, for
#     zq_services_verify.
# A service the machine had before is not touched. Our apt runs take turns
# (a lock of their own), so that one run never removes the policy another is
# running under.

ZQ_POLICY=/usr/sbin/policy-rc.d
ZQ_POLICY_MARK='# zqvault: services kept off during its apt run'

zq_booted() { [ -d /run/systemd/system ]; }

# The service units and init scripts installed now, one name a line (an init
# script as NAME.service, the unit systemd makes of it).
zq_unit_files() {
  { find /lib/systemd/system/ /usr/lib/systemd/system/ /etc/systemd/system/ -maxdepth 1 -type f \
      \( -name '*.service' -o -name '*.socket' -o -name '*.timer' -o -name '*.path' \) -printf '%f\n'
    find /etc/init.d/ -maxdepth 1 -type f -perm -u+x -printf '%f.service\n'
    true  # a directory the machine lacks holds nothing
  } 2>/dev/null | sort -u
}

# The services that are enabled for boot or running now (a .service's name
# with and without its suffix).
zq_units_on() {
  { find /etc/systemd/system/ -mindepth 2 -maxdepth 2 \( -path '*.wants/*' -o -path '*.requires/*' \) -printf '%f\n'
    find /etc/rc2.d/ /etc/rc3.d/ /etc/rc4.d/ /etc/rc5.d/ -name 'S*' -printf '%f\n' | sed -E 's/^S[0-9]*//; s/$/.service/'
    if zq_booted; then systemctl list-units --no-legend --plain --state=active | awk '{ print $1 }'; fi
    true
  } 2>/dev/null | sed -E 's/^(.*)\.service$/\1\n\1.service/' | sort -u
}

# zq_units_off UNIT...: disabled for boot, and stopped if running.
zq_units_off() {
  local u name
  for u in "$@"; do
    name=${u%.service}
    if command -v systemctl >/dev/null 2>&1; then
      # Without systemd running, systemctl edits the boot links offline.
      if zq_booted; then systemctl disable --now --quiet "$u"; else systemctl disable --quiet "$u"; fi
    else
      deb-systemd-helper disable "$u"
      [ ! -x "/etc/init.d/$name" ] || update-rc.d "$name" disable
    fi >&2 || zq_log "could not disable $u"
    # Without systemd, the init script is what runs the service.
    if ! zq_booted && [ "$u" = "$name.service" ] && [ -x "/etc/init.d/$name" ] && "/etc/init.d/$name" status >/dev/null 2>&1; then
      "/etc/init.d/$name" stop >&2 || zq_log "could not stop $name"
    fi
  done
}

# zq_apt_get ARGUMENT...: apt-get ARGUMENT... (install, purge) with the
# services kept off, as said above.
zq_apt_get() {
  need_root
  (
    mkdir -p /run/lock && exec 9>/run/lock/zqvault-apt.lock && flock -w 1800 9 || { zq_log "no turn at apt in 30 minutes"; exit 1; }
    before=$(zq_unit_files) own=0
    # A policy left by a run of ours that was killed is ours to replace.
    if [ ! -e "$ZQ_POLICY" ] || grep -qxF "$ZQ_POLICY_MARK" "$ZQ_POLICY" 2>/dev/null; then
      own=1
      { printf '#!/bin/sh\n%s\n' "$ZQ_POLICY_MARK"
        echo '# policy-rc.d [--quiet] SERVICE ACTION [RUNLEVEL]: 0 allows, 101 denies.'
        echo 'while [ $# -gt 0 ]; do case $1 in --*) shift ;; *) break ;; esac; done'
        echo 'case ${2:-} in stop|status|"(stop)"|"(status)") exit 0 ;; esac'
        echo "grep -qxF -- \"\$1\" <<'ON' && exit 0"
        zq_units_on
        printf 'ON\nexit 101\n'
      } >"$ZQ_POLICY.zqvault" && chmod 755 "$ZQ_POLICY.zqvault" && mv -f "$ZQ_POLICY.zqvault" "$ZQ_POLICY" || exit 1
    fi
    done_() {
      local new
      new=$(comm -13 <(printf '%s\n' "$before") <(zq_unit_files))
      if [ -n "$new" ]; then
        # shellcheck disable=SC2086
        zq_units_off $new
        [ -z "${ZQ_SERVICES_LOG:-}" ] || printf '%s\n' $new >>"$ZQ_SERVICES_LOG"
        zq_log "kept off and disabled: $(tr "\n" " " <<<"$new")"
      fi
      [ $own = 0 ] || rm -f "$ZQ_POLICY"
    }
    trap done_ EXIT
    trap 'exit 130' INT TERM HUP
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 "$@"
  )
}

# zq_services_begin FILE: from here on, the units our apt runs newly install
# are listed in FILE (ZQ_SERVICES_LOG, for the scripts this one runs), and
# every process this run starts carries its mark (ZQ_SERVICES_RUN, in the
# environment), for zq_services_verify at the end; the TCP listeners of now
# are noted.
zq_services_begin() {
  zq_install services || return 1
  export ZQ_SERVICES_LOG=$1 ZQ_SERVICES_RUN
  ZQ_SERVICES_RUN=$1:$$:$(date +%s%N)
  : >"$1" && ss -Hltn | awk '{ print $4 }' | sort -u >"$1.listening"
}

# zq_services_ours PID: whether the process or one of its ancestors carries
# this run's mark. (grep reads to the end: with -q, tr could die of SIGPIPE
# and fail the pipeline under pipefail.)
zq_services_ours() {
  local pid=$1 n=0
  while [ "${pid:-0}" -gt 1 ] && [ $n -lt 100 ]; do
    tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ" | grep -xF "ZQ_SERVICES_RUN=$ZQ_SERVICES_RUN" >/dev/null && return 0
    pid=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | awk '{ print $2 }')
    n=$((n + 1))
  done
  return 1
}

# zq_services_verify: fails, one line each, for a unit listed in
# $ZQ_SERVICES_LOG that is enabled or active, and for a TCP listener that was
# not there at zq_services_begin and belongs to a process of this run. (What
# systemd starts carries no mark: the units' own state says whether one of
# ours runs. Listeners of anything else on the machine are not this run's.)
zq_services_verify() {
  local log=${ZQ_SERVICES_LOG:?zq_services_begin first} bad=0 u name state line addr pid
  for u in $(sort -u "$log"); do
    name=${u%.service}
    state=$(systemctl is-enabled "$u" 2>/dev/null) || true
    if ! command -v systemctl >/dev/null 2>&1 && compgen -G "/etc/systemd/system/*.wants/$u" >/dev/null; then state=enabled; fi
    case $state in enabled|enabled-runtime)
      zq_log "$u, installed by this run, is enabled for boot ($state)"; bad=1 ;; esac
    if zq_booted; then
      systemctl is-active --quiet "$u" && { zq_log "$u, installed by this run, is active"; bad=1; }
    elif [ "$u" = "$name.service" ] && [ -x "/etc/init.d/$name" ] && "/etc/init.d/$name" status >/dev/null 2>&1; then
      zq_log "$name, installed by this run, is running (/etc/init.d/$name status)"; bad=1
    fi
  done
  while read -r line; do
    addr=$(awk '{ print $4 }' <<<"$line")
    grep -xF -- "$addr" "$log.listening" >/dev/null && continue
    # users:(("name",pid=N,fd=M),...)
    for pid in $(grep -oE 'pid=[0-9]+' <<<"$line" | cut -d= -f2); do
      if zq_services_ours "$pid"; then
        zq_log "still listening on $addr, started by this run: $(grep -oE 'users:.*' <<<"$line")"; bad=1
        break
      fi
    done
  done < <(ss -Hltnp)
  [ $bad = 0 ] && zq_log "no unit installed by this run is enabled or active, nothing it started listens"
  return $bad
}

# zq_install GROUP...: installs what is missing of those groups.
zq_install() {
  local pkgs
  pkgs=$(zq_packages "$@") || return 1
  # shellcheck disable=SC2086
  apt_install $pkgs
}

# zq_debian_php: Debian's PHP version of the release this runs on (the
# host's, or the tree's when run inside the Debian 13 tree): what its
# packages, PHP-FPM and paths are named after.
zq_debian_php() {
  local codename
  codename=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")
  case $codename in
    bookworm) echo 8.2 ;;
    trixie) echo 8.4 ;;
    *) zq_log "no Debian PHP known for release '${codename:-?}' (Debian 12 bookworm and 13 trixie are)"; return 1 ;;
  esac
}

# --- PHP engines from source ------------------------------------------------------

PHP_DEB_FALLBACK=8.2.32-1~deb12u1
# --with-pic: libtool compiles every file of the engine twice, a PIC object
# for the shared libraries (the embed library, opcache.so) and a
# position-dependent one for the CLI; with --with-pic both compiles are the
# same command, so ccache serves the second and an engine build compiles
# each file once. (Debian's compiler makes position-independent executables
# anyway.) --disable-opcache-jit: nothing here runs the JIT (it is off
# unless opcache.jit_buffer_size, or on 8.4 opcache.jit, is set, and no test
# sets it), and it was 7 % of an 8.2 build and 8 % of an 8.4 one (8.4's IR
# JIT).
CONF_COMMON=(--disable-all --enable-zts --enable-zend-max-execution-timers
  --enable-cli --disable-cgi --disable-phpdbg
  --enable-opcache --disable-opcache-jit --with-zlib --with-openssl --enable-posix --enable-pcntl
  --enable-ctype --enable-tokenizer --enable-filter --with-pic)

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

# zq_archive_uri [--security]: the URI of Debian's package archive (or of its
# security archive) as the host's own apt sources name it
# (/etc/apt/sources.list.d/*.sources and *.list, /etc/apt/sources.list), so
# that every tree and source list of the project fetches from where the host
# does: its mirror or its proxy. The main archive is the entry of a release's
# own suite (bookworm), the security archive that of a -security suite.
# Without --security, fails with one message when the host names none;
# with it, prints nothing (the host uses no security archive).
zq_archive_uri() {
  local want=main uri
  [ "${1:-}" = --security ] && want=security
  uri=$( for f in /etc/apt/sources.list.d/*.sources; do [ -f "$f" ] && cat "$f" && echo; done | awk -v want="$want" '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && enabled != "no" && uris != "")
          for (i = 1; i <= ns; i++) if (kind(s[i]) == want) { split(uris, u, " "); print u[1]; exit }
        types = uris = enabled = ""; ns = 0
      }
      function kind(suite) { return suite ~ /-security$/ ? "security" : suite ~ /^[a-z]+$/ ? "main" : "" }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      { key = tolower($1); $1 = ""; sub(/^ +/, "") }
      key == "types:" { types = $0 } key == "uris:" { uris = $0 } key == "enabled:" { enabled = tolower($0) }
      key == "suites:" { ns = split($0, s, " ") }
      END { flush() }'
    cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null | awk -v want="$want" '
      $1 != "deb" { next }
      { sub(/^deb +(\[[^]]*\] +)?/, ""); if (($2 ~ /-security$/ ? "security" : $2 ~ /^[a-z]+$/ ? "main" : "") == want) print $1 }' )
  uri=$(printf '%s\n' "$uri" | sed -n '1{s:/*$::;p}')
  if [ -z "$uri" ] && [ "$want" = main ]; then
    zq_log "the host's apt sources (/etc/apt/sources.list.d/*.sources, /etc/apt/sources.list) name no Debian archive (a deb entry of a release's own suite) to fetch from"
    return 1
  fi
  printf '%s\n' "$uri"
}

# A deb-src twin of the host's bookworm entries, in its own file, from the
# host's own archive and security archive.
ensure_deb_src() {
  local f=/etc/apt/sources.list.d/zqvault-deb-src.sources main sec
  [ -f "$f" ] && return 0
  need_root
  main=$(zq_archive_uri) || return 1
  sec=$(zq_archive_uri --security)
  {
    printf 'Types: deb-src\nURIs: %s\nSuites: bookworm bookworm-updates\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' "$main"
    [ -z "$sec" ] || printf '\nTypes: deb-src\nURIs: %s\nSuites: bookworm-security\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' "$sec"
  } >"$f"
  apt-get -o DPkg::Lock::Timeout=900 update >&2
}

# A private apt configuration for Debian's sid and experimental sources,
# under $CACHE/apt-sid: its own source list, package lists and cache, the
# host's keyring. The host's own apt sources are never touched.
sid_apt() {
  local d=$CACHE/apt-sid uri
  uri=$(zq_archive_uri) || return 1
  mkdir -p "$d/lists/partial" "$d/cache/archives/partial"
  cat >"$d/sources.list" <<SRC
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri sid main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri experimental main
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
  cflags=$(pkg-config --cflags zlib libcrypto libdeflate) && libs=$(pkg-config --libs zlib libcrypto libdeflate) || return 1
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
  # The hostile tests run half a minute on an idle core; beside the engine
  # builds of a two-core check they outgrow run-tests' 60 s and fail without
  # a fault. A test that hangs still fails, at 300 s.
  ( cd "$dir" && NO_COLOR=1 make test NO_INTERACTION=1 TESTS="${tests[*]}" TEST_PHP_ARGS="${php:+$php }${opc:+$opc }--set-timeout 300 -W $results" >"$log" 2>&1 )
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

# --- running inside a private tree (sid, Debian 13) ----------------------------

# zq_tree_run ROOT COMMAND...: COMMAND chrooted into ROOT, with proc and /dev
# (and its submounts, /dev/shm and /dev/pts, for the servers of the FPM test)
# mounted for this run only. The mounts live in a mount namespace of their
# own and go away with it, even when the run is killed. That needs / to be a
# mount point (unshare makes every mount private, starting there), which it
# is on a booted machine and may not be in a chroot or a container; there the
# mounts are made in the machine's namespace and only what this run mounted
# is unmounted when it ends. ZQ_SID_ROOT_MOUNTED=0 or 1 says what the test
# found.
zq_root_mounted() {
  case ${ZQ_SID_ROOT_MOUNTED:-} in 0) return 1 ;; 1) return 0 ;; esac
  mountpoint -q /
}
zq_tree_run() {
  local root=$1; shift
  if zq_root_mounted; then
    unshare --mount --propagation private /bin/bash -c '
      mount -t proc proc "$1/proc" && mount --rbind /dev "$1/dev" && exec chroot "$@"' _ "$root" "$@"
    return
  fi
  echo "/ is not a mount point (a chroot?): no mount namespace of its own; mounting proc and /dev into $root for this run"
  (
    mounted=()
    undo() {
      local m i
      for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
        m=${mounted[$i]}
        umount -R "$m" || echo "could not unmount $m"
      done
    }
    trap undo EXIT
    trap 'exit 130' INT TERM HUP
    mountpoint -q "$root/proc" || { mount -t proc proc "$root/proc" && mounted+=("$root/proc"); } ||
      { echo "cannot mount proc into $root/proc"; exit 1; }
    mountpoint -q "$root/dev" || { mount --rbind /dev "$root/dev" && mounted+=("$root/dev"); } ||
      { echo "cannot bind /dev into $root/dev"; exit 1; }
    chroot "$root" "$@"
  )
}
