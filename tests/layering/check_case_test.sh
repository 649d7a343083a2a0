#!/usr/bin/env bash
# Runs run_cases of tests/layering/check_case.sh, which the tests of the
# build checks run their cases with, on planted cases, and checks that a
# case passes only when it said "ok: NAME" and exited 0: one killed, one
# exiting 1 without a word, one that never said ok and one killed after it
# said ok each fail the run, named, beside cases that pass.
#
#   tests/layering/check_case_test.sh SOURCE_ROOT BUILD_DIR
set -uo pipefail
src="$(cd "${1:?source root}" && pwd)"
build="$(cd "${2:?build folder}" && pwd)"
source "$(dirname "${BASH_SOURCE[0]}")/check_case.sh"

# The planted cases: name | what the case does.
planted() {
  local name what
  IFS='|' read -r name what <<<"$1"
  case "$what" in
    pass) echo "ok: $name" ;;
    killed) kill -KILL "$BASHPID" ;;
    exit1) exit 1 ;;
    silent) ;;
    ok-then-killed) echo "ok: $name"; kill -KILL "$BASHPID" ;;
    says-fail) echo "FAIL: $name: the planted failure" ;;
  esac
}

# expect NAME WANT_FAILED TEXT CASE...: run_cases on the cases, apart from
# this run's own count, sets failed to WANT_FAILED and prints TEXT.
results=0
expect() {
  local name="$1" want="$2" text="$3" out
  shift 3
  out="$(failed=0; run_cases planted "$@"; echo "failed=$failed")"
  if [[ "$out" != *"$text"* ]] || [ "$(tail -n 1 <<<"$out")" != "failed=$want" ]; then
    echo "FAIL: $name: output:"
    echo "$out" | sed 's/^/  /'
    echo "  wanted failed=$want and: $text"
    results=1
  else
    echo "ok: $name"
  fi
}
expect 'cases that say ok pass' 0 $'ok: one\nok: two\nok: three\nok: four' 'one|pass' 'two|pass' 'three|pass' 'four|pass'
expect 'a killed case fails' 1 'FAIL: planted kill: the case was ended by signal 9 (KILL)' 'planted kill|killed'
expect 'a case exiting 1 without a word fails' 1 'FAIL: planted exit: the case exited 1' 'planted exit|exit1'
expect 'a case that never says ok fails' 1 'FAIL: planted silence: the case ended without saying "ok: planted silence"' \
  'planted silence|silent'
expect 'a case killed after it said ok fails' 1 'FAIL: late kill: the case was ended by signal 9 (KILL)' 'late kill|ok-then-killed'
expect 'a case saying FAIL fails' 1 'FAIL: said: the planted failure' 'said|says-fail'
# Among passing cases, more than run at once, each fault still named.
expect 'faults among passing cases are each named' 1 \
  $'ok: a\nFAIL: b: the case was ended by signal 9 (KILL)\nok: c\nFAIL: d: the case exited 1\nok: e\nFAIL: f: the case ended without saying "ok: f"\nok: g' \
  'a|pass' 'b|killed' 'c|pass' 'd|exit1' 'e|pass' 'f|silent' 'g|pass'
failed=$results
# The end, reached: test_guard fails a run that leaves this file.
[ -z "${TEST_PREMATURE_EXIT_FILE:-}" ] || rm -f "$TEST_PREMATURE_EXIT_FILE"
exit $failed
