#!/usr/bin/env bash
# Lists the objects a build compiles into kelvrin's programs, for the checks
# that read what the code calls (scripts/check-writes.sh,
# scripts/check-files.sh and scripts/check-layers.sh).
#
#   scripts/build-objects.sh BUILD_DIR [--fuzz]
#
# The programs are the targets named after the folders of cmd/; the objects
# are those the build graph feeds into them, through every library they
# link (ninja -t inputs). So the CMake targets decide what is production:
# a test program, a test build of a program or a test support library is
# never an input of the three programs, whatever its files are called, and
# a production file compiled into a package from any folder is. --fuzz adds
# the objects of the fuzz targets' own sources (internal/PKG/fuzz/), which
# belong to their package.
#
# One line per object, tab-separated:
#   OBJECT  UNIT  SOURCE  DEPFILE
# OBJECT is its path in the build, UNIT the folder of the CMakeLists.txt
# that compiles it (internal/store, internal/mcp/cmdmirror, cmd/kelvrin,
# internal/jsontext/fuzz), SOURCE the compiled file from the source root
# (generated files from the build folder: build/internal/...), DEPFILE "-"
# (the build's own record, ninja -t deps, holds the headers it read; a test
# that compiles an object itself names the compiler's .d file there).
set -euo pipefail

build="$(cd "${1:?usage: scripts/build-objects.sh BUILD_DIR [--fuzz]}" && pwd)"
fuzz="${2:-}"
[ -f "$build/build.ninja" ] && [ -f "$build/compile_commands.json" ] || {
  echo "scripts/build-objects.sh: $build holds no configured build (build.ninja, compile_commands.json)" >&2
  exit 2
}
src="$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")"

programs=()
for dir in "$src"/cmd/*/; do
  programs+=("bin/$(basename "$dir")")
done

# OBJECT -> SOURCE from the compile commands (-o OBJECT ... -c SOURCE).
sources="$(sed -n 's/^  "command": ".* -o \([^ ]*\) -c \([^ "]*\)",\{0,1\}$/\1\t\2/p' "$build/compile_commands.json")"

{
  ninja -C "$build" -t inputs "${programs[@]}" | grep '\.o$'
  if [ "$fuzz" = "--fuzz" ]; then
    printf '%s\n' "$sources" | awk -F'\t' -v src="$src" '
      $1 ~ /^internal\/.*\/fuzz\/CMakeFiles\// && index($2, src "/internal/") == 1 && $2 ~ /\/fuzz\/[^\/]*$/ { print $1 }'
  fi
} | LC_ALL=C sort -u | awk -F'\t' -v src="$src" -v build="$build" -v sources="$sources" '
BEGIN {
  n = split(sources, rows, "\n")
  for (i = 1; i <= n; i++) {
    split(rows[i], f, "\t")
    file = f[2]
    if (index(file, src "/") == 1) file = substr(file, length(src) + 2)
    source[f[1]] = file
  }
}
{
  unit = $0
  if (!sub(/\/CMakeFiles\/.*$/, "", unit)) unit = "."
  print build "/" $0 "\t" unit "\t" (($0 in source) ? source[$0] : "?") "\t-"
}'
