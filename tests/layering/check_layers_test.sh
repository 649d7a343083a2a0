#!/usr/bin/env bash
# Runs scripts/check-layers.sh on probe objects, each a small file compiled
# as the build compiles one package or program, in a copy of the source tree
# that a case may change too, and checks its exit status and that it names
# the offending file, line and include or symbol.
#
#   tests/layering/check_layers_test.sh SOURCE_ROOT BUILD_DIR
set -uo pipefail
src="$(cd "${1:?source root}" && pwd)"
build="$(cd "${2:?build folder}" && pwd)"
source "$(dirname "${BASH_SOURCE[0]}")/check_case.sh"

U='may use only packages above it'
# A case that changes the tree alone compiles this probe, which breaks nothing.
QUIET='internal/base|internal/base/probe.cc|namespace kelvrin::base {\nint probe_value = 1;\n}'

# Each case: name | change (shell run inside the copy) | unit that compiles
# the probe | probe file | its text | exit | text the output must hold. No
# change and no probe: the whole build.
cases=(
  'the tree as it is|||||0|no upward include or call, every edge declared'
  # Includes, as the compiler read them.
  'upward include from a low package||internal/store|internal/store/probe.cc|#include "internal/cli/root.h"|1|internal/store/probe.cc:1: upward: store (layer 13) '"$U"', and cli is layer 23: reaches internal/cli/root.h'
  'two packages that would form a cycle||internal/jsontext|internal/jsontext/probe.cc|#include "internal/textfmt/textfmt.h"|1|internal/jsontext/probe.cc:1: upward: jsontext (layer 3) '"$U"', and textfmt is layer 6'
  'a sub-package including its parent||internal/mcp/cmdmirror|internal/mcp/cmdmirror/probe.cc|#include "internal/mcp/http.h"|1|upward: mcp/cmdmirror (layer 25) '"$U"', and mcp is layer 26'
  'a fuzz target including a higher package||internal/jsontext/fuzz|internal/jsontext/fuzz/probe.cc|#include "internal/mcp/http.h"|1|internal/jsontext/fuzz/probe.cc:1: upward: jsontext (layer 3)'
  'an include spelled with spaces and angle brackets||internal/output|internal/output/probe.cc|  #  include <internal/setup/setup.h>|1|internal/output/probe.cc:1: upward: output (layer 14) '"$U"', and setup is layer 22'
  'an include through ".." from the folder||internal/store|internal/store/probe.cc|#include "../cli/root.h"|1|internal/store/probe.cc:1: upward: store (layer 13) '"$U"', and cli is layer 23: reaches internal/cli/root.h'
  'an include through ".." from the root||internal/store|internal/store/probe.cc|#include "../../internal/cli/root.h"|1|internal/store/probe.cc:1: include written with "..", write it from the source root'
  'an include through a header of its own||internal/store|internal/store/probe.cc|#include "internal/store/probe.h"|1|internal/store/probe.cc: upward: store (layer 13) '"$U"', and cli is layer 23: reaches internal/cli/root.h'
  'an edge the build does not declare||internal/tabwriter|internal/tabwriter/probe.cc|#include "internal/jsontext/json.h"|1|internal/tabwriter/probe.cc:1: internal/tabwriter/CMakeLists.txt does not list jsontext in DEPS'
  'a program including a package it does not link||cmd/kelvrin-onboard|cmd/kelvrin-onboard/probe.cc|#include "internal/setup/setup.h"|1|cmd/kelvrin-onboard/probe.cc:1: cmd/kelvrin-onboard/CMakeLists.txt does not list setup in DEPS'
  'test support in a package||internal/output|internal/output/probe.cc|#include "tests/support/digest.h"|1|internal/output/probe.cc:1: reaches tests/support/digest.h: test support is for test programs'
  'an include of no package|mkdir internal/nowhere && touch internal/nowhere/x.h|internal/base|internal/base/probe.cc|#include "internal/nowhere/x.h"|1|internal/base/probe.cc:1: reaches internal/nowhere/x.h, which no package of the table holds'
  # Symbols: what an object calls and defines.
  'a call into a higher package that no header declares||internal/store|internal/store/probe.cc|#define CLI_OPEN namespace kelvrin { namespace cli {\nCLI_OPEN int ProbeRun(); } }\nnamespace kelvrin::store {\nint Probe() { return cli::ProbeRun(); }\n}|1|internal/store/probe.cc:2: upward: store (layer 13) '"$U"', and cli is layer 23: calls kelvrin::cli::ProbeRun()'
  'a definition in the global namespace||internal/toolkit|internal/toolkit/probe.cc|int ProbeGlobal() { return 1; }|1|internal/toolkit/probe.cc:1: defines outside its package namespace kelvrin::toolkit: ProbeGlobal()'
  'a namespace opened through a macro||internal/toolkit|internal/toolkit/probe.cc|#define CLI_OPEN namespace kelvrin::cli {\nCLI_OPEN\nint probe_value = 1;\n}|1|internal/toolkit/probe.cc:3: defines outside its package namespace kelvrin::toolkit: kelvrin::cli::probe_value'
  'an indented namespace of another package||internal/toolkit|internal/toolkit/probe.cc|  namespace kelvrin::cli {\n  int probe_value = 1;\n  }|1|internal/toolkit/probe.cc:2: namespace kelvrin::cli is kelvrin::toolkit'
  'a program defining more than main||cmd/kelvrin|cmd/kelvrin/probe.cc|int Helper() { return 1; }|1|cmd/kelvrin/probe.cc:1: defines for the rest of the program, and a program defines main alone'
  'what a package defines in its own namespace||internal/toolkit|internal/toolkit/probe.cc|#include "internal/base/strings.h"\nnamespace kelvrin::toolkit {\nnamespace {\nint hidden() { return 2; }\n}\nint probe_value = hidden();\nnamespace detail { int Probe() { return 1; } }\n}|0|'
  'the allocator settings base defines by their C name||internal/base|internal/base/allocator.cc|extern const char* const malloc_conf;\nconst char* const malloc_conf = "x";|0|'
  'the allocator settings outside base||internal/store|internal/store/probe.cc|extern const char* const malloc_conf;\nconst char* const malloc_conf = "x";|1|internal/store/probe.cc:1: defines outside its package namespace kelvrin::store: malloc_conf'
  # The table and the CMake folders.
  'a package missing from the order|mkdir internal/extra && echo "kelvrin_package(extra)" > internal/extra/CMakeLists.txt && touch internal/extra/extra.cc|'"$QUIET"'|1|internal/extra/CMakeLists.txt: package extra is not in the table'
  # Namespaces, as the files open them.
  'a package opening another package namespace|printf "namespace kelvrin::cli {\\nint x;\\n}\\n" >> internal/toolkit/iframe.cc|'"$QUIET"'|1|namespace kelvrin::cli is kelvrin::toolkit'
  'a namespace block of forward declarations|printf "namespace kelvrin::store {\\nclass Store;\\nstruct Row;  // a row\\n}\\n" >> internal/toolkit/iframe.h|'"$QUIET"'|0|each package opens only its own'
  'a namespace nested in the package one|printf "namespace kelvrin::toolkit::detail {\\nint z;\\n}\\n" >> internal/toolkit/iframe.cc|'"$QUIET"'|0|each package opens only its own'
  'a test opening another namespace|printf "namespace kelvrin::output {\\nint t;\\n}\\n" >> internal/toolkit/iframe_test.cc|'"$QUIET"'|1|namespace kelvrin::output is kelvrin::toolkit'
  'a package lifting its own names into kelvrin|printf "namespace kelvrin {\\nusing toolkit::Widget;\\nnamespace tk = kelvrin::toolkit::detail;\\n}\\n" >> internal/toolkit/iframe.h|'"$QUIET"'|0|each package opens only its own'
  'a package lifting another package names into kelvrin|printf "namespace kelvrin {\\nusing output::Printer;\\n}\\n" >> internal/toolkit/iframe.h|'"$QUIET"'|1|namespace kelvrin is kelvrin::toolkit'"'"'s only for forward declarations and lifting its own names, not for: using output::Printer;'
  'base defining outside its namespace|sed -i "s/^namespace kelvrin::base::strings {/namespace kelvrin::strings {/" internal/base/strings.cc|'"$QUIET"'|1|internal/base/strings.cc'
  'a test helper outside kelvrin::testing|printf "namespace kelvrin::helpers {\\nint y;\\n}\\n" >> tests/support/digest.h|'"$QUIET"'|1|namespace kelvrin::helpers is kelvrin::testing'
  'a test may include a higher package|echo "#include \"internal/cli/root.h\"" > internal/store/fixture_test.cc|'"$QUIET"'|0|no upward include or call'
)

one_case() {
  local name change unit file text want_rc want_text
  IFS='|' read -r name change unit file text want_rc want_text <<<"$1"
  new_copy
  if [ -n "$change" ]; then
    (cd "$copy" && eval "$change") || { echo "FAIL: $name: the change did not apply"; return; }
  fi
  if [ "$file" = internal/store/probe.cc ] && [[ "$text" == *probe.h* ]]; then
    printf '#pragma once\n#include "internal/cli/root.h"\n' >"$copy/internal/store/probe.h"
  fi
  [ -z "$unit" ] || probe "$unit" "$file" "$text"
  expect_check "$name" check-layers.sh "$want_rc" "$want_text"
}
run_cases one_case "${cases[@]}"

# README's Layout lists the packages in the order of the table, each with
# what the table says it holds.
want="$(bash "$src/scripts/check-layers.sh" --table | sed 's/^\([^ ]*\)  *\(.*\)$/\1 | \2/')"
have="$(sed -n '/^## Layout/,/^## /p' "$src/README.md" | sed -n 's/^| `internal\/\([^`]*\)` | \(.*\) |$/\1 | \2/p')"
if [ "$want" != "$have" ]; then
  echo "FAIL: README's Layout does not follow the table of scripts/check-layers.sh"
  diff <(echo "$want") <(echo "$have") | sed 's/^/  /'
  failed=1
else
  echo "ok: README's Layout follows the table, row for row"
fi
# The end, reached: test_guard fails a run that leaves this file.
[ -z "${TEST_PREMATURE_EXIT_FILE:-}" ] || rm -f "$TEST_PREMATURE_EXIT_FILE"
exit $failed
