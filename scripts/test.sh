#!/usr/bin/env bash
# Installs what is missing, builds everything, and runs every test.
#
#   scripts/test.sh [--sanitize] [ctest arguments...]
#
# --sanitize builds everything (programs and tests) with AddressSanitizer and
# UndefinedBehaviorSanitizer in build-asan/ and runs the whole suite there; any
# report fails the test that caused it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ "${1:-}" = "--sanitize" ]; then
  shift
  export KELVRIN_BUILD_DIR="${KELVRIN_BUILD_DIR:-$root/build-asan}"
  export KELVRIN_CMAKE_ARGS="-DKELVRIN_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo"
  # Every report stops the program that made it, with its stack.
  export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=0:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1}"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
fi
bash "$root/scripts/build.sh"
bash "$root/scripts/test-deps.sh"
build="${KELVRIN_BUILD_DIR:-$root/build}"
cd "$build"
ctest --output-on-failure -j "$(nproc)" "$@"
