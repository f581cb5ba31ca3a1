#!/usr/bin/env bash
# Every source file is in every build list that must compile it. The lists
# follow their build system's custom (config.m4 names the glue and globs the
# core, Makefile.frag globs the tool, each CMakeLists.txt names its folder's
# files); this holds them all to one rule, so a file added to a folder and
# forgotten in a list fails here, by name, and not in a distribution's build.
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
  held=$(words "$list" | sort -u)
  for dir in $folders; do
    [ -d "$dir" ] || { echo "$list: no folder $dir/"; bad=1; continue; }
    while IFS= read -r f; do
      checked=$((checked + 1))
      name=$(realpath -ms --relative-to="$base" "$f")
      glob=$(dirname "$name")/*.cpp
      glob=${glob#./}
      grep -qxF -- "$name" <<<"$held" && continue
      grep -qxF -- "$glob" <<<"$held" && continue
      echo "$list: does not list $f"
      bad=1
    done < <(find "$dir" -name '*.cpp' | sort)
  done
done

# A rule that found no file at all is a broken rule, not a pass.
[ $checked -gt 0 ] || { echo "sources: no source file found under $root"; exit 1; }
[ $bad = 0 ] && echo "sources: every list holds every source file it must ($checked checked)"
exit $bad
