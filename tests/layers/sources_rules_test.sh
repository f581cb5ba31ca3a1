#!/usr/bin/env bash
# sources_test.sh catches what it guards: a copy of the real build lists
# over empty source files passes, and each file left out of a list, planted
# alone, fails with the list and the file named.
#   tests/layers/sources_rules_test.sh [SOURCE_ROOT]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=${1:-$(cd "$here/../.." && pwd)}
check=$here/sources_test.sh
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

lists=(config.m4 Makefile.frag codec/CMakeLists.txt files/CMakeLists.txt archive/CMakeLists.txt cli/CMakeLists.txt)
fresh_tree() {
  rm -rf "$tmp/t"
  mkdir -p "$tmp/t"
  (cd "$root" && find codec files archive cli module loader wrapper -name '*.cpp') | while IFS= read -r f; do
    mkdir -p "$tmp/t/$(dirname "$f")"
    : >"$tmp/t/$f"
  done
  for l in "${lists[@]}"; do cp "$root/$l" "$tmp/t/$l"; done
  cd "$tmp/t" || exit 1
}

fail=0
fresh_tree
out=$(bash "$check" "$tmp/t" 2>&1) || { echo "the real lists were refused:"; echo "$out"; fail=1; }

# Forms that hold a file: a name behind the build's prefix for its folder.
fresh_tree
: >archive/planted.cpp
sed -i 's#^set(ZQ_ARCHIVE_SOURCES #&${CMAKE_CURRENT_SOURCE_DIR}/planted.cpp #' archive/CMakeLists.txt
out=$(bash "$check" "$tmp/t" 2>&1) || { echo "refused a prefixed name:"; echo "$out"; fail=1; }

# what is planted | the list and file that must be named. A file of that
# name elsewhere (tests/cli/make_archive.cpp, in the tool's list) is not it.
breaches=(
  'touch loader/planted.cpp|config.m4: does not list loader/planted.cpp'
  'touch module/planted.cpp|config.m4: does not list module/planted.cpp'
  'touch codec/planted.cpp|codec/CMakeLists.txt: does not list codec/planted.cpp'
  'touch cli/planted.cpp|cli/CMakeLists.txt: does not list cli/planted.cpp'
  'touch files/planted.cpp|files/CMakeLists.txt: does not list files/planted.cpp'
  'sed -i "s# files/\*.cpp##" config.m4|config.m4: does not list files/regular.cpp'
  'sed -i "s# \$(srcdir)/files/\*.cpp##" Makefile.frag|Makefile.frag: does not list files/temporaries.cpp'
  'touch cli/make_archive.cpp|cli/CMakeLists.txt: does not list cli/make_archive.cpp'
  'sed -i "s# loader/vouched.cpp##" config.m4|config.m4: does not list loader/vouched.cpp'
  'sed -i "s# \$(srcdir)/archive/\*.cpp##" Makefile.frag|Makefile.frag: does not list archive/format.cpp'
  'sed -i "s# codec/\*.cpp##" config.m4|config.m4: does not list codec/codec.cpp'
  'sed -i "s#^set(ZQ_ARCHIVE_SOURCES archive.cpp #set(ZQ_ARCHIVE_SOURCES #" archive/CMakeLists.txt|archive/CMakeLists.txt: does not list archive/archive.cpp'
  'touch archive/planted.cpp && echo "# planted.cpp" >>archive/CMakeLists.txt|archive/CMakeLists.txt: does not list archive/planted.cpp'
  'touch wrapper/planted.cpp && echo "dnl wrapper/planted.cpp" >>config.m4|config.m4: does not list wrapper/planted.cpp'
)
for b in "${breaches[@]}"; do
  plant=${b%%|*} want=${b#*|}
  fresh_tree
  eval "$plant"
  if out=$(bash "$check" "$tmp/t" 2>&1); then
    echo "not caught: $plant"; fail=1
  elif ! grep -qxF -- "$want" <<<"$out"; then
    echo "caught without \"$want\": $plant"; echo "$out"; fail=1
  fi
done

[ $fail = 0 ] && echo "sources rules: ${#breaches[@]} files left out caught, the real lists and a prefixed name pass"
exit $fail
