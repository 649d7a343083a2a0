#!/usr/bin/env bash
# Installs what is missing, builds, and runs kelvrin with the arguments given.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/build.sh" --target kelvrin
exec "${KELVRIN_BUILD_DIR:-$root/build}/bin/kelvrin" "$@"
