#!/usr/bin/env bash
# Builds the benchmarks in build-bench/ and runs every one of them.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/deps.sh"
build="$root/build-bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVRIN_BUILD_BENCH=ON >&2
cmake --build "$build" >&2
for b in "$build"/bench/*/*_bench "$build"/bin/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" "$@"
done
