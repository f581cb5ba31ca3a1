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
# Nothing is installed into the system's Apache (build_php --apache). Needs
# root on a fresh machine (apt-get).
set -euo pipefail
. "$(cd "$(dirname "$0")" && pwd)/lib.sh"
mkdir -p "$CACHE"
build_php apache --group apache --apache --with-apxs2=/usr/bin/apxs2
readlink -f "$CACHE/apache"
