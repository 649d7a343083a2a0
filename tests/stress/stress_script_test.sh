#!/usr/bin/env bash
# Runs scripts/stress.sh on a build folder whose test programs are the
# stand-in (tests/stress/standin.cc), each case with one fault planted, and
# checks the script's exit status and that it names what went wrong.
#
#   tests/stress/stress_script_test.sh SOURCE_ROOT STANDIN GUARD
#
# GUARD is the build's tests/test_guard, which the script runs every run
# under.
set -uo pipefail
src="$(cd "${1:?source root}" && pwd)"
standin="$(cd "$(dirname "${2:?the stand-in test program}")" && pwd)/$(basename "$2")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
build="$work/build"
mkdir -p "$build/tests" "$build/bin"
for name in a_test b_test; do ln -s "$standin" "$build/tests/$name"; done
ln -s "$(cd "$(dirname "${3:?the guard}")" && pwd)/$(basename "$3")" "$build/tests/test_guard"
failed=0
also=""

# check NAME EXIT 'VARIABLE=VALUE...' LINES ABSENT STRESS_ARGUMENTS...
# Runs the script with one copy and no busy loop and the given variables
# (the stand-in's runs counted afresh), and checks its exit status, that
# each of LINES (extended regular expressions, one a line) matches a whole
# line of its output and that no line holds ABSENT (when not empty).
# When `also` names a function, it checks more and prints why it failed.
# Prints "ok: NAME", or "FAIL: NAME: ..." with the output and sets failed=1.
check() {
  local name="$1" want="$2" vars="$3" lines="$4" absent="$5" got=0 out why="" line
  shift 5
  rm -rf "$work/runs"
  mkdir "$work/runs"
  # shellcheck disable=SC2086
  out="$(env KELVRIN_BUILD_DIR="$build" STANDIN_RUNS="$work/runs" $vars \
    bash "$src/scripts/stress.sh" -c 1 -b 0 "$@" 2>&1)" || got=$?
  [ "$got" = "$want" ] || why="exit $got, not $want"
  while IFS= read -r line; do
    [ -z "$line" ] || [ -n "$why" ] || grep -qxE -- "$line" <<<"$out" || why="no line matches \"$line\""
  done <<<"$lines"
  if [ -z "$why" ] && [ -n "$absent" ] && grep -qF -- "$absent" <<<"$out"; then why="\"$absent\" is in the output"; fi
  if [ -z "$why" ] && [ -n "$also" ]; then why="$("$also")"; fi
  also=""
  if [ -z "$why" ]; then
    echo "ok: $name"
  else
    echo "FAIL: $name: $why; the output:"
    sed 's/^/    /' <<<"$out"
    failed=1
  fi
}
b="$(sed 's/[][\.*^$+?(){}|]/\\&/g' <<<"$build")"
two=(-t 'a_test Quick.*' -t 'a_test Quick.*')

# Eight entries, each run outlasting the one second the script starts runs
# for: every entry still runs, once at least (the logs name the entry).
eight=()
for ((i = 0; i < 8; i++)); do eight+=(-t 'a_test Quick.*'); done
each_entry_ran() {
  local i missing=""
  for ((i = 0; i < 8; i++)); do
    compgen -G "$build/stress/copy0-run*-entry$i.log" >/dev/null || missing+=" $i"
  done
  [ -z "$missing" ] || echo "no run of the entries$missing"
}
also=each_entry_ran
check "every entry runs though its turn comes after the time is up" 0 "STANDIN_PAUSE_MS=200" \
  "stress: [0-9]+ runs of 3 tests, 0 failing" "no run started" 1 "${eight[@]}"

check "a test that fails after the first run is named with its failures" 1 "STANDIN_FAULT=fail STANDIN_FAULT_FROM=2" \
  "stress: Quick\.Two: [0-9]+ of [0-9]+ runs failed; first at .*: Failure \(.*\)
stress: [0-9]+ runs of 3 tests, 1 failing" "" 1 "${two[@]}"

check "a run that aborts after its tests passed, after the first run, fails named" 1 "STANDIN_FAULT=abort-at-exit STANDIN_FAULT_FROM=2" \
  "stress: a run of \"a_test Quick\.\*\" exited with status 134 though none of its tests failed \(see $b/stress/copy0-run2-entry1\.log\)
stress: [0-9]+ runs of 3 tests, 0 failing" "" 1 "${two[@]}"

check "with -r too" 1 "STANDIN_FAULT=abort-at-exit STANDIN_FAULT_FROM=2" \
  "stress: a run of \"a_test Quick\.\*\" exited with status 134 though none of its tests failed \(see .*entry1\.log\)" "" -r 2 "${two[@]}"

check "a run that exits 0 before any test, after the first run, fails named" 1 "STANDIN_FAULT=exit-before STANDIN_FAULT_FROM=2" \
  "stress: a run of \"a_test Quick\.\*\" ran no test \(see $b/stress/copy0-run2-entry1\.log\)" "" 1 "${two[@]}"

check "a listed test that no run starts is named" 1 "STANDIN_FAULT=listed-only STANDIN_FAULT_FROM=0 STANDIN_FAULTY=b_test" \
  "stress: tests the entries reach that no run started:
  b_test Quick\.OnlyListed" "a_test Quick.OnlyListed" 1 -t 'a_test Quick.*' -t 'b_test Quick.*'

check "a program that aborts as it lists its tests is named" 1 "STANDIN_FAULT=abort-at-exit STANDIN_FAULT_FROM=0 STANDIN_FAULTY=b_test" \
  "stress\.sh: $b/tests/b_test failed to list its tests \(--gtest_filter=Quick\.One\): exit status 134" "" \
  1 -t 'a_test Quick.*' -t 'b_test Quick.One'

check "a run whose forked child returns into the test runner, after the first run, fails named" 1 "STANDIN_FAULT=fork-returns STANDIN_FAULT_FROM=2" \
  "stress: a run of \"a_test Quick\.\*\" exited with status 1 though none of its tests failed \(see $b/stress/copy0-run2-entry1\.log\)" "" 1 "${two[@]}"

check "a program that lists no test is named" 1 "STANDIN_FAULT=exit-before STANDIN_FAULT_FROM=0" \
  "stress\.sh: \"Quick\.\*\" of the entry \"a_test Quick\.\*\" reaches no test of a_test" "" 1 "${two[@]}"

# The end, reached: test_guard fails a run that leaves this file.
[ -z "${TEST_PREMATURE_EXIT_FILE:-}" ] || rm -f "$TEST_PREMATURE_EXIT_FILE"
exit $failed
