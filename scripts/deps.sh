#!/usr/bin/env bash
# Installs the Debian packages (scripts/packages) that a command needs before
# its first step; the check's stages install their own groups as they come.
# Idempotent; installs only what is missing.
#
#   scripts/deps.sh [demo|check]          (default: check)
#   scripts/deps.sh --list [demo|check]   what that command installs in all,
#                                         and how much; installs nothing
set -euo pipefail
. "$(cd "$(dirname "$0")" && pwd)/lib.sh"

# command: groups installed up front | groups its stages install later.
groups_of() {
  case $1 in
    # A compiler and the engine's build dependencies, the engine's source,
    # the tool.
    demo) echo "build source engine-zts tool services |" ;;
    check) echo "build source core tool bench sid services | engine-zts apache debian-php fpm wordpress packaging" ;;
    *) zq_log "no command '$1' (demo or check)"; return 2 ;;
  esac
}

# sizes PACKAGE=VERSION...: "COUNT packages, DOWNLOAD MB to download, INSTALLED MB installed".
sizes() {
  [ $# -gt 0 ] || { echo "nothing"; return 0; }
  apt-cache show --no-all-versions "$@" 2>/dev/null | awk -v n=$# '
    /^Package:/ { if (p) { d += sz; i += is }; p = 1; sz = is = 0 }
    /^Size:/ { sz = $2 } /^Installed-Size:/ { is = $2 }
    END { d += sz; i += is; printf "%d packages, %.0f MB to download, %.0f MB installed\n", n, d / 1e6, i * 1024 / 1e6 }'
}

# simulate [APT-GET OPTION...] -- PACKAGE...: what apt-get would install, as NAME=VERSION.
simulate() {
  local opts=()
  while [ "$1" != -- ]; do opts+=("$1"); shift; done; shift
  apt-get -s "${opts[@]}" install --no-install-recommends "$@" 2>/dev/null |
    awk '/^Inst / { for (f = 3; f <= NF; f++) if ($f ~ /^\(/) { print $2 "=" substr($f, 2); break } }' | sort -u
}

list() {
  local cmd=$1 groups first later all base bare here
  groups=$(groups_of "$cmd") || return 2
  first=${groups%|*} later=${groups#*|}
  # shellcheck disable=SC2086
  all=$(zq_packages $first $later | sort -u)
  echo "$cmd installs these groups of scripts/packages:"
  for g in $first; do printf '  %-11s %s\n' "$g:" "$(zq_packages "$g" | tr '\n' ' ')"; done
  for g in $later; do printf '  %-11s %s (when its stage runs)\n' "$g:" "$(zq_packages "$g" | tr '\n' ' ')"; done
  # A bare Debian 12: its required and essential packages, apt, and git;
  # measured against an empty package database, so that it does not depend
  # on what this machine has.
  base=$(awk '/^Package:/ { p = $2 } /^(Priority: required|Essential: yes)/ { print p }' /var/lib/dpkg/status | sort -u)
  # shellcheck disable=SC2086
  bare=$(comm -13 <(simulate -o Dir::State::status=/dev/null -- $base apt git) \
                  <(simulate -o Dir::State::status=/dev/null -- $base apt git $all))
  # shellcheck disable=SC2086
  echo "on a bare Debian 12 (its required packages, apt and git): $(sizes $bare)"
  # As apt_install does: only what is not installed yet.
  local missing
  missing=$(for p in $all; do dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"; done)
  # shellcheck disable=SC2086
  here=$([ -z "$missing" ] || simulate -- $missing)
  # shellcheck disable=SC2086
  echo "on this machine, still to install: $(sizes $here)"
  if [ "$cmd" = check ]; then
    echo "  and, not on the host: a Debian sid tree in $CACHE/sid and a Debian 13 tree in $CACHE/trixie (debootstrap, then the sid-tree and trixie-tree groups inside them)"
  fi
}

if [ "${1:-}" = --list ]; then
  list "${2:-check}"
  exit
fi
groups=$(groups_of "${1:-check}") || exit 2
# shellcheck disable=SC2086
zq_install ${groups%|*}
