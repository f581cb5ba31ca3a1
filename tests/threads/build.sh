#!/usr/bin/env bash
# Builds the threads host against one thread-safe engine's embed library.
#   tests/threads/build.sh PHP_PREFIX OUT
# ZQ_HOST_FLAGS: extra compiler and linker flags (the sanitizer builds).
set -euo pipefail
. "$(cd "$(dirname "$0")/../.." && pwd)/scripts/lib.sh"
prefix=$1; out=$2
# shellcheck disable=SC2086
g++ ${ZQ_HOST_FLAGS:-} -std=c++17 -O1 -g "${ZQ_ENGINE_WARNINGS[@]}" \
  $("$prefix/bin/php-config" --includes) -I"$prefix/include/php" \
  "$ZQ_ROOT/tests/threads/host.cpp" -o "$out" -L"$prefix/lib" -Wl,-rpath,"$prefix/lib" -lphp -lpthread
