#!/usr/bin/env bash
# Regenerates zqvault_arginfo.h from zqvault.stub.php with the engine's own
# gen_stub.php. gen_stub.php would download PHP-Parser; Debian's php-parser
# package is the same library, so it is unpacked privately where gen_stub
# looks for it, and the host's PHP installation is left alone.
set -euo pipefail
. "$(cd "$(dirname "$0")" && pwd)/lib.sh"
here=$ZQ_ROOT
php=${PHP:-$CACHE/zts/bin/php}
gen=$CACHE/gen_stub
if [ ! -d "$gen/PHP-Parser-4.15.1/lib/PhpParser" ]; then
  mkdir -p "$gen/deb"
  ( cd "$gen/deb" && apt-get download php-parser >&2 )
  dpkg-deb -x "$gen"/deb/php-parser_*.deb "$gen/deb/root"
  mkdir -p "$gen/PHP-Parser-4.15.1/lib"
  cp -r "$gen/deb/root/usr/share/php/PhpParser" "$gen/PHP-Parser-4.15.1/lib/PhpParser"
fi
cp "$CACHE/zts/lib/php/build/gen_stub.php" "$gen/gen_stub.php"
"$php" -n -d extension_dir=/nonexistent "$gen/gen_stub.php" -f "$here/zqvault.stub.php"
