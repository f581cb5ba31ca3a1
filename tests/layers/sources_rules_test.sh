#!/usr/bin/env bash
# sources_test.sh catches what it guards: a copy of the real build lists
# over empty source and test files passes, and each file left out of a list,
# planted alone, fails with the list and the file named. The test folders'
# helpers come along (empty too), so the real lists passing also shows
# that they are not taken for tests.
#   tests/layers/sources_rules_test.sh [SOURCE_ROOT]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=${1:-$(cd "$here/../.." && pwd)}
check=$here/sources_test.sh
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

lists=(config.m4 Makefile.frag CMakeLists.txt codec/CMakeLists.txt files/CMakeLists.txt archive/CMakeLists.txt
       cli/CMakeLists.txt tests/hostile/CMakeLists.txt tests/fuzz/run.sh)
# The tree is made once and copied for each case: every plant starts from
# the same pristine copy.
(cd "$root" && find codec files archive cli module loader wrapper -name '*.cpp' &&
  find tests/unit tests/crash tests/cli tests/hostile tests/fuzz tests/faults -maxdepth 1 -type f) | while IFS= read -r f; do
  mkdir -p "$tmp/pristine/$(dirname "$f")"
  : >"$tmp/pristine/$f"
done
for l in "${lists[@]}"; do cp "$root/$l" "$tmp/pristine/$l"; done
fresh_tree() {
  cd "$tmp" || exit 1
  rm -rf "$tmp/t"
  cp -a "$tmp/pristine" "$tmp/t"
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

# Forms that hold a test file, one per kind: a unit test behind a variable
# set to a folder of the root; a tool suite on an add_test of its own; a
# hostile script behind the list's own folder; a fuzz target on the first
# line of TARGETS and of its run.sh array. A helper that is not of a test
# kind's name needs no list.
allowed=(
  'touch tests/unit/planted_test.cpp && printf "set(UNIT \${PROJECT_SOURCE_DIR}/tests/unit)\nadd_executable(planted_test \${UNIT}/planted_test.cpp)\n" >>codec/CMakeLists.txt'
  'touch tests/cli/planted_test.sh && echo "add_test(NAME cli_planted COMMAND bash \${PROJECT_SOURCE_DIR}/tests/cli/planted_test.sh)" >>cli/CMakeLists.txt'
  'touch tests/hostile/planted_race.sh && echo "add_test(NAME hostile_planted_race COMMAND bash \${CMAKE_CURRENT_SOURCE_DIR}/planted_race.sh)" >>tests/hostile/CMakeLists.txt'
  'touch tests/fuzz/codec_fuzz_planted.cpp && sed -i "s#TARGETS #&planted #" codec/CMakeLists.txt && sed -i "s#^codec=(#&codec_fuzz_planted #" tests/fuzz/run.sh'
  'touch tests/unit/planted_util.cpp tests/unit/planted.h tests/cli/planted.sh tests/hostile/planted.py tests/fuzz/planted_common.h'
)
for a in "${allowed[@]}"; do
  fresh_tree
  eval "$a"
  out=$(bash "$check" "$tmp/t" 2>&1) || { echo "refused an allowed form: $a"; echo "$out"; fail=1; }
done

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
  'touch tests/unit/planted_test.cpp|CMakeLists.txt: none lists tests/unit/planted_test.cpp'
  'sed -i "/unit\/archive_dirs_test.cpp/d" archive/CMakeLists.txt|CMakeLists.txt: none lists tests/unit/archive_dirs_test.cpp'
  'sed -i "s#^add_executable(files_test #\# &#" files/CMakeLists.txt|CMakeLists.txt: none lists tests/unit/files_test.cpp'
  'sed -i "/crash\/archive_crash_test.cpp/d" archive/CMakeLists.txt|CMakeLists.txt: none lists tests/crash/archive_crash_test.cpp'
  'touch tests/cli/planted_test.sh|cli/CMakeLists.txt: foreach(suite) does not list tests/cli/planted_test.sh'
  'sed -i "s#^foreach(suite \(.*\) keygen #foreach(suite \1 #" cli/CMakeLists.txt|cli/CMakeLists.txt: foreach(suite) does not list tests/cli/keygen_test.sh'
  'touch tests/cli/planted_test.sh && echo "# foreach(suite planted)" >>cli/CMakeLists.txt|cli/CMakeLists.txt: foreach(suite) does not list tests/cli/planted_test.sh'
  'touch tests/hostile/planted_race.sh|tests/hostile/CMakeLists.txt: does not list tests/hostile/planted_race.sh'
  'sed -i "/create_race.sh/d" tests/hostile/CMakeLists.txt|tests/hostile/CMakeLists.txt: does not list tests/hostile/create_race.sh'
  'sed -i "/walk_race.sh/d" cli/CMakeLists.txt|tests/hostile/CMakeLists.txt: does not list tests/hostile/walk_race.sh'
  'touch tests/fuzz/codec_fuzz_planted.cpp|codec/CMakeLists.txt: zq_fuzz_targets(codec) TARGETS does not list tests/fuzz/codec_fuzz_planted.cpp'
  'touch tests/fuzz/codec_fuzz_planted.cpp|tests/fuzz/run.sh: codec=() does not list tests/fuzz/codec_fuzz_planted.cpp'
  'sed -i "s# parse_index##" archive/CMakeLists.txt|archive/CMakeLists.txt: zq_fuzz_targets(archive) TARGETS does not list tests/fuzz/archive_fuzz_parse_index.cpp'
  'sed -i "s#archive_fuzz_read_header ##" tests/fuzz/run.sh|tests/fuzz/run.sh: archive=() does not list tests/fuzz/archive_fuzz_read_header.cpp'
  'sed -i "s#^       codec_fuzz_kept_header #       \# codec_fuzz_kept_header\n       #" tests/fuzz/run.sh|tests/fuzz/run.sh: codec=() does not list tests/fuzz/codec_fuzz_kept_header.cpp'
  'touch tests/fuzz/files_fuzz_planted.cpp|files/CMakeLists.txt: zq_fuzz_targets(files) TARGETS does not list tests/fuzz/files_fuzz_planted.cpp'
  'touch tests/fuzz/loader_fuzz_planted.cpp|CMakeLists.txt: no zq_fuzz_targets(loader ...) lists tests/fuzz/loader_fuzz_planted.cpp'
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

[ $fail = 0 ] && echo "sources rules: ${#breaches[@]} files left out caught, the real lists, a prefixed name and ${#allowed[@]} allowed test forms pass"
exit $fail
