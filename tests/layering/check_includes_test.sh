#!/usr/bin/env bash
# Runs scripts/check-includes.sh on small planted trees, each a few files
# whose includes make a loop (or only look like one), and on the source tree
# itself, and checks its exit status and that it names the cycle's files in
# order with the include of each step.
#
#   tests/layering/check_includes_test.sh SOURCE_ROOT BUILD_DIR
set -uo pipefail
src="$(cd "${1:?source root}" && pwd)"
build="$(cd "${2:?build folder}" && pwd)"
source "$(dirname "${BASH_SOURCE[0]}")/check_case.sh"

I='#include "internal'
# Each case: name | files of the planted tree, "PATH=TEXT" (printf %b
# escapes) separated by ";" | exit | text the output must hold (printf %b
# escapes). No files: the source tree itself.
cases=(
  'the tree as it is||0|include cycles: none among the'
  'a header and its source, and a use one way|internal/a/x.h=#pragma once\n'"$I"'/b/y.h";internal/a/x.cc='"$I"'/a/x.h"\n'"$I"'/b/y.h";internal/b/y.h=#pragma once;internal/b/y.cc='"$I"'/b/y.h"|0|include cycles: none among the 2 modules'
  'a two-file loop|internal/a/x.h=#pragma once\n'"$I"'/a/y.h";internal/a/x.cc='"$I"'/a/x.h";internal/a/y.h=#pragma once\n\n'"$I"'/a/x.h"|1|include cycle: internal/a/x -> internal/a/y -> internal/a/x\n  internal/a/x.h:2: includes internal/a/y.h\n  internal/a/y.h:3: includes internal/a/x.h\ninclude cycles: 1 found'
  'a three-file loop across packages|internal/a/x.h='"$I"'/b/y.h";internal/b/y.h='"$I"'/c/z.h";internal/c/z.h=#pragma once;internal/c/z.cc='"$I"'/c/z.h"\n'"$I"'/a/x.h"|1|include cycle: internal/a/x -> internal/b/y -> internal/c/z -> internal/a/x\n  internal/a/x.h:1: includes internal/b/y.h\n  internal/b/y.h:1: includes internal/c/z.h\n  internal/c/z.cc:2: includes internal/a/x.h\n'
  'a source alone closing a loop|internal/a/x.h='"$I"'/a/y.h";internal/a/y.h=#pragma once;internal/a/y.cc='"$I"'/a/y.h"\n'"$I"'/a/x.h"|1|include cycle: internal/a/x -> internal/a/y -> internal/a/x\n  internal/a/x.h:1: includes internal/a/y.h\n  internal/a/y.cc:2: includes internal/a/x.h\n'
  'a test including back is no loop|internal/a/x.h='"$I"'/a/y.h";internal/a/y.h=#pragma once;internal/a/y_test.cc='"$I"'/a/x.h";internal/a/x_test.cc='"$I"'/a/y.h"|0|include cycles: none among the 2 modules'
  'a step made by header and source names the header|internal/a/x.cc='"$I"'/a/y.h";internal/a/x.h=#pragma once\n'"$I"'/a/y.h";internal/a/y.h=#pragma once;internal/a/y.cc='"$I"'/a/x.h"|1|internal/a/x.h:2: includes internal/a/y.h\n  internal/a/y.cc:1: includes internal/a/x.h\n'
  'an include spelled with spaces and angle brackets|internal/a/x.h=  #  include <internal/a/y.h>;internal/a/y.h=#pragma once;internal/a/y.cc='"$I"'/a/x.h"|1|include cycle: internal/a/x -> internal/a/y -> internal/a/x\n  internal/a/x.h:1: includes internal/a/y.h'
  'every cycle, those sharing a module too|internal/a/x.h='"$I"'/a/y.h";internal/a/y.h='"$I"'/a/x.h"\n'"$I"'/a/z.h";internal/a/z.h='"$I"'/a/y.h";internal/b/p.h='"$I"'/b/q.h";internal/b/q.h=#pragma once;internal/b/q.cc='"$I"'/b/p.h"|1|include cycle: internal/a/x -> internal/a/y -> internal/a/x\n  internal/a/x.h:1: includes internal/a/y.h\n  internal/a/y.h:1: includes internal/a/x.h\ninclude cycle: internal/a/y -> internal/a/z -> internal/a/y\n  internal/a/y.h:2: includes internal/a/z.h\n  internal/a/z.h:1: includes internal/a/y.h\ninclude cycle: internal/b/p -> internal/b/q -> internal/b/p\n  internal/b/p.h:1: includes internal/b/q.h\n  internal/b/q.cc:1: includes internal/b/p.h\ninclude cycles: 3 found'
  'a loop among the files of a program|internal/a/x.h=#pragma once;cmd/prog/main.cc='"$I"'/a/x.h"\n#include "cmd/prog/run.h";cmd/prog/run.h=#pragma once;cmd/prog/run.cc=#include "cmd/prog/run.h"\n#include "cmd/prog/main.h";cmd/prog/main.h=#include "cmd/prog/run.h"|1|include cycle: cmd/prog/main -> cmd/prog/run -> cmd/prog/main\n  cmd/prog/main.h:1: includes cmd/prog/run.h\n  cmd/prog/run.cc:2: includes cmd/prog/main.h'
  'a file including its own header, and headers of no file|internal/a/x.h=#include <vector>\n'"$I"'/a/gone.h";internal/a/x.cc='"$I"'/a/x.h"\n#include "internal/a/x.cc"|0|include cycles: none among the 1 modules'
)

one_case() {
  local name files want_rc want_text tree entry path text out rc
  IFS='|' read -r name files want_rc want_text <<<"$1"
  tree="$src"
  if [ -n "$files" ]; then
    tree="$row/tree"
    mkdir -p "$tree/internal"
    IFS=';' read -r -a entries <<<"$files"
    for entry in "${entries[@]}"; do
      path="${entry%%=*}"
      text="${entry#*=}"
      mkdir -p "$tree/$(dirname "$path")"
      printf '%b\n' "$text" >"$tree/$path"
    done
  fi
  out="$(bash "$src/scripts/check-includes.sh" "$tree" 2>&1)"
  rc=$?
  want_text="$(printf '%b' "$want_text")"
  if [ "$rc" != "$want_rc" ] || [[ "$out" != *"$want_text"* ]]; then
    echo "FAIL: $name: exit $rc (want $want_rc), output:"
    echo "$out" | sed 's/^/  /'
    echo "  wanted it to hold:"
    echo "$want_text" | sed 's/^/    /'
    failed=1
  else
    echo "ok: $name"
  fi
}
run_cases one_case "${cases[@]}"

# N headers that each include all the others: every cycle among them is
# listed once, up to the listing's bound, and counted past it; in a larger
# knot the search stops at its bound of steps and still fails.
clique() {
  local tree="$1" n="$2" i j
  mkdir -p "$tree/internal/k"
  for ((i = 1; i <= n; i++)); do
    for ((j = 1; j <= n; j++)); do
      [ "$i" = "$j" ] || echo "#include \"internal/k/h$j.h\""
    done >"$tree/internal/k/h$i.h"
  done
}
expect_knot() {
  local name="$1" n="$2" want="$3" out rc
  clique "$work/knot$n" "$n"
  out="$(bash "$src/scripts/check-includes.sh" "$work/knot$n" 2>&1)"
  rc=$?
  if [ "$rc" != 1 ] || [[ "$out" != *"$want"* ]] || [ "$(grep -c '^include cycle: ' <<<"$out")" != 200 ]; then
    echo "FAIL: $name: exit $rc (want 1, 200 cycles listed), output ends:"
    tail -n 3 <<<"$out" | sed 's/^/  /'
    echo "  wanted it to hold: $want"
    failed=1
  else
    echo "ok: $name"
  fi
}
# Cycles through k of 8 modules: C(8,k) (k-1)!, 16064 for k = 2..8.
expect_knot 'every cycle of a knot of 8 headers, counted past the listing' 8 \
  $'(15864 more include cycles not listed)\ninclude cycles: 16064 found'
expect_knot 'a knot of 14 headers stops the search at its bound' 14 \
  'not searched for: the walk stopped after 2000000 steps)'

# No tree to read.
mkdir -p "$work/empty"
out="$(bash "$src/scripts/check-includes.sh" "$work/empty" 2>&1)"
rc=$?
if [ "$rc" != 2 ] || [[ "$out" != *"no internal/"* ]]; then
  echo "FAIL: a folder without internal/: exit $rc (want 2), output: $out"
  failed=1
else
  echo "ok: a folder without internal/"
fi
# The end, reached: test_guard fails a run that leaves this file.
[ -z "${TEST_PREMATURE_EXIT_FILE:-}" ] || rm -f "$TEST_PREMATURE_EXIT_FILE"
exit $failed
