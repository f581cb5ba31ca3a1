#!/usr/bin/env bash
# Builds the module against Debian 12's own PHP 8.2 (NTS) the way the README
# tells a user to (phpize && ./configure --enable-zqvault && make && make
# test), in a copy under the build directory, and runs the whole .phpt suite
# with opcache off and on. Also shows that configure refuses an engine older
# than 8.2 and that composer.json is what PIE reads.
#   scripts/debian-php-test.sh [BUILD_DIR]
set -uo pipefail
. "$(cd "$(dirname "$0")" && pwd)/lib.sh"
here=$ZQ_ROOT
OUT=${1:-$BUILD}
dir=$OUT/debian82
zq_install debian-php || exit 1

# A zqvault package enabled for Debian's PHP (phpenmod puts its ini into the
# conf.d directories) must not load a second copy of the module into these
# runs: no directory is scanned. make test still copies the CLI's php.ini,
# as it does for a user.
export PHP_INI_SCAN_DIR=
php_config=/usr/bin/php-config8.2
extdir=$("$php_config" --extension-dir)
rc=0

copy() {  # copy DEST: the sources as a user has them, nothing built
  rm -rf "$1" && mkdir -p "$1" &&
    rsync -a --exclude .git --exclude /build --exclude /_build "$here/" "$1/"
}

build() {
  copy "$dir/src" || return 1
  cd "$dir/src" || return 1
  phpize8.2 >phpize.out 2>&1 || { cat phpize.out; return 1; }
  ./configure --enable-zqvault >configure.out 2>&1 || { tail -20 configure.out; return 1; }
  make -j"$JOBS" >make.out 2>&1 || { grep -E '(error|warning):' make.out | head -30; tail -5 make.out; return 1; }
  # Warnings are not fatal in a user's build, but none should be there.
  if grep -E '(error|warning):' make.out; then echo "the build warned"; return 1; fi
  [ -x zqvault ] || { echo "the zqvault tool was not built"; return 1; }
  php8.2 -n -d extension="$PWD/modules/zqvault.so" -r 'echo "loaded: zqvault ", zqvault_version(), " on PHP ", PHP_VERSION, PHP_ZTS ? " ZTS" : " NTS", "\n";' ||
    return 1
  # make install, into a staging root: never into the system's PHP.
  make install INSTALL_ROOT="$dir/install" >install.out 2>&1 || { tail -5 install.out; return 1; }
  for f in "$extdir/zqvault.so" /usr/bin/zqvault; do
    [ -f "$dir/install$f" ] || { echo "make install did not install $f"; return 1; }
  done
}

suite() {  # suite OPCACHE(0|1)
  # phar, posix and tokenizer are shared modules of Debian's PHP, enabled
  # through conf.d, which is not scanned here: load them by their paths, as a
  # default install has them.
  local opc=(--php "-d extension=$extdir/phar.so -d extension=$extdir/posix.so -d extension=$extdir/tokenizer.so")
  [ "$1" = 1 ] && opc+=(--opcache "-d zend_extension=$extdir/opcache.so -d opcache.enable_cli=1")
  echo "== PHP $(php8.2 -n -r 'echo PHP_VERSION;') NTS (Debian), opcache $([ "$1" = 1 ] && echo on || echo off)"
  zq_phpt "$dir/src" "$dir/phpt-$1.log" "${opc[@]}"
}

# configure must stop at an engine older than 8.2, before anything is built,
# and say why. The engine is faked by a php-config that reports 8.1.
old_engine() {
  local d=$dir/old-engine
  copy "$d/src" || return 1
  cat >"$d/php-config" <<STUB
#!/bin/sh
case \$1 in
  --vernum) echo 80130 ;;
  --version) echo 8.1.30 ;;
  *) exec $php_config "\$@" ;;
esac
STUB
  chmod +x "$d/php-config"
  ( cd "$d/src" && phpize8.2 >/dev/null 2>&1 && ./configure --with-php-config="$d/php-config" --enable-zqvault >"$d/configure.out" 2>&1 )
  local r=$?
  if [ $r = 0 ]; then echo "configure accepted PHP 8.1"; return 1; fi
  grep -F "error: zqvault needs PHP 8.2 or newer; $d/php-config is PHP 8.1.30" "$d/configure.out" ||
    { echo "configure failed without saying why:"; tail -5 "$d/configure.out"; return 1; }
  [ ! -f "$d/src/Makefile" ] || { echo "configure wrote a Makefile for PHP 8.1"; return 1; }
}

# composer validate knows the package fields; Debian's composer predates the
# php-ext section that PIE reads, so that part is checked here against what
# the build really offers.
composer_json() {
  # composer is a PHP application, not the engine under test: it gets the
  # CLI's usual extensions.
  ( cd "$dir/src" && ./configure --help >configure-help.out ) || return 1
  ( cd "$here" && env -u PHP_INI_SCAN_DIR composer validate --no-check-publish --no-interaction 2>&1 ) || return 1
  php8.2 -n -r '
    $j = json_decode(file_get_contents($argv[1]), true, 512, JSON_THROW_ON_ERROR);
    $e = $j["php-ext"] ?? [];
    $help = file_get_contents($argv[2]);
    $bad = [];
    if (($j["type"] ?? "") !== "php-ext") $bad[] = "type is not php-ext";
    if (($e["extension-name"] ?? "") !== "zqvault") $bad[] = "extension-name is not zqvault";
    foreach ($e["configure-options"] ?? [] as $o) {
        if (!preg_match("/^  --" . preg_quote($o["name"], "/") . "\b/m", $help)) $bad[] = "configure has no --" . $o["name"];
    }
    foreach (["support-zts", "support-nts"] as $k) if (!is_bool($e[$k] ?? null)) $bad[] = "$k is not a boolean";
    if (!preg_match("/>=\s*8\.2\b/", $j["require"]["php"] ?? "")) $bad[] = "require.php is not >=8.2";
    if ($bad) { fwrite(STDERR, "composer.json: " . implode("; ", $bad) . "\n"); exit(1); }
    echo "composer.json: php-ext section matches the build\n";
  ' "$here/composer.json" "$dir/src/configure-help.out"
}

step() {  # step NAME FUNCTION...
  local name=$1; shift
  if ( "$@" ); then echo "-- $name: ok"; else echo "-- $name: FAILED"; rc=1; fi
}

step "build with Debian's php8.2-dev" build
if [ $rc = 0 ]; then
  step ".phpt, opcache off" suite 0
  step ".phpt, opcache on" suite 1
  step "composer.json for PIE" composer_json
fi
step "configure refuses PHP 8.1" old_engine
exit $rc
