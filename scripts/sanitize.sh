#!/usr/bin/env bash
# The .phpt suite and the threads host with the module built under
# AddressSanitizer and UndefinedBehaviorSanitizer (engine allocator off, so
# that every engine allocation is checked too), and the .phpt suite under
# valgrind memcheck; the threads host under ThreadSanitizer.
#   scripts/sanitize.sh [asan|valgrind|tsan]...   (default: all three)
set -uo pipefail
. "$(cd "$(dirname "$0")" && pwd)/lib.sh"
here=$ZQ_ROOT
OUT=$BUILD
rc=0
# What these runs choose: no engine allocator (or the engine's own memory
# checker), under which memory_limit is not enforced.
sanitizer_skips=(--allow "memory_limit is not enforced without the engine allocator" --allow "runs its own memory checker")

asan() {
  local engine=$CACHE/asan
  bash "$here/scripts/engines.sh" asan || return 1
  local dir=$OUT/asan san="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
  CFLAGS="-g -O1 $san" CXXFLAGS="-g -O1 $san" LDFLAGS="$san" ZQ_RECONFIGURE=1 \
    bash "$here/scripts/build-module.sh" "$engine" "$dir" >/dev/null || return 1
  export USE_ZEND_ALLOC=0 ZEND_DONT_UNLOAD_MODULES=1
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export LSAN_OPTIONS=suppressions=$here/tests/lsan.supp
  ZQ_SLOW_CHECKER=1 zq_phpt "$dir/src" "$OUT/asan-phpt.log" "${sanitizer_skips[@]}"
  local r=$?
  ZQ_HOST_FLAGS="-fsanitize=address,undefined -fno-omit-frame-pointer" \
    bash "$here/tests/threads/build.sh" "$engine" "$OUT/zq-asan-host" || return 1
  "$OUT/zq-asan-host" "$dir/src/modules/zqvault.so" loader-fuzz seconds="${ZQ_FUZZ_SECONDS:-30}" || r=1
  for sc in passwords archives environment; do
    "$OUT/zq-asan-host" "$dir/src/modules/zqvault.so" "$sc" cli="$dir/src/zqvault" || r=1
  done
  unset USE_ZEND_ALLOC ZEND_DONT_UNLOAD_MODULES ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS
  return $r
}

# ThreadSanitizer over the module and the threads host. The engine itself is
# the plain ZTS build: its own accesses go unchecked, but its locks and
# thread starts pass through the sanitizer's interceptors, so races in the
# module's code (and between the module and what the engine hands it) show.
tsan() {
  local engine=$CACHE/zts dir=$OUT/tsan san="-fsanitize=thread -fno-omit-frame-pointer"
  bash "$here/scripts/engines.sh" zts || return 1
  CFLAGS="-g -O1 $san" CXXFLAGS="-g -O1 $san" LDFLAGS="$san" ZQ_RECONFIGURE=1 \
    bash "$here/scripts/build-module.sh" "$engine" "$dir" >/dev/null || return 1
  ZQ_HOST_FLAGS="$san -rdynamic" bash "$here/tests/threads/build.sh" "$engine" "$OUT/zq-tsan-host" || return 1
  local r=0 opc
  opc="$("$engine/bin/php-config" --extension-dir)/opcache.so"
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
  for sc in passwords archives; do
    "$OUT/zq-tsan-host" "$dir/src/modules/zqvault.so" "$sc" cli="$dir/src/zqvault" || r=1
    "$OUT/zq-tsan-host" "$dir/src/modules/zqvault.so" "$sc" cli="$dir/src/zqvault" opcache="$opc" || r=1
  done
  # Another thread's putenv() against the loader's look at the environment.
  "$OUT/zq-tsan-host" "$dir/src/modules/zqvault.so" environment || r=1
  unset TSAN_OPTIONS
  return $r
}

memcheck() {
  local engine=$CACHE/zts dir=$OUT/valgrind
  bash "$here/scripts/build-module.sh" "$engine" "$dir" >/dev/null || return 1
  rm -f "$dir"/src/tests/phpt/*.mem
  ZQ_SLOW_CHECKER=1 zq_phpt "$dir/src" "$OUT/valgrind-phpt.log" "${sanitizer_skips[@]}" -- -m tests/phpt
  local r=$?
  return $r
}

what=("$@"); [ ${#what[@]} -eq 0 ] && what=(asan valgrind tsan)
for w in "${what[@]}"; do
  case $w in
    asan) echo "== ASan+UBSan"; asan || rc=1 ;;
    valgrind) echo "== valgrind memcheck"; memcheck || rc=1 ;;
    tsan) echo "== ThreadSanitizer (threads host)"; tsan || rc=1 ;;
  esac
done
exit $rc
