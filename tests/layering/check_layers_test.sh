#!/usr/bin/env bash
# Runs scripts/check-layers.sh on copies of the source tree, each changed by
# one case of the table below, and checks its exit status and that it names
# the offending file, line and include.
#
#   tests/layering/check_layers_test.sh SOURCE_ROOT
set -uo pipefail
src="$(cd "${1:?source root}" && pwd)"
source "$(dirname "${BASH_SOURCE[0]}")/check_case.sh"

# Each case: name | change (shell run inside the copy) | exit | text the
# output must hold.
cases=(
  'the tree as it is||0|no upward include, every edge declared'
  'upward include from a low package|echo "#include \"internal/cli/root.h\"" >> internal/store/records.cc|1|internal/store/records.cc:LAST: #include "internal/cli/root.h": upward include: store'
  'two packages that would form a cycle|echo "#include \"internal/textfmt/textfmt.h\"" >> internal/jsontext/json.h|1|internal/jsontext/json.h:LAST: #include "internal/textfmt/textfmt.h": upward include: jsontext'
  'a sub-package including its parent|echo "#include \"internal/mcp/http.h\"" >> internal/mcp/tool/tool.h|1|upward include: mcp/tool'
  'a fuzz target including a higher package|echo "#include \"internal/mcp/http.h\"" >> internal/jsontext/fuzz/jsontext_fuzz.cc|1|internal/jsontext/fuzz/jsontext_fuzz.cc:LAST: #include "internal/mcp/http.h": upward include'
  'an include spelled with spaces and angle brackets|echo "  #  include <internal/setup/setup.h>" >> internal/output/output.h|1|internal/output/output.h:LAST: #include "internal/setup/setup.h": upward include'
  'an edge the build does not declare|sed -i "s/ output textfmt LIBS/ output LIBS/" internal/endpoints/CMakeLists.txt|1|#include "internal/textfmt/controls.h": internal/endpoints/CMakeLists.txt does not list textfmt in DEPS'
  'a program including a package it does not link|sed -i "s/DEPS cli cmdcore/DEPS cli/" cmd/kelvrin/CMakeLists.txt|1|#include "internal/cmdcore/errors.h": cmd/kelvrin/CMakeLists.txt does not list cmdcore'
  'a package missing from the order|mkdir internal/extra && echo "kelvrin_package(extra)" > internal/extra/CMakeLists.txt && touch internal/extra/extra.cc|1|internal/extra/CMakeLists.txt: package extra is not in the table'
  'an include of no package|echo "#include \"internal/nowhere/x.h\"" >> internal/base/error.h|1|#include "internal/nowhere/x.h": no package of the table holds it'
  'a test may use a higher package|echo "#include \"internal/cli/root.h\"" > internal/store/fixture_test.cc|0|no upward include'
  'a package opening another package namespace|printf "namespace kelvrin::cli {\\nint x;\\n}\\n" >> internal/toolkit/iframe.cc|1|namespace kelvrin::cli is kelvrin::toolkit'
  'a namespace block of forward declarations|printf "namespace kelvrin::store {\\nclass Store;\\nstruct Row;  // a row\\n}\\n" >> internal/toolkit/iframe.h|0|each package opens only its own'
  'a namespace nested in the package one|printf "namespace kelvrin::toolkit::detail {\\nint z;\\n}\\n" >> internal/toolkit/iframe.cc|0|each package opens only its own'
  'a test opening another namespace|printf "namespace kelvrin::output {\\nint t;\\n}\\n" >> internal/toolkit/iframe_test.cc|1|namespace kelvrin::output is kelvrin::toolkit'
  'a package lifting its own names into kelvrin|printf "namespace kelvrin {\\nusing toolkit::Widget;\\nnamespace tk = kelvrin::toolkit::detail;\\n}\\n" >> internal/toolkit/iframe.h|0|each package opens only its own'
  'a package lifting another package names into kelvrin|printf "namespace kelvrin {\\nusing output::Printer;\\n}\\n" >> internal/toolkit/iframe.h|1|namespace kelvrin is kelvrin::toolkit'"'"'s only for forward declarations and lifting its own names, not for: using output::Printer;'
  'base defining outside its namespace|sed -i "s/^namespace kelvrin::base::strings {/namespace kelvrin::strings {/" internal/base/strings.cc|1|internal/base/strings.cc'
  'a test helper outside kelvrin::testing|printf "namespace kelvrin::helpers {\\nint y;\\n}\\n" >> tests/support/digest.h|1|namespace kelvrin::helpers is kelvrin::testing'
  'a program may include any package, once it links it|echo "#include \"internal/setup/setup.h\"" >> cmd/kelvrin-onboard/main.cc|1|cmd/kelvrin-onboard/CMakeLists.txt does not list setup in DEPS'
)

for c in "${cases[@]}"; do
  IFS='|' read -r name change want_rc want_text <<<"$c"
  new_copy check-layers.sh tests/support
  (cd "$copy" && eval "$change") || { echo "FAIL: $name: the change did not apply"; failed=1; continue; }
  expect_check "$name" check-layers.sh "$want_rc" "$want_text"
done
# README's Layout lists the packages in the order of the table.
want="$(bash "$src/scripts/check-layers.sh" --table | awk '{print $1}')"
have="$(sed -n '/^## Layout/,/^## /p' "$src/README.md" | sed -n 's/^| `internal\/\([^`]*\)`.*/\1/p')"
if [ "$want" != "$have" ]; then
  echo "FAIL: README's Layout does not follow the table of scripts/check-layers.sh"
  diff <(echo "$want") <(echo "$have") | sed 's/^/  /'
  failed=1
else
  echo "ok: README's Layout follows the table"
fi
exit $failed
