#!/usr/bin/env bash
# Runs the engine's own test suites (from the source tarball a thread-safe
# engine was built from: 8.2 ZTS, or the one named) once without and once
# with the module loaded, and fails on every test that passes without the
# module and does not with it.
#
#   scripts/engine-suites.sh [--short] [--suites zend,lang,file,phar,opcache] [-j N] [--engine NAME] [--module SO]
#
# --engine names the engine in the cache (zts, the default, or zts84); the
# module defaults to the check's build for it ($ZQ_BUILD_DIR/NAME), the
# results go to $ZQ_BUILD_DIR/engine-suites (zts) or engine-suites-NAME.
#
# --short runs what the check runs: the engine's own Zend/tests and
# tests/lang (every way a file reaches the compiler, user stream wrappers
# included), and the suites of phar and opcache, the two extensions that own
# compiled files before or beside the compile hook. The default adds
# ext/standard/tests/file, slow for its sleeps (the reliability run).
#
# A test that differs is run once more in both arms, one at a time, so that
# a test that only fails under parallel load is not counted; it is reported
# as unsteady instead.
set -uo pipefail
. "$(cd "$(dirname "$0")" && pwd)/lib.sh"
name=zts
so=${ZQ_MODULE:-}
jobs=$JOBS
suites=zend,lang,file,phar,opcache
while [ $# -gt 0 ]; do
  case $1 in
    --short) suites=zend,lang,phar,opcache ;;
    --suites) suites=$2; shift ;;
    -j) jobs=$2; shift ;;
    -j*) jobs=${1#-j} ;;
    --module) so=$2; shift ;;
    --engine) name=$2; shift ;;
    *) echo "usage: $0 [--short] [--suites LIST] [-j N] [--engine NAME] [--module SO]" >&2; exit 2 ;;
  esac
  shift
done
engine=$CACHE/$name
so=${so:-$BUILD/$name/src/modules/zqvault.so}
OUT=$BUILD/engine-suites; [ "$name" = zts ] || OUT=$BUILD/engine-suites-$name
php=$engine/bin/php
[ -x "$php" ] || { echo "engine-suites: no engine at $engine" >&2; exit 1; }
[ -f "$so" ] || { echo "engine-suites: no module at $so" >&2; exit 1; }
so=$(readlink -f "$so")
opcache_so=$("$engine/bin/php-config" --extension-dir)/opcache.so
# grep reads all of its input (not -q): a writer cut off by SIGPIPE would
# fail the pipeline (pipefail).
"$php" -n -d extension="$so" -m | grep -x zqvault >/dev/null || { echo "engine-suites: $so does not load" >&2; exit 1; }

suite_dir() {
  case $1 in
    zend) echo Zend/tests ;; lang) echo tests/lang ;; file) echo ext/standard/tests/file ;;
    phar) echo ext/phar/tests ;; opcache) echo ext/opcache/tests ;;
    *) return 1 ;;
  esac
}
# The suites share helpers across directories (tests/lang includes files of
# Zend/tests, file tests use ext/standard/tests/file/*.inc), so the whole
# test trees are extracted.
parts=(run-tests.php Zend/tests tests ext/standard/tests ext/phar/tests ext/opcache/tests)

# The extraction is kept beside the build, keyed on the tarball; each arm
# runs in a fresh copy, because run-tests writes its scripts and the
# failed tests' outputs next to the tests.
ver=$("$php" -n -r 'echo PHP_VERSION;')
tarball=$CACHE/src/php${ver%.*}_$ver.orig.tar.xz
[ -f "$tarball" ] || { echo "engine-suites: no source tarball of PHP $ver at $tarball" >&2; exit 1; }
pristine=$OUT/php-$ver
if [ ! -f "$pristine/.done" ]; then
  rm -rf "$pristine" && mkdir -p "$pristine"
  tar -C "$pristine" --strip-components=1 -xf "$tarball" "${parts[@]/#/php-$ver/}" || exit 1
  touch "$pristine/.done"
fi

# run ARM SUITE [TEST...]: one run-tests run; its result list goes to
# $OUT/ARM/SUITE.results as "RESULT<TAB>test".
run_arm() {
  local arm=$1 suite=$2; shift 2
  local dir=$OUT/$arm tree=$OUT/$arm/src args=(-n -q --offline --no-progress --no-color)
  [ "$arm" = with ] && args+=(-d "extension=$so")
  [ "$suite" = opcache ] && args+=(-d "zend_extension=$opcache_so")
  mkdir -p "$dir/tmp"
  rsync -a --delete "$pristine/" "$tree/"
  local targets=("$@")
  [ ${#targets[@]} -gt 0 ] || targets=("$(suite_dir "$suite")")
  local j=$jobs; [ $# -gt 0 ] && j=1
  # Tests write fixed names into the temporary directory; each arm its own.
  ( cd "$tree" && TMPDIR=$dir/tmp TEST_PHP_EXECUTABLE=$php NO_INTERACTION=1 \
      "$php" -n run-tests.php "${args[@]}" -j"$j" -W "$dir/$suite.results" "${targets[@]}" \
      >"$dir/$suite.log" 2>&1 )
  [ -s "$dir/$suite.results" ] || { echo "engine-suites: run-tests wrote no results ($arm, $suite); see $dir/$suite.log" >&2; return 1; }
}

# Prints the tests that passed (or failed as expected) without the module and
# ended otherwise with it, or not at all (a run that died on the way):
# "test<TAB>without<TAB>with".
differ() {
  local suite=$1
  awk -F'\t' -v a="$OUT/without/src/" -v b="$OUT/with/src/" \
    'FNR == 1 { p = NR == 1 ? a : b } index($2, p) == 1 { $2 = substr($2, length(p) + 1) }
     NR == FNR { if ($1 == "PASSED" || $1 == "XFAILED") good[$2] = $1; next }
     { seen[$2] = 1 }
     ($2 in good) && $1 != good[$2] { print $2 "\t" good[$2] "\t" $1 }
     END { for (t in good) if (!(t in seen)) print t "\t" good[t] "\tMISSING" }' \
    "$OUT/without/$suite.results" "$OUT/with/$suite.results" | sort
}

rc=0
rm -rf "$OUT/diffs"
IFS=, read -r -a list <<<"$suites"
for suite in "${list[@]}"; do
  suite_dir "$suite" >/dev/null || { echo "engine-suites: unknown suite '$suite'" >&2; exit 2; }
  t0=$SECONDS
  run_arm without "$suite" || { rc=1; continue; }
  run_arm with "$suite" || { rc=1; continue; }
  mapfile -t first < <(differ "$suite")
  steady=() unsteady=()
  if [ ${#first[@]} -gt 0 ]; then
    # Once more, one test at a time, in both arms.
    names=(); for l in "${first[@]}"; do names+=("${l%%$'\t'*}"); done
    cp "$OUT/without/$suite.results" "$OUT/without/$suite.results.all"
    cp "$OUT/with/$suite.results" "$OUT/with/$suite.results.all"
    run_arm without "$suite" "${names[@]}" && run_arm with "$suite" "${names[@]}" || { rc=1; continue; }
    mapfile -t again < <(differ "$suite")
    for l in "${first[@]}"; do
      if printf '%s\n' "${again[@]}" | cut -f1 | grep -xF -- "${l%%$'\t'*}" >/dev/null; then steady+=("$l"); else unsteady+=("$l"); fi
    done
    # Keep the full lists as the result of the run.
    mv "$OUT/without/$suite.results.all" "$OUT/without/$suite.results"
    mv "$OUT/with/$suite.results.all" "$OUT/with/$suite.results"
  fi
  count() { awk -F'\t' -v r="$2" '$1 == r { n++ } END { print n + 0 }' "$OUT/$1/$suite.results"; }
  line=$(printf '%-8s %5d tests: without %d passed %d failed %d skipped; with %d passed %d failed %d skipped; %d only fail with the module, %d unsteady (%d s)' \
    "$suite" "$(wc -l <"$OUT/with/$suite.results")" \
    "$(count without PASSED)" "$(count without FAILED)" "$(count without SKIPPED)" \
    "$(count with PASSED)" "$(count with FAILED)" "$(count with SKIPPED)" \
    "${#steady[@]}" "${#unsteady[@]}" $((SECONDS - t0)))
  echo "$line"
  for l in "${steady[@]}"; do
    printf '  only with the module: %s\n' "$l"
    # The diff tells why; run-tests leaves it next to the test.
    t=${l%%$'\t'*}; d=$OUT/with/src/${t%.phpt}.diff
    [ -f "$d" ] || continue
    { head -n 8 "$d" | cat -v | cut -c1-120; echo; } | sed '/^$/d; s/^/      /'
    # The next suite's copy replaces this tree: keep the whole diff.
    mkdir -p "$OUT/diffs/$(dirname "$t")" && cp "$d" "$OUT/diffs/${t%.phpt}.diff"
  done
  for l in "${unsteady[@]}"; do printf '  unsteady (passed when run alone): %s\n' "$l"; done
  [ ${#steady[@]} -eq 0 ] || rc=1
done
echo "engine-suites: results in $OUT/{without,with}/*.results"
[ -d "$OUT/diffs" ] && echo "engine-suites: diffs of the tests that only fail with the module in $OUT/diffs"
exit $rc
