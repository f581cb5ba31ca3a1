#!/usr/bin/env bash
# A real application nobody here wrote, run unchanged from every form
# zqvault gives a code tree: Debian's PHPUnit 9 with its libraries runs the
# small suite of tests/realapp (one failing test, on purpose) from
#   plain     the unpacked tree, with the module loaded
#   scramble  the tree made by `zqvault encrypt`
#   aes       the tree made by `zqvault encrypt --aes`
#   archive   one archive of the whole tree (`zqvault archive create`),
#             mounted by the launcher and included through zqarc://
#   aes-archive  one archive of the AES tree: encrypted files read through
#             the wrapper are decrypted too
# each with opcache off and on. Every run's standard output, standard error
# and exit status must equal those of the plain tree without the module.
#
#   scripts/realapp.sh [--module SO] [--cli ZQVAULT] [--forms plain,scramble,aes,archive,aes-archive]
#   scripts/realapp.sh --fetch      only unpack the application; prints its tree
#
# The packages are fetched with `apt-get download` and unpacked with
# `dpkg -x` into a cache directory keyed on their versions; nothing is
# installed into the system.
set -uo pipefail
. "$(cd "$(dirname "$0")" && pwd)/lib.sh"
here=$ZQ_ROOT
OUT=$BUILD/realapp
engine=$CACHE/zts
so=$BUILD/zts/src/modules/zqvault.so
cli=$BUILD/zts/src/zqvault
forms=plain,scramble,aes,archive,aes-archive
fetch_only=0
while [ $# -gt 0 ]; do
  case $1 in
    --module) so=$2; shift ;;
    --cli) cli=$2; shift ;;
    --forms) forms=$2; shift ;;
    --fetch) fetch_only=1 ;;
    *) echo "usage: $0 [--module SO] [--cli ZQVAULT] [--forms LIST] | --fetch" >&2; exit 2 ;;
  esac
  shift
done

log() { printf 'realapp: %s\n' "$*" >&2; }

# PHPUnit and every PHP library it needs, transitively. Left out: php-common
# and the packages that only pull in an engine extension (php-xml and the
# like depend on php8.2-*); the engine under test has those built in.
app_packages() {
  local names
  names=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks --no-replaces \
      --no-enhances phpunit | grep -E '^(php|phpunit)' | grep -v '^php8' | sort -u)
  [ -n "$names" ] || return 0
  # shellcheck disable=SC2086
  apt-cache show --no-all-versions $names | awk '
    /^Package:/ { p = $2 } /^Version:/ { v = $2 } /^Depends:/ { d = $0 }
    /^$/ { if (p != "" && p != "php-common" && d !~ /php8\.[0-9]-/) print p "=" v; p = v = d = "" }
    END { if (p != "" && p != "php-common" && d !~ /php8\.[0-9]-/) print p "=" v }' | sort -u
}

# Prints the unpacked tree (usr/bin/phpunit and usr/share/php).
fetch_app() {
  local pkgs key dir
  pkgs=$(app_packages)
  if [ -z "$pkgs" ]; then
    apt-get -o DPkg::Lock::Timeout=900 update >&2 || return 1
    pkgs=$(app_packages)
  fi
  grep -q '^phpunit=9\.' <<<"$pkgs" || { log "no PHPUnit 9 among the packages: $(tr '\n' ' ' <<<"$pkgs")"; return 1; }
  key=$(sha1sum <<<"$pkgs" | cut -c1-10)
  dir=${ZQ_APP_CACHE:-$CACHE/apps}/phpunit-$key
  if [ ! -f "$dir/.done" ]; then
    log "fetching $(wc -l <<<"$pkgs") packages into $dir"
    rm -rf "$dir" && mkdir -p "$dir/debs" "$dir/unpacked" || return 1
    # apt drops to its own user for downloads; let it write here.
    id _apt >/dev/null 2>&1 && chown _apt "$dir/debs"
    # shellcheck disable=SC2046
    ( cd "$dir/debs" && apt-get -qq -o DPkg::Lock::Timeout=900 download $(cat <<<"$pkgs") >&2 ) || return 1
    for d in "$dir"/debs/*.deb; do dpkg -x "$d" "$dir/unpacked" || return 1; done
    mkdir -p "$dir/tree/usr/bin" "$dir/tree/usr/share"
    cp -a "$dir/unpacked/usr/bin/phpunit" "$dir/tree/usr/bin/" && cp -a "$dir/unpacked/usr/share/php" "$dir/tree/usr/share/" || return 1
    # The coverage report's scripts and styles are links into other packages
    # (libjs-*), dangling here; the job makes no report.
    find "$dir/tree" -xtype l -delete
    printf '%s\n' "$pkgs" >"$dir/packages"
    touch "$dir/.done"
  fi
  printf '%s\n' "$dir/tree"
}

tree=$(fetch_app) || { log "could not fetch the application"; exit 1; }
[ $fetch_only = 1 ] && { printf '%s\n' "$tree"; exit 0; }

php=$engine/bin/php
opcache_so=$("$engine/bin/php-config" --extension-dir)/opcache.so
for f in "$php" "$so" "$cli"; do [ -e "$f" ] || { log "missing $f"; exit 1; }; done
export ZQVAULT_PASSWORD=realapp-password
mkdir -p "$OUT"

# The forms, made afresh from the tree each run (the tool refuses to
# overwrite an archive). The launcher script has no .php suffix; it is
# encrypted with the rest.
t0=$SECONDS
rm -rf "$OUT/scramble" "$OUT/aes" "$OUT/app.zqa" "$OUT/app-aes.zqa" "$OUT"/*.out "$OUT"/*.err "$OUT"/*.rc
case ",$forms," in *,scramble,*)
  "$cli" encrypt "$tree" -o "$OUT/scramble" --include '*.php' --include usr/bin/phpunit -q || exit 1 ;; esac
case ",$forms," in *,aes,*|*,aes-archive,*)
  "$cli" encrypt "$tree" -o "$OUT/aes" --aes --include '*.php' --include usr/bin/phpunit -q || exit 1 ;; esac
case ",$forms," in *,archive,*)
  "$cli" archive create "$OUT/app.zqa" "$tree" -q || exit 1 ;; esac
case ",$forms," in *,aes-archive,*)
  "$cli" archive create "$OUT/app-aes.zqa" "$OUT/aes" -q || exit 1 ;; esac
log "forms made in $((SECONDS - t0)) s"
for f in scramble aes; do
  [ -d "$OUT/$f" ] || continue
  head -c 9 "$OUT/$f/usr/share/php/PHPUnit/Framework/TestCase.php" | grep -q '^ZQ_ENC_V' ||
    { log "$f tree is not encrypted"; exit 1; }
done

# run NAME ROOT|zqarc:ARCHIVE OPCACHE(0|1) MODULE(0|1): one PHPUnit job; its
# normalised output goes to $OUT/NAME.{out,err,rc}.
run() {
  local name=$1 root=$2 opc=$3 mod=$4 args=(-n -d memory_limit=256M)
  [ "$mod" = 1 ] && args+=(-d "extension=$so")
  [ "$opc" = 1 ] && args+=(-d "zend_extension=$opcache_so" -d opcache.enable_cli=1)
  local env=(ZQ_APP_ROOT="$root")
  case $root in zqarc:*) env=(ZQ_APP_ARCHIVE="$OUT/${root#zqarc:}") ;; esac
  local t
  t=$(date +%s%N)
  ( cd "$here/tests/realapp" && env "${env[@]}" "$php" "${args[@]}" launch.php --configuration phpunit.xml \
      >"$OUT/$name.raw-out" 2>"$OUT/$name.raw-err" )
  echo $? >"$OUT/$name.rc"
  # Only what must differ between forms: the time and memory line, and
  # where the tree is (a trace names PHPUnit's own launcher by its path).
  local prefix=$root/; case $root in zqarc:*) prefix=zqarc:// ;; esac
  for s in out err; do
    sed -e 's/^Time: [0-9:.]*, Memory: [0-9.]* [KMG]\?B$/Time: <time>, Memory: <memory>/' \
        -e "s|$prefix|<tree>/|g" "$OUT/$name.raw-$s" >"$OUT/$name.$s"
  done
  awk -v a="$t" -v b="$(date +%s%N)" 'BEGIN { printf "%.2f", (b - a) / 1e9 }' >"$OUT/$name.seconds"
}

run reference "$tree" 0 0
# The reference itself must be the job it claims to be: PHPUnit ran six
# tests and one of them failed.
grep -q '^Tests: 6, Assertions: 7, Failures: 1\.$' "$OUT/reference.out" && [ "$(cat "$OUT/reference.rc")" = 1 ] ||
  { log "the plain tree without the module did not run the job:"; cat "$OUT/reference.out" "$OUT/reference.err" >&2; exit 1; }

rc=0
IFS=, read -r -a list <<<"$forms"
for form in "${list[@]}"; do
  case $form in
    plain) root=$tree ;; scramble) root=$OUT/scramble ;; aes) root=$OUT/aes ;; archive) root=zqarc:app.zqa ;; aes-archive) root=zqarc:app-aes.zqa ;;
    *) log "unknown form '$form'"; exit 2 ;;
  esac
  for opc in 0 1; do
    name=$form-opcache$opc
    run "$name" "$root" "$opc" 1
    same=1
    for s in out err; do cmp -s "$OUT/reference.$s" "$OUT/$name.$s" || same=0; done
    [ "$(cat "$OUT/reference.rc")" = "$(cat "$OUT/$name.rc")" ] || same=0
    printf '%-11s opcache %s: exit %s, %s s, %s\n' "$form" "$([ $opc = 1 ] && echo on || echo off)" \
      "$(cat "$OUT/$name.rc")" "$(cat "$OUT/$name.seconds")" "$([ $same = 1 ] && echo 'same as the plain tree' || echo DIFFERS)"
    if [ $same = 0 ]; then
      rc=1
      for s in out err; do diff -u "$OUT/reference.$s" "$OUT/$name.$s" | head -n 30 | sed 's/^/    /'; done
    fi
  done
done
exit $rc
