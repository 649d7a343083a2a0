#!/usr/bin/env bash
# Checks the package graph of internal/ and cmd/.
#
#   scripts/check-layers.sh [SOURCE_ROOT]
#
# The table below is the one statement of the order of the packages: each
# package may include only itself and the packages above it, so no include
# points upward and the graph can hold no cycle. The programs in cmd/ stand
# above every package. A package's fuzz/ folder belongs to the package.
#
# Every source and header (test sources, *_test.cc, excepted: a test may use
# a higher package to build its fixture) is scanned for
# `#include "internal/..."`; the check also wants every package a file
# includes listed in the DEPS of its folder's CMakeLists.txt, so the build
# declares each edge it uses. A failure names the file, the line and the
# include. Exit status: 0 when the graph holds, 1 otherwise.
set -euo pipefail

# package      what it holds (README's Layout section lists the same order)
LAYERS='
base           the lowest helpers: errors, UTF-8, strings, float text, descriptors
buildinfo      version and revision of the build
jsontext       the JSON layer: raw documents, numbers kept as text, one nesting limit
cliutil        small shared helpers: atomic files, cancellable contexts, pacing, paths
textfmt        the fixed text forms: quoting, durations, times, control characters
config         configuration file, environment, keyring
client         HTTP client: tiers, retries, pacing, cache, dry run, masking
command        the command-line framework: commands, typed flags, parsing, help, completion
flagset        the single-dash flag parser of kelvrin-mcp and kelvrin-onboard
tabwriter      the tab-aligned table writer
store          the SQLite store: schema, migrations, records, full-text search
output         the output pipeline: JSON, selection, compaction, CSV, tables, cards, --deliver
onboarding     kelvrin-onboard: plan validation, the guided run, evidence checks
selfupdate     signed self-update: manifest, release, staging, activation
cmdcore        what every command stands on: root flags, errors and exit statuses, the client
localdata      read path, provenance, write-through, sync, search, analytics, tail, import
endpoints      the endpoint command template and its rows, one file per group
management     management-apps: discovery, sanitising, configuration fields
toolkit        the integration generators: offerwall, snippets, payloads, callbacks, widgets
setup          setup, credentials, purge, skill installer, doctor, feedback
cli            the root of the command tree: wiring, profiles, agent-context, which, api, update
mcp/tool       the MCP tool type
mcp/cmdmirror  the MCP mirror of the command tree
mcp            the MCP server: protocol, stdio and HTTP transports, tools
'

if [ "${1:-}" = "--table" ]; then
  # The table alone, for README and for readers.
  printf '%s\n' "$LAYERS" | sed '/^$/d'
  exit 0
fi

root="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
cd "$root"

# Sources (not tests) under internal/ and cmd/, one per line.
sources="$(find internal cmd -type f \( -name '*.cc' -o -name '*.h' \) ! -name '*_test.cc' | LC_ALL=C sort)"
# CMake folders of packages (not fuzz/) and programs.
lists="$(find internal cmd -name CMakeLists.txt ! -path '*/fuzz/*' | LC_ALL=C sort)"

printf '%s\n' "$sources" | awk -v layers="$LAYERS" -v lists="$lists" '
function pkg_of(path,    p, best) {
  # The longest package whose folder holds path (mcp/tool before mcp).
  best = ""
  for (p in rank) {
    if (index(path, "internal/" p "/") == 1 && length(p) > length(best)) best = p
  }
  return best
}
function fail(msg) { print msg; bad = 1 }
function read_deps(file, key,    line, text, words, n, i, on) {
  # The DEPS words of the kelvrin_package/kelvrin_program call in file.
  text = ""
  while ((getline line < file) > 0) {
    sub(/#.*/, "", line)
    text = text " " line
  }
  close(file)
  gsub(/[()]/, " ", text)
  n = split(text, words, /[ \t]+/)
  on = 0
  for (i = 1; i <= n; i++) {
    if (words[i] == "DEPS") { on = 1; continue }
    if (words[i] ~ /^[A-Z_]+$/ || words[i] ~ /^kelvrin_(package|program|embed)$/) { on = 0; continue }
    if (on && words[i] != "") declared[key, words[i]] = 1
  }
}
BEGIN {
  n = split(layers, rows, "\n")
  count = 0
  for (i = 1; i <= n; i++) {
    split(rows[i], f, /[ \t]+/)
    if (f[1] == "") continue
    rank[f[1]] = ++count
  }
  m = split(lists, files, "\n")
  for (i = 1; i <= m; i++) {
    file = files[i]
    if (file == "") continue
    dir = file
    sub(/\/CMakeLists.txt$/, "", dir)
    if (dir ~ /^cmd\//) { read_deps(file, dir); continue }
    p = dir
    sub(/^internal\//, "", p)
    if (!(p in rank)) {
      fail(file ": package " p " is not in the table of scripts/check-layers.sh")
      continue
    }
    has_list[p] = 1
    read_deps(file, p)
  }
  for (p in rank) {
    if (!(p in has_list)) fail("scripts/check-layers.sh: package " p " has no internal/" p "/CMakeLists.txt")
  }
}
{
  file = $0
  if (file ~ /^cmd\//) {
    src = file
    sub(/\/[^\/]*$/, "", src)
    src_rank = count + 1
    deps_key = src
  } else {
    src = pkg_of(file)
    if (src == "") { fail(file ": not inside any package of the table"); next }
    src_rank = rank[src]
    # A fuzz target is its own CMake target, with its own DEPS.
    deps_key = (file ~ /\/fuzz\//) ? "" : src
  }
  lineno = 0
  while ((getline line < file) > 0) {
    lineno++
    if (line !~ /^[ \t]*#[ \t]*include[ \t]*[<"]internal\//) continue
    inc = line
    sub(/^[^<"]*[<"]/, "", inc)
    sub(/[>"].*$/, "", inc)
    dst = pkg_of(inc)
    where = file ":" lineno ": #include \"" inc "\""
    if (dst == "") { fail(where ": no package of the table holds it"); continue }
    if (dst == src) continue
    if (rank[dst] > src_rank) {
      fail(where ": upward include: " src " (layer " src_rank ") may include only packages above it, and " dst " is layer " rank[dst])
      continue
    }
    name = dst
    gsub(/\//, "_", name)
    if (deps_key != "" && !((deps_key, name) in declared)) {
      cm = (deps_key ~ /^cmd\//) ? deps_key : "internal/" deps_key
      fail(where ": " cm "/CMakeLists.txt does not list " name " in DEPS")
    }
  }
  close(file)
}
END {
  if (bad) {
    print "package graph: broken (the order is the table in scripts/check-layers.sh)"
    exit 1
  }
  print "package graph: " count " packages in order, no upward include, every edge declared"
}
'
