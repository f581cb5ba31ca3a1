#!/usr/bin/env bash
# layers_test.sh catches what it guards: a small tree that keeps the rules
# passes, and each breach planted in it alone fails and is named. The real
# tree is judged by the layers test itself.
#   tests/layers/rules_test.sh
set -uo pipefail
layers=$(cd "$(dirname "$0")" && pwd)/layers_test.sh
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# A tree with one file per folder in the shapes the product uses.
fresh_tree() {
  rm -rf "$tmp/t"
  mkdir -p "$tmp/t"/{codec,files,archive,cli,glue,loader,wrapper,module}
  cd "$tmp/t" || exit 1
  : >php_zqvault.h
  : >codec/codec.h
  printf '#include "codec/codec.h"\n' >files/regular.h
  printf '#include "codec/codec.h"\n#include "files/regular.h"\n' >archive/archive.h
  printf '#include "php.h"\n#include <string>\n#ifdef ZTS\n#endif\n' >glue/compat.h
  printf '#include "glue/compat.h"\n' >loader/hook.h
  : >loader/internal.h
  printf '#include "glue/compat.h"\n' >wrapper/wrapper.h
  printf '#include "wrapper/wrapper.h"\n' >wrapper/ops.h
  printf '#include "ops.h"\n#include "wrapper/ops.h"\n#include "../wrapper/wrapper.h"\n' >wrapper/dir.cpp
  printf '#include "wrapper/wrapper.h"\n#include "loader/hook.h"\n#include "php_zqvault.h"\n#include <php.h>\n' >module/m.cpp
  printf '#include "archive/archive.h"\n#include <zlib.h>\n' >cli/c.cpp
}

fail=0
fresh_tree
if ! out=$(bash "$layers" "$tmp/t" 2>&1); then
  echo "a tree that keeps the rules was refused:"; echo "$out"; fail=1
fi

# file | line added to it; each of these alone keeps the rules.
allowed=(
  'module/m.cpp|// a file is left alone if ZTS is off'
  'module/m.cpp|#include "module/../wrapper/wrapper.h"'
  'glue/compat.h|#if PHP_VERSION_ID >= 80400'
  'cli/c.cpp|#include <CLI/CLI.hpp>'
  'cli/c.cpp|#include "files/regular.h"'
  'loader/hook.h|#include "files/regular.h"'
  'cli/c.cpp|    fprintf(stderr, "zqvault: %s\\n", why);'
  'files/regular.h|// the owner puts it back; stderr is the caller'"'"'s'
  'files/regular.h|    snprintf(buf, sizeof buf, "%d", fd);'
  'archive/archive.h|    out.puts_pending = fs.puts(x);'
)
for a in "${allowed[@]}"; do
  file=${a%%|*} line=${a#*|}
  fresh_tree
  printf '%s\n' "$line" >>"$file"
  out=$(bash "$layers" "$tmp/t" 2>&1) || { echo "refused: $file: $line"; echo "$out"; fail=1; }
done

# file | line added to it; every one of these must fail and name the file.
breaches=(
  'module/m.cpp|#include "wrapper/ops.h"'
  'module/m.cpp|#include "../wrapper/ops.h"'
  'module/m.cpp|#include <wrapper/ops.h>'
  'module/m.cpp|#include "loader/internal.h"'
  'module/m.cpp|#include "cli/c.cpp"'
  'codec/codec.h|#include "glue/compat.h"'
  'codec/codec.h|#include <php.h>'
  'codec/codec.h|#include "files/regular.h"'
  'files/regular.h|#include "archive/archive.h"'
  'files/regular.h|#include "../cli/c.cpp"'
  'files/regular.h|#include "glue/compat.h"'
  'files/regular.h|#include <zend_types.h>'
  'files/regular.h|#if PHP_VERSION_ID >= 80400'
  'files/regular.h|    fprintf(stderr, "%s\\n", why);'
  'files/regular.h|    std::printf("%d", fd);'
  'codec/codec.h|    std::cerr << "no key";'
  'archive/archive.h|    puts("done");'
  'archive/archive.h|#include <iostream>'
  'archive/archive.h|#include "../cli/c.cpp"'
  'glue/compat.h|#include "loader/hook.h"'
  'loader/hook.h|#include "wrapper/wrapper.h"'
  'loader/hook.h|#ifdef ZTS'
  'wrapper/dir.cpp|#  if PHP_VERSION_ID >= 80400'
  'module/m.cpp|#if ZEND_MODULE_API_NO >= 20230831'
  'php_zqvault.h|#elif defined(ZTS)'
)
for b in "${breaches[@]}"; do
  file=${b%%|*} line=${b#*|}
  fresh_tree
  printf '%s\n' "$line" >>"$file"
  if out=$(bash "$layers" "$tmp/t" 2>&1); then
    echo "not caught: $file: $line"; fail=1
  elif ! grep -q "^$file" <<<"$out"; then
    echo "caught without naming $file: $line"; echo "$out"; fail=1
  fi
done

# A table that lets a lower folder include a higher one is a circle,
# whatever the tree holds.
fresh_tree
sed 's/^  \[codec\]=""$/  [codec]="files"/' "$layers" >"$tmp/circle.sh"
if ! grep -q '^  \[codec\]="files"$' "$tmp/circle.sh"; then
  echo "the layers test's table has no [codec] line to plant a circle in"; fail=1
elif out=$(bash "$tmp/circle.sh" "$tmp/t" 2>&1); then
  echo "not caught: a table where codec/ may include files/"; fail=1
elif ! grep -q 'codec/ may reach itself' <<<"$out"; then
  echo "circle caught without naming codec/:"; echo "$out"; fail=1
fi

[ $fail = 0 ] && echo "layers rules: ${#breaches[@]} breaches and a circle caught, ${#allowed[@]} allowed forms pass"
exit $fail
