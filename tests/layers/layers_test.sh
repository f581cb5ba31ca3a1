#!/usr/bin/env bash
# The folders' include graph points down only and has no circle, engine
# headers stay above the core, the core never prints, and only glue/compat.h
# asks which engine it is built against.
#   tests/layers/layers_test.sh [SOURCE_ROOT]
# Prints every include that breaks a rule and fails if there is one.
set -uo pipefail
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root" || exit 1

# What each folder may include besides itself. "engine" is any PHP header;
# "root" the headers beside config.m4. module/ reaches loader/ only through
# its contract headers and wrapper/ only through wrapper/wrapper.h (the
# operations in wrapper/ops.h are the wrapper's own). The core is codec/
# (the format, keys, owners that wipe), files/ above it (file safety) and
# archive/ above both.
declare -A may=(
  [codec]=""
  [files]="codec"
  [archive]="codec files"
  [cli]="codec files archive root"
  [glue]="codec files archive engine"
  [loader]="codec files archive glue engine"
  [wrapper]="codec files archive glue engine"
  [module]="codec files archive glue engine root loader/hook.h loader/password.h loader/refusal_log.h loader/rule.h wrapper/wrapper.h"
)
core="codec files archive"
bad=0
complain() { echo "$1"; bad=1; }

# The table itself: no folder may reach itself through what it may include
# (a header named alone counts as its folder), or the floors are a circle.
for dir in "${!may[@]}"; do
  reached=" " todo="${may[$dir]}"
  while [ -n "${todo// /}" ]; do
    next=
    for a in $todo; do
      a=${a%%/*}
      case $reached in *" $a "*) continue ;; esac
      reached="$reached$a "
      [ -n "${may[$a]+x}" ] && next="$next ${may[$a]}"
    done
    todo=$next
  done
  case $reached in *" $dir "*) complain "layers table: $dir/ may reach itself (a circle)" ;; esac
done

for dir in "${!may[@]}"; do
  for f in $(find "$dir" -name '*.cpp' -o -name '*.h' | sort); do
    while IFS= read -r line; do
      name=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]([^">]+)[">].*/\1/' <<<"$line")
      # Where the compiler finds it: a quoted name beside the including file
      # first; either kind from the root, which is on the include path. The
      # path is taken apart ("module/../wrapper/x.h" is wrapper/x.h), so a
      # folder is judged by what it reaches, however the name is spelled.
      path=
      case $line in *'<'*) ;; *) [[ -f $(dirname "$f")/$name ]] && path=$(dirname "$f")/$name ;; esac
      [[ -z $path && -f $name ]] && path=$name
      if [ -n "$path" ]; then
        name=$(realpath -ms --relative-to=. "$path")
        case $name in ../*) target=outside ;; */*) target=${name%%/*} ;; *) target=root ;; esac
      else
        case $line in *'<'*)
          # A system header, unless it is one of the engine's.
          case $name in php.h|php_*.h|zend*.h|Zend/*|main/*|ext/*|TSRM*|SAPI.h|sapi/*) target=engine ;; *) continue ;; esac ;;
        *) target=engine ;;
        esac
      fi
      [ "$target" = "$dir" ] && continue
      ok=0
      for a in ${may[$dir]}; do
        [ "$a" = "$target" ] || [ "$a" = "$name" ] && ok=1
      done
      [ $ok = 1 ] || complain "$f: includes $name ($target), which $dir/ may not"
    done < <(grep -E '^[[:space:]]*#[[:space:]]*include' "$f")
  done
done

# Every test of the engine's version or thread safety sits in one header
# (the stub generator's arginfo is written by the engine's tool, not here).
while IFS= read -r hit; do
  complain "$hit: engine variant test outside glue/compat.h"
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*(if|ifdef|ifndef|elif|elifdef|elifndef)\b.*\b(ZTS|PHP_VERSION_ID|PHP_(MAJOR|MINOR|RELEASE)_VERSION|ZEND_(MODULE|EXTENSION)_API_NO)\b' \
           --include='*.cpp' --include='*.h' \
           codec files archive cli glue loader wrapper module php_zqvault.h | grep -v '^glue/compat\.h:')

# The core reports named reasons and never prints: no call that writes to
# a terminal, a stream or the log (a comment may name them).
while IFS= read -r hit; do
  complain "$hit: prints in the core (return a named reason)"
done < <(grep -rnE '(^|[^[:alnum:]_.>])(printf|fprintf|vprintf|vfprintf|dprintf|vdprintf|puts|fputs|putchar|perror|syslog|vsyslog)[[:space:]]*\(|std::(cout|cerr|clog|wcout|wcerr)|(^|[^[:alnum:]_])(stdout|stderr)([^[:alnum:]_]|$)|#[[:space:]]*include[[:space:]]*<(iostream|syslog\.h)>' \
           --include='*.cpp' --include='*.h' $core | grep -vE '^[^:]+:[0-9]+:[[:space:]]*(//|/?\*)')

# Compression is the codec's: module/ takes its size bounds and magic checks
# from it and includes no zlib header of its own.
while IFS= read -r hit; do
  complain "$hit: zlib header in module/ (ask the codec)"
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](zlib|zconf)\.h[">]' module)

[ $bad = 0 ] && echo "layers: includes point down only, no circle; the core prints nothing; engine variant tests only in glue/compat.h"
exit $bad
