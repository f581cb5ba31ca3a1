#!/usr/bin/env bash
# Builds a thread-safe PHP engine (8.2, or the series named) as an Apache
# module (libphp.so, plus the CLI, phpize and php-config of the same build,
# so that the module can be built against exactly the engine Apache loads). configure builds one server
# SAPI at a time, so this is a build tree and prefix of its own beside the
# embed engines of engines.sh, in the same cache. Idempotent: a finished build
# is recorded by a stamp file and never redone.
#
#   scripts/engine-apache.sh [SERIES]   prints the engine prefix
#
# SERIES (default ZQ_APACHE_SERIES, else 8.2) is 8.2 or a later series
# engines.sh builds (8.4). The options are those of the series' embed
# engine (lib.sh's ZTS_CONF), so that this build is mostly ccache hits.
#
# Nothing is installed into the system's Apache (build_php --apache). Needs
# root on a fresh machine (apt-get).
set -euo pipefail
. "$(cd "$(dirname "$0")" && pwd)/lib.sh"
mkdir -p "$CACHE"
series=${1:-${ZQ_APACHE_SERIES:-8.2}}
name=apache; [ "$series" = 8.2 ] || name=apache${series/./}
build_php "$name" --series "$series" --group apache --group engine-zts --apache --with-apxs2=/usr/bin/apxs2 "${ZTS_CONF[@]}"
readlink -f "$CACHE/$name"
