#!/usr/bin/env bash
# Installs what is missing, then configures and builds everything in build/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# ccache keys on paths relative to the source tree, so that another clone
# (CI's fresh one) reuses what this machine compiled before.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
bash "$root/scripts/deps.sh"
build="${KELVRIN_BUILD_DIR:-$root/build}"
if [ ! -f "$build/build.ninja" ]; then
  # KELVRIN_CMAKE_ARGS: more settings for a new build folder (scripts/test.sh
  # --sanitize passes its own).
  # shellcheck disable=SC2086
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release ${KELVRIN_CMAKE_ARGS:-} >&2
fi
cmake --build "$build" "$@" >&2
