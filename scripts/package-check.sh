#!/usr/bin/env bash
# The Debian packages, as a user gets them: builds php<version>-zqvault and
# zqvault with dpkg-buildpackage in a copy of the sources, installs both with
# apt-get, checks that the module is enabled for every SAPI of that PHP and
# serves under PHP-FPM (tests/fpm/load.sh --short --installed --opcache),
# then purges them and checks that nothing of them is left. The version is
# the release's PHP: 8.2 on Debian 12, 8.4 on Debian 13 (run inside the
# Debian 13 tree by scripts/debian13-test.sh), where debian/control is first
# written for that PHP by `debian/rules debian/control`, as the README says.
#
#   scripts/package-check.sh
#
# Needs root. ZQ_PKG_TESTS=1 runs the .phpt suite inside the package build as
# well (left out by default: the check runs it on the same engine already).
# The .deb files are kept in $ZQ_BUILD_DIR/packages.
set -euo pipefail
. "$(cd "$(dirname "$0")" && pwd)/lib.sh"
here=$ZQ_ROOT
OUT=$BUILD
PHPV=$(zq_debian_php) || exit 1
PKGS=(php$PHPV-zqvault zqvault)
log() { printf 'package: %s\n' "$*" >&2; }
die() { log "$*"; exit 1; }
need_root

# The Debian 13 tree has its packages already (scripts/packages, trixie-tree).
if [ "$PHPV" = 8.2 ]; then zq_install packaging; fi

# --- one version ------------------------------------------------------------------
version=$(sed -n 's/^#define ZQVAULT_VERSION "\(.*\)"$/\1/p' "$here/zqvault_version.h")
[ -n "$version" ] || die "no version in zqvault_version.h"
changelog=$(cd "$here" && dpkg-parsechangelog -S Version)
[ "$changelog" = "$version" ] || die "debian/changelog has $changelog, zqvault_version.h has $version"
# Code takes the version from that header only.
stray=$(cd "$here" && grep -rlF "\"$version\"" --include='*.cpp' --include='*.h' --include='*.m4' \
  codec files archive glue loader wrapper module cli php_zqvault.h config.m4 2>/dev/null || true)
[ -z "$stray" ] || die "the version is written out in $stray; use ZQVAULT_VERSION"
log "version $version (zqvault_version.h, debian/changelog)"

for p in "${PKGS[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'installed'; then
    die "$p is installed already; this check installs and purges it itself"
  fi
done

# What the packages may touch, before: to compare after the purge.
state() {
  { find /etc/php/$PHPV /var/lib/php/modules/$PHPV /usr/lib/php /usr/share/doc/php$PHPV-zqvault /usr/share/doc/zqvault \
    /usr/bin/zqvault -printf '%y %p %l\n' 2>/dev/null || true; } | sort
}
state >"$OUT/package-before.txt"

# --- build, out of the work tree ------------------------------------------------------
tmp=$(mktemp -d /tmp/zqvault-pkg.XXXXXX)
installed=0
cleanup() {
  if [ "$installed" = 1 ]; then
    zq_apt_get purge -y -q "${PKGS[@]}" >/dev/null 2>&1 || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
src=$tmp/zqvault-$version
rsync -a --exclude .git --exclude /_build --exclude /build "$here/" "$src/"
# debian/control as committed is Debian 12's; on another release the README's
# first step writes it for that release's PHP. On Debian 12 it must be what
# that step writes, or control.in and the committed file have drifted apart.
( cd "$src" && cp debian/control "$tmp/control.committed" && debian/rules debian/control >"$OUT/package-control.log" 2>&1 ) \
  || { cat "$OUT/package-control.log" >&2; die "debian/rules debian/control failed"; }
grep -qx "Package: php$PHPV-zqvault" "$src/debian/control" || die "debian/control names no php$PHPV-zqvault"
if [ "$PHPV" = 8.2 ]; then
  cmp -s "$tmp/control.committed" "$src/debian/control" || { diff "$tmp/control.committed" "$src/debian/control" >&2; die "debian/control is not what debian/rules debian/control writes from control.in"; }
fi
opts="nocheck parallel=$JOBS"
[ "${ZQ_PKG_TESTS:-0}" = 1 ] && opts="parallel=$JOBS"
log "dpkg-buildpackage -us -uc -b (DEB_BUILD_OPTIONS=$opts)"
( cd "$src" && DEB_BUILD_OPTIONS=$opts dpkg-buildpackage -us -uc -b ) >"$OUT/package-build.log" 2>&1 \
  || { tail -30 "$OUT/package-build.log" >&2; die "the package build failed (log: $OUT/package-build.log)"; }
mkdir -p "$OUT/packages"
rm -f "$OUT"/packages/*.deb
cp "$tmp"/*.deb "$OUT/packages/"
deb_mod=$(ls "$tmp"/php$PHPV-zqvault_"$version"_*.deb)
deb_cli=$(ls "$tmp"/zqvault_"$version"_*.deb)
api=$(php-config$PHPV --extension-dir)
for want in "$deb_mod:./etc/php/$PHPV/mods-available/zqvault.ini" "$deb_mod:.$api/zqvault.so" "$deb_cli:./usr/bin/zqvault"; do
  dpkg-deb -c "${want%%:*}" | awk '{ print $6 }' | grep -qxF "${want#*:}" || die "$(basename "${want%%:*}") lacks ${want#*:}"
done
# Debian's hardening flags reach the tool as well as the module.
mkdir -p "$tmp/x"
dpkg-deb -x "$deb_cli" "$tmp/x"
readelf -d "$tmp/x/usr/bin/zqvault" | grep -q 'BIND_NOW' || die "the tool is not linked with -z now"
readelf -lW "$tmp/x/usr/bin/zqvault" | grep -q 'GNU_RELRO' || die "the tool has no RELRO segment"
log "built $(basename "$deb_mod") and $(basename "$deb_cli")"

# --- install, use --------------------------------------------------------------------
installed=1
# Through zq_apt_get: the module's ini in FPM's conf.d makes php-fpm's
# trigger restart the service, which this leaves off.
zq_apt_get install -y -q --no-install-recommends \
  "$deb_mod" "$deb_cli" >"$OUT/package-install.log" 2>&1 || { tail -20 "$OUT/package-install.log" >&2; die "apt-get install failed"; }
fails=0
ck() {  # DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@" >/dev/null 2>&1; then log "ok: $what"; else log "FAILED: $what"; fails=$((fails + 1)); fi
}
ck "php -m lists zqvault" sh -c "php$PHPV -m | grep -qx zqvault"
ck "php-fpm -m lists zqvault" sh -c "php-fpm$PHPV -m | grep -qx zqvault"
ck "the module reports $version" sh -c "[ \"\$(php$PHPV -r 'echo zqvault_version();')\" = $version ]"
ck "the tool reports $version" sh -c "[ \"\$(zqvault --version)\" = $version ]"
ck "zqvault.ini in mods-available" test -f /etc/php/$PHPV/mods-available/zqvault.ini
sapis=$(phpquery -S -v $PHPV)
for s in $sapis; do
  ck "enabled for the $s SAPI" sh -c "[ \"\$(readlink -f /etc/php/$PHPV/$s/conf.d/20-zqvault.ini)\" = /etc/php/$PHPV/mods-available/zqvault.ini ]"
done
# A file encrypted by the packaged tool runs on the packaged module.
printf '<?php echo "packaged ", 6 * 7, "\\n";\n' >"$tmp/hello.php"
zqvault encrypt -q "$tmp/hello.php" -o "$tmp/hello.enc.php"
ck "the tool's output runs on the module" sh -c "head -c 9 '$tmp/hello.enc.php' | grep -q ZQ_ENC_V3 && [ \"\$(php$PHPV '$tmp/hello.enc.php')\" = 'packaged 42' ]"
fpm_rc=0
bash "$here/tests/fpm/load.sh" --short --installed --opcache >"$OUT/package-fpm.log" 2>&1 || fpm_rc=$?
grep -a '^summary:' "$OUT/package-fpm.log" >&2 || true
if [ $fpm_rc = 0 ]; then log "ok: FPM load test on the installed module"; else
  log "FAILED: FPM load test on the installed module (log: $OUT/package-fpm.log)"; fails=$((fails + 1)); fi

# --- purge, and nothing left -------------------------------------------------------------
files=$( { dpkg -L "${PKGS[@]}" 2>/dev/null || true; } | sort -u)
zq_apt_get purge -y -q "${PKGS[@]}" >"$OUT/package-purge.log" 2>&1 \
  || { tail -20 "$OUT/package-purge.log" >&2; die "apt-get purge failed"; }
installed=0
for p in "${PKGS[@]}"; do
  ck "$p is gone from dpkg's database" sh -c "! dpkg-query -W -f='\${Status}' $p 2>/dev/null | grep -q ."
done
left=$(for f in $files; do [ -f "$f" ] || [ -L "$f" ] && echo "$f"; done; true)
ck "no file of the packages is left" test -z "$left"
[ -z "$left" ] || log "left: $left"
state >"$OUT/package-after.txt"
ck "/etc/php, the module state and the extension directory as before" cmp -s "$OUT/package-before.txt" "$OUT/package-after.txt"
cmp -s "$OUT/package-before.txt" "$OUT/package-after.txt" || diff "$OUT/package-before.txt" "$OUT/package-after.txt" | head -20 >&2
ck "php -m no longer lists zqvault" sh -c "! php$PHPV -m | grep -qx zqvault"

[ $fails = 0 ] && log "all checks passed" || log "$fails checks FAILED"
exit $(( fails > 0 ))
