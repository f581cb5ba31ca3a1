#!/usr/bin/env bash
# Every source file is in every build list that must compile it. The lists
# follow their build system's custom (config.m4 names the glue and globs the
# core, Makefile.frag globs the tool, each CMakeLists.txt names its folder's
# files); this holds them all to one rule, so a file added to a folder and
# forgotten in a list fails here, by name, and not in a distribution's build.
# Test files (unit, crash, fuzz, tool suites, hostile scripts) are held to
# the lists that build or run them the same way.
#   tests/layers/sources_test.sh [SOURCE_ROOT]
set -uo pipefail
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root" || exit 1

# list file, the folder its names are relative to, the folders whose .cpp
# files it must hold.
lists=(
  "config.m4|.|module loader wrapper codec files archive"
  "Makefile.frag|.|cli codec files archive"
  "codec/CMakeLists.txt|codec|codec"
  "files/CMakeLists.txt|files|files"
  "archive/CMakeLists.txt|archive|archive"
  "cli/CMakeLists.txt|cli|cli"
)

# A list's text without its comments (dnl in autoconf, # elsewhere) and
# without the build's own prefix for the list's folder, one word a line:
# what the build reads.
words() {
  case $1 in
    *.m4) sed -E '/^[[:space:]]*dnl([[:space:]]|$)/d' "$1" ;;
    *) sed -E 's/#.*//' "$1" ;;
  esac | sed -E 's#\$[({](srcdir|CMAKE_CURRENT_SOURCE_DIR)[)}]/##g' | tr -s ' \t"()=`' '\n'
}

bad=0
checked=0
for entry in "${lists[@]}"; do
  IFS='|' read -r list base folders <<<"$entry"
  [ -f "$list" ] || { echo "$list: missing"; bad=1; continue; }
  # A word names a file relative to the list's folder, or all of a folder's.
  # Looked up in a table, not by a process a file: the rules test runs this
  # check dozens of times.
  unset held
  declare -A held=()
  while IFS= read -r w; do [ -n "$w" ] && held[$w]=1; done < <(words "$list")
  for dir in $folders; do
    [ -d "$dir" ] || { echo "$list: no folder $dir/"; bad=1; continue; }
    while IFS= read -r f; do
      checked=$((checked + 1))
      name=$f
      [ "$base" = . ] || name=${f#"$base"/}
      case $name in */*) glob=${name%/*}/*.cpp ;; *) glob='*.cpp' ;; esac
      [ -n "${held[$name]+x}" ] && continue
      [ -n "${held[$glob]+x}" ] && continue
      echo "$list: does not list $f"
      bad=1
    done < <(find "$dir" -name '*.cpp' | sort)
  done
done

# A rule that found no file at all is a broken rule, not a pass.
[ $checked -gt 0 ] || { echo "sources: no source file found under $root"; exit 1; }

# Test files: no build globs them, so one that its list leaves out is never
# built or run. Only a file of a test kind's name counts; helpers beside
# them (tests/unit/*.h, tests/cli/lib.sh, tests/faults/freed_scan.cpp) are
# not tests.
cmake_lists=$(find . -name CMakeLists.txt -not -path './_build*' -not -path './.*' | sed 's#^\./##' | sort)

# What one CMake list reads: comments dropped, a set(VAR ${PROJECT_SOURCE_DIR}/x)
# put in for ${VAR}, then each file name that no variable is left in, made
# relative to the root (a bare name or ${CMAKE_CURRENT_SOURCE_DIR}/ is
# relative to the list's folder), one a line.
cmake_files() {
  local dir subst
  dir=$(dirname "$1")
  subst=$(sed -E 's/#.*//' "$1" |
    sed -nE 's#.*set\(([A-Za-z_][A-Za-z0-9_]*)[[:space:]]+\$\{(PROJECT_SOURCE_DIR|CMAKE_SOURCE_DIR)\}/?([^[:space:])]*)\).*#s|\\$\\{\1\\}|@ROOT@/\3|g#p')
  sed -E 's/#.*//' "$1" | sed -E "${subst:-s/^//}" |
    sed -E 's#\$\{(PROJECT_SOURCE_DIR|CMAKE_SOURCE_DIR)\}#@ROOT@#g; s#\$\{CMAKE_CURRENT_SOURCE_DIR\}/##g' |
    tr -s ' \t"()' '\n' | grep -E '\.(cpp|sh)$' | grep -vF '$' |
    sed -E "/^@ROOT@\//!s#^#$dir/#; s#^@ROOT@/##" | xargs -r -d '\n' realpath -ms --relative-to=.
}
declare -A named=()
while IFS= read -r w; do [ -n "$w" ] && named[$w]=1; done < <(for l in $cmake_lists; do cmake_files "$l"; done)

tests_checked=0
# A GoogleTest file (and the crash test, built the same way): named as a
# source by some CMake list.
while IFS= read -r f; do
  tests_checked=$((tests_checked + 1))
  [ -n "${named[$f]+x}" ] && continue
  echo "CMakeLists.txt: none lists $f"
  bad=1
done < <(find tests/unit tests/crash -maxdepth 1 -name '*_test.cpp' 2>/dev/null | sed 's#^\./##' | sort)

# A shell suite of the tool: its <suite> in cli/CMakeLists.txt's
# foreach(suite ...), or its path named by a CMake list's own add_test.
suites=$( (sed -E 's/#.*//' cli/CMakeLists.txt 2>/dev/null || true) |
  perl -0777 -ne 'while (/\bforeach\s*\(\s*suite\s+([^)]*)\)/g) { print "$_\n" for split " ", $1 }')
while IFS= read -r f; do
  tests_checked=$((tests_checked + 1))
  s=$(basename "$f" _test.sh)
  grep -qxF -- "$s" <<<"$suites" && continue
  [ -n "${named[$f]+x}" ] && continue
  echo "cli/CMakeLists.txt: foreach(suite) does not list $f"
  bad=1
done < <(find tests/cli -maxdepth 1 -name '*_test.sh' 2>/dev/null | sed 's#^\./##' | sort)

# A hostile script: its add_test in tests/hostile/CMakeLists.txt (or, with
# the tool suites' environment, cli/CMakeLists.txt).
while IFS= read -r f; do
  tests_checked=$((tests_checked + 1))
  [ -n "${named[$f]+x}" ] && continue
  echo "tests/hostile/CMakeLists.txt: does not list $f"
  bad=1
done < <(find tests/hostile -maxdepth 1 -name '*_race.sh' 2>/dev/null | sed 's#^\./##' | sort)

# A fuzz target tests/fuzz/<prefix>_fuzz_<name>.cpp: <name> in the TARGETS of
# a zq_fuzz_targets(<prefix> ...) call, and <prefix>_fuzz_<name> in run.sh's
# <prefix>=( ... ) array, which is what the fuzzing runs take.
fuzz_calls=$(for l in $cmake_lists; do
  sed -E 's/#.*//' "$l" | perl -0777 -ne '
    while (/\bzq_fuzz_targets\s*\(([^)]*)\)/g) {
      my ($p, @w) = split " ", $1; my $in = 0;
      print "'"$l"' $p\n";
      for (@w) { if (/^(SOURCES|LINK|TARGETS)$/) { $in = $_ eq "TARGETS"; next } print "'"$l"' $p $_\n" if $in }
    }'
done)
run_arrays=$( (sed -E 's/(^|[[:space:]])#.*//' tests/fuzz/run.sh 2>/dev/null || true) |
  perl -0777 -ne 'while (/^\s*(\w+)=\(([^)]*)\)/mg) { my $a = $1; print "$a $_\n" for split " ", $2 }')
while IFS= read -r f; do
  tests_checked=$((tests_checked + 1))
  t=$(basename "$f" .cpp)
  p=${t%%_fuzz_*} n=${t#*_fuzz_}
  call=$(awk -v p="$p" '$2 == p && NF == 2 { print $1; exit }' <<<"$fuzz_calls")
  if [ -z "$call" ]; then
    echo "CMakeLists.txt: no zq_fuzz_targets($p ...) lists $f"
    bad=1
  elif ! awk -v p="$p" -v n="$n" '$2 == p && $3 == n { f = 1 } END { exit !f }' <<<"$fuzz_calls"; then
    echo "$call: zq_fuzz_targets($p) TARGETS does not list $f"
    bad=1
  fi
  grep -qxF -- "$p $t" <<<"$run_arrays" && continue
  echo "tests/fuzz/run.sh: $p=() does not list $f"
  bad=1
done < <(find tests/fuzz -maxdepth 1 -name '*_fuzz_*.cpp' 2>/dev/null | sed 's#^\./##' | sort)

[ $tests_checked -gt 0 ] || { echo "sources: no test file found under $root"; exit 1; }
[ $bad = 0 ] && echo "sources: every list holds every source file ($checked) and test file ($tests_checked) it must"
exit $bad
