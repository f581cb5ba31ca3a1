#!/usr/bin/env bash
# Compiles the engine glue against the PHP 8.5 headers as a thread-safe build,
# so the 8.5 ZTS code paths are checked by a compiler although no 8.5 ZTS
# engine can run on this platform.
set -euo pipefail
. "$(cd "$(dirname "$0")" && pwd)/lib.sh"
inc=$(ls -d "$CACHE"/sid/usr/include/php/2* | tail -n1)
n=0
for f in "$ZQ_ROOT"/module/*.cpp "$ZQ_ROOT"/loader/*.cpp "$ZQ_ROOT"/wrapper/*.cpp; do
  g++ -std=c++17 -fsyntax-only "${ZQ_ENGINE_WARNINGS[@]}" -Werror \
    -DZTS=1 -DZEND_MAX_EXECUTION_TIMERS=1 -DZEND_ENABLE_STATIC_TSRMLS_CACHE=1 -DCOMPILE_DL_ZQVAULT=1 \
    -I"$ZQ_ROOT" -I"$inc" -I"$inc/main" -I"$inc/TSRM" -I"$inc/Zend" -I"$inc/ext" -I"$inc/ext/date/lib" "$f"
  n=$((n + 1))
done
echo "8.5 ZTS compile check: $n files clean ($(basename "$inc"))"
