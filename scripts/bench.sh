#!/usr/bin/env bash
# The benchmark suite: builds the benchmark engine (PHP 8.2 ZTS with phar and
# zip, for real baselines), the module and the zqvault tool from the work
# tree, and the embed host, then runs every measure beside its baseline and
# prints the table of ratios.
#
#   scripts/bench.sh [--smoke] [--out FILE] [--only 1,2,...] [--set NAME=VALUE]...
#
# --smoke runs every measure at tiny sizes in seconds, to show that the suite
# still runs (CI); its figures mean nothing. Not a test either way: the exit
# status is non-zero only when a measure could not run or its requests did
# not return what the plain files return.
#
# Environment: ZQ_BENCH_SRC (a source tree to build instead of this one, such
# as an exported commit), ZQ_BENCH_BASE (another tree whose module row 20
# runs against this one's, pair by pair), ZQ_BENCH_WORK (inputs and logs; default a fresh
# directory under /tmp, removed afterwards unless ZQ_BENCH_KEEP=1).
set -euo pipefail
. "$(cd "$(dirname "$0")" && pwd)/lib.sh"
root=$ZQ_ROOT
src=${ZQ_BENCH_SRC:-$root}

engine=$(bash "$root/scripts/engines.sh" bench >/dev/null && readlink -f "$CACHE/bench")
build=${ZQ_BENCH_BUILD:-$BUILD/bench}
module=$build/src/modules/zqvault.so
cli=$build/src/zqvault
# build-module.sh builds from scratch each time; skip it when no source is
# newer than the last build.
# Every folder of sources counts, whatever its name.
if [ ! -f "$module" ] || [ ! -x "$cli" ] || [ -n "$(cd "$src" && find . \( -path ./_build -o -path ./.git -o -path ./tests -o -path ./bench \) -prune \
    -o \( -name '*.cpp' -o -name '*.h' -o -name config.m4 -o -name Makefile.frag \) -newer "$module" -print -quit 2>/dev/null)" ]; then
  echo "bench: building the module and the tool from $src" >&2
  # A build left by an older tree can name files that are gone: then once
  # more from scratch.
  if ! out=$(bash "$src/scripts/build-module.sh" "$engine" "$build"); then
    echo "bench: incremental build failed, building from scratch" >&2
    rm -rf "$build"
    out=$(bash "$src/scripts/build-module.sh" "$engine" "$build") || { printf '%s\n' "$out" >&2; exit 1; }
  fi
  module=$(printf '%s\n' "$out" | tail -n1)
  (cd "$build/src" && make -s zqvault >/dev/null)
fi
[ -x "$cli" ] || { echo "bench: the zqvault tool was not built" >&2; exit 1; }

base_args=()
if [ -n "${ZQ_BENCH_BASE:-}" ]; then
  base_build=$BUILD/bench-base
  echo "bench: building the baseline module from $ZQ_BENCH_BASE" >&2
  out=$(bash "$ZQ_BENCH_BASE/scripts/build-module.sh" "$engine" "$base_build") || { printf '%s\n' "$out" >&2; exit 1; }
  base_args=(--base-module "$(printf '%s\n' "$out" | tail -n1)"
    --base-src "$(git -C "$ZQ_BENCH_BASE" rev-parse --short HEAD 2>/dev/null || echo "$ZQ_BENCH_BASE")")
fi

host=$build/zq-bench-host
if [ ! -x "$host" ] || [ "$root/bench/suite/host.cpp" -nt "$host" ] || [ "$root/tests/threads/embed_eval.h" -nt "$host" ]; then
  g++ -std=c++17 -O2 "${ZQ_ENGINE_WARNINGS[@]}" \
    $("$engine/bin/php-config" --includes) "$root/bench/suite/host.cpp" -o "$host" \
    -L"$engine/lib" -Wl,-rpath,"$engine/lib" -lphp -lpthread
fi

rev=$(git -C "$src" rev-parse --short HEAD 2>/dev/null || echo "$src")
if [ "$src" = "$root" ] && [ -n "$(git -C "$root" status --porcelain 2>/dev/null)" ]; then rev="$rev with uncommitted changes"; fi

work=${ZQ_BENCH_WORK:-}
if [ -z "$work" ]; then
  work=$(mktemp -d /tmp/zqvault-bench.XXXXXX)
  [ "${ZQ_BENCH_KEEP:-0}" = 1 ] || trap 'rm -rf "$work"' EXIT
fi

# The real application's rows run Debian's PHPUnit, unpacked once into the cache.
app=$(bash "$root/scripts/realapp.sh" --fetch) || { echo "bench: could not unpack the real application" >&2; exit 1; }

"$engine/bin/php" -n -d phar.readonly=0 -d memory_limit=2G "$root/bench/suite/run.php" \
  --host "$host" --module "$module" --cli "$cli" \
  --opcache "$("$engine/bin/php-config" --extension-dir)/opcache.so" \
  --work "$work" --app "$app" --src "$rev" "${base_args[@]}" "$@"
