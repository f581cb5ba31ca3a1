#!/usr/bin/env bash
# Installs the Debian packages that building and testing zqvault needs.
# Idempotent; installs only what is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
pkgs=(build-essential autoconf bison re2c pkg-config zlib1g-dev libssl-dev xz-utils
      cmake libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
      python3 python3-cryptography rsync debootstrap dpkg-dev valgrind)
for f in "$here"/cli/DEPENDENCIES "$here"/tests/DEPENDENCIES; do
  [ -f "$f" ] && while read -r p; do [ -n "$p" ] && [ "${p#\#}" = "$p" ] && pkgs+=("$p"); done < "$f"
done
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" != 0 ]; then echo "deps: missing ${missing[*]}; run as root" >&2; exit 1; fi
echo "deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get install -o DPkg::Lock::Timeout=900 -y --no-install-recommends "${missing[@]}" >&2 \
  || { apt-get -o DPkg::Lock::Timeout=900 update >&2 && apt-get install -o DPkg::Lock::Timeout=900 -y --no-install-recommends "${missing[@]}" >&2; }
