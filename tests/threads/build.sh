#!/usr/bin/env bash
# Builds the threads host against one thread-safe engine's embed library.
#   tests/threads/build.sh PHP_PREFIX OUT
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
prefix=$1; out=$2
g++ ${ZQ_HOST_FLAGS:-} -std=c++17 -O1 -g -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers \
  $("$prefix/bin/php-config" --includes) -I"$prefix/include/php" \
  "$here/host.cpp" -o "$out" -L"$prefix/lib" -Wl,-rpath,"$prefix/lib" -lphp -lpthread
