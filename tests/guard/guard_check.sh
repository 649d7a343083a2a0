#!/usr/bin/env bash
# Runs the planted programs of tests/guard under CTest, registered as the
# build registers its tests (planted_project.cmake through
# cmake/testing.cmake) with a limit of 30 s, and checks that each planted
# fault fails the test it is in, named, with the guard's reason, that the
# one sound test passes (its report read and judged) and that no stopped
# server outlives its test.
#
#   tests/guard/guard_check.sh SOURCE_ROOT BUILD
set -uo pipefail
src="$(cd "${1:?source root}" && pwd)"
build="$(cd "${2:?build folder}" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/pids" "$work/build" "$work/project"
cp "$src/tests/guard/planted_project.cmake" "$work/project/CMakeLists.txt"
ln -s "$build/bin" "$work/build/bin"
failed=0
fail() { echo "FAIL: $*"; failed=1; }

if ! cmake -S "$work/project" -B "$work/build" -DKELVRIN_SOURCE="$src" -DKELVRIN_BUILD="$build" \
  -DKELVRIN_TEST_TIME_LIMIT=30 >"$work/configure" 2>&1; then
  fail "the planted project does not configure:"
  sed 's/^/    /' "$work/configure"
else
  rc=0
  (cd "$work/build" && GUARD_PLANTED_PIDS="$work/pids" ctest -j4 --output-on-failure) >"$work/out" 2>&1 || rc=$?
  out="$(cat "$work/out")"
  [ "$rc" != 0 ] || fail "ctest passed the planted faults"
  grep -qE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: Planted\.Passes \.+ +Passed' <<<"$out" ||
    fail "the sound planted test did not pass"

  # expect TEST REASON: TEST failed (not by CTest's own timeout) and its
  # output holds REASON (an extended regular expression).
  expect() {
    local test="$1" reason="$2" section
    if ! grep -qE "^[[:space:]]+[0-9]+ - $test \(Failed\)$" <<<"$out"; then
      fail "$test is not named as failed"
      return
    fi
    # The test's own output: from its status line to the next one.
    section="$(awk -v t="$test" '
      $0 ~ "Test +#[0-9]+: " t " " { on = 1; print; next }
      on && / Test +#[0-9]+: / { on = 0 }
      on { print }' <<<"$out")"
    if grep -qE -- "$reason" <<<"$section"; then
      echo "ok: $test fails: $(grep -oE -- "$reason" <<<"$section" | head -n 1)"
    else
      fail "$test failed without \"$reason\""
    fi
  }
  early='exited with status 0 before its tests ended'
  expect 'Planted\.ExitsZeroBeforeItsFailure' "$early"
  expect 'PlantedMain\.FailsWhenItRuns' "$early"
  expect 'PlantedMain\.FailsWhenItRuns' 'exited with status 0 and wrote no report of its tests'
  expect 'guard_planted_fuzz_seeds' "$early"
  expect 'Planted\.AForkedChildReturnsIntoTheRunner' \
    'ended its test runner 2 times, not 1 \(a forked child that returned into the test runner\?\)'
  # Judged by the program's own report of its tests.
  # (The guard says too that the report came after the parent's exit when
  # it looks before the child wrote it, which the scheduler decides.)
  expect 'Planted\.AForkedParentExitsZeroWhileItsChildFails' \
    'exited with status 0, but its report says Planted\.AForkedParentExitsZeroWhileItsChildFails failed: .*the planted failure in the forked child'
  expect 'Planted\.ReplacesItselfWithARunOfAPassingTest' \
    'its report does not name Planted\.ReplacesItselfWithARunOfAPassingTest, the test it was run for: it names Planted\.Passes$'
  expect 'PlantedMainZero\.FailsAndTheMainSaysNothing' \
    'exited with status 0, but its report says PlantedMainZero\.FailsAndTheMainSaysNothing failed: .*the planted failure the main hides'
  expect 'Planted\.AWaitForAStoppedServerEndsBeforeTheLimit' 'no answer to a ping from the stopped kelvrin-mcp'
  expect 'Planted\.AStoppedServerHangsTheTest' \
    'did not end within its time limit of 30 s; ended it and everything it started: .*kelvrin-mcp \(pid [0-9]+, stopped\).*kelvrin-mcp \(pid [0-9]+, stopped\)'

  # Every stopped server ended with its test.
  for f in bounded hang-inheriting hang-apart; do
    if [ ! -s "$work/pids/$f.pid" ]; then
      fail "the planted test never started its server ($f)"
      continue
    fi
    pid="$(cat "$work/pids/$f.pid")"
    if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = kelvrin-mcp ]; then
      fail "the stopped kelvrin-mcp ($f, pid $pid) outlived its test"
      kill -KILL "$pid" 2>/dev/null
    else
      echo "ok: the stopped kelvrin-mcp ($f) ended with its test"
    fi
  done
  if [ "$failed" != 0 ]; then
    echo "CTest's output:"
    sed 's/^/    /' <<<"$out"
  fi
fi
# The end, reached: test_guard fails a run that leaves this file.
[ -z "${TEST_PREMATURE_EXIT_FILE:-}" ] || rm -f "$TEST_PREMATURE_EXIT_FILE"
exit $failed
