#!/usr/bin/env bash
# Installs what is missing, builds everything, and runs every test.
#
#   scripts/test.sh [--sanitize | --sanitize=mcp | --sanitize=thread] [ctest arguments...]
#
# --sanitize builds everything (programs and tests) with AddressSanitizer and
# UndefinedBehaviorSanitizer in build-asan/ and runs the whole suite there.
# Reports, of the programs the tests run too, are kept in
# build-asan/sanitizer-reports/; any report fails the run.
#
# --sanitize=mcp builds the MCP server's packages, the programs and their
# tests with AddressSanitizer and UndefinedBehaviorSanitizer in
# build-asan-mcp/ and runs the MCP unit and end-to-end tests there (ctest -L
# '^mcp'). Reports, of the programs the tests run too, are kept in
# build-asan-mcp/sanitizer-reports/; any report fails the run.
#
# --sanitize=thread builds the same with ThreadSanitizer in build-tsan/ and
# runs the same tests there. A report ends the program that made it and is
# kept in build-tsan/tsan-reports/; any report fails the run.
#
# Every test runs under tests/guard's test_guard with a time limit (see
# cmake/testing.cmake; sanitizer builds scale the limits): a test that
# hangs fails at its limit, named, with every process it started ended, and
# a run that ends before its tests did fails too.
#
# The tests hand their sanitizer settings to every program they start
# (tests/support/process.h, SanitizerSettings). Before the tests, each
# sanitizer run checks that this holds: tests/started_reports starts a
# child that makes one report of each kind, the reports going to a folder
# of the check's own, and the run would fail on what reached it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
targets=()
labels=()
reports=""
# The server, kelvrin (which it runs as a child), every MCP test, the check
# of the reports of started programs and the guard every test runs under.
mcp_targets=(--target kelvrin-mcp kelvrin mcp_test mcp_cmdmirror_test mcp_e2e_test
             mcp_fuzz_seeds mcp_accept_fuzz_seeds mcp_request_fuzz_seeds mcp_worker_reply_fuzz_seeds
             started_reports_check reporting_child test_guard)
# Reports of AddressSanitizer (leaks included) and UndefinedBehaviorSanitizer
# stop the program that made them, with its stack.
asan_options="abort_on_error=0:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
ubsan_options="halt_on_error=1:print_stacktrace=1"
case "${1:-}" in
  --sanitize)
    shift
    export KELVRIN_BUILD_DIR="${KELVRIN_BUILD_DIR:-$root/build-asan}"
    export KELVRIN_CMAKE_ARGS="-DKELVRIN_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo"
    reports="$KELVRIN_BUILD_DIR/sanitizer-reports"
    rm -rf "$reports"
    mkdir -p "$reports"
    export ASAN_OPTIONS="${ASAN_OPTIONS:-$asan_options:log_path=$reports/asan}"
    export UBSAN_OPTIONS="${UBSAN_OPTIONS:-$ubsan_options:log_path=$reports/ubsan}"
    ;;
  --sanitize=mcp)
    shift
    export KELVRIN_BUILD_DIR="${KELVRIN_BUILD_DIR:-$root/build-asan-mcp}"
    export KELVRIN_CMAKE_ARGS="-DKELVRIN_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo"
    targets=("${mcp_targets[@]}")
    labels=(-L '^mcp')
    reports="$KELVRIN_BUILD_DIR/sanitizer-reports"
    rm -rf "$reports"
    mkdir -p "$reports"
    # One file per program that reported (asan.PID, ubsan.PID), so that a
    # report of a child whose test reads no exit status fails the run too.
    export ASAN_OPTIONS="${ASAN_OPTIONS:-$asan_options:log_path=$reports/asan}"
    export UBSAN_OPTIONS="${UBSAN_OPTIONS:-$ubsan_options:log_path=$reports/ubsan}"
    ;;
  --sanitize=thread)
    shift
    export KELVRIN_BUILD_DIR="${KELVRIN_BUILD_DIR:-$root/build-tsan}"
    export KELVRIN_CMAKE_ARGS="-DKELVRIN_SANITIZE_THREAD=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo"
    targets=("${mcp_targets[@]}")
    labels=(-L '^mcp')
    reports="$KELVRIN_BUILD_DIR/tsan-reports"
    rm -rf "$reports"
    mkdir -p "$reports"
    # One file per program that reported (tsan.PID); the program stops at its
    # first report, so that the test that ran it fails too. No pause at exit:
    # every program the tests run would end a second later.
    # scripts/tsan.supp names what is left out, and why.
    export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:atexit_sleep_ms=0:log_path=$reports/tsan:suppressions=$root/scripts/tsan.supp}"
    ;;
esac
bash "$root/scripts/build.sh" "${targets[@]}"
bash "$root/scripts/test-deps.sh"
build="${KELVRIN_BUILD_DIR:-$root/build}"
cd "$build"
status=0

# Whether a run whose reports went to folder $1 fails: any report there.
reported() { [ -n "$(ls -A "$1")" ]; }

if [ -n "$reports" ]; then
  # A report of a program a test starts fails the run: the check's child
  # makes one of each kind with the settings of this run, but for the
  # folder, which is a scratch one (the real one stays for the real reports).
  scratch="$build/started-reports"
  rm -rf "$scratch"
  mkdir -p "$scratch"
  if ! (
    for name in ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS; do
      [ -z "${!name+set}" ] || export "$name=${!name//"$reports/"/"$scratch/"}"
    done
    "$build/tests/test_guard" --gtest -- "$build/tests/started_reports_check" --gtest_brief=1
  ); then
    echo "test.sh: a report of a program a test starts is lost or does not stop it (see above)" >&2
    status=1
  elif ! reported "$scratch"; then
    echo "test.sh: the reports of the programs the tests start do not reach $scratch: none would fail the run" >&2
    status=1
  else
    echo "test.sh: a report of a program a test starts is kept in the reports and fails the run"
  fi
  rm -rf "$scratch"
fi

ctest --output-on-failure -j "$(nproc)" "${labels[@]}" "$@" || status=$?
if [ -n "$reports" ] && reported "$reports"; then
  echo "Sanitizer reports:" >&2
  cat "$reports"/* >&2
  status=1
fi
exit "$status"
