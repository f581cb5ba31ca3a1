#!/usr/bin/env bash
# Installs the Debian packages that the check's set-up needs (scripts/packages;
# the stages that need more install their own groups). Idempotent; installs
# only what is missing.
set -euo pipefail
. "$(cd "$(dirname "$0")" && pwd)/lib.sh"
zq_install build source core tool bench sid
