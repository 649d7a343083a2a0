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
# include.
#
# Namespaces: each package has its own, named after its folder: internal/X
# is kelvrin::X and internal/mcp/cmdmirror is kelvrin::mcp::cmdmirror. Every
# source, header, test and fuzz target of internal/ is scanned for the
# namespaces it opens at the start of a line, and may open only
#   - its package's namespace, or one nested in it (kelvrin::X::detail),
#     written either in full or as `namespace detail {` once the package's
#     namespace is open in that file;
#   - anonymous namespaces and namespace aliases (`namespace fs = ...;`);
#   - another package's namespace for forward declarations only: a block
#     that holds nothing but `struct N;`, `class N;` or `enum class N : T;`
#     lines (and blank or comment lines), so a header need not include the
#     other package's header to name one of its types;
#   - the root namespace kelvrin for lifting the package's own names into
#     it: a block of `using X::Name;` and `namespace N = X::M;` lines where X
#     is the package (base lifts Error, Result, strings, utf8 and floattext,
#     which every package reads as kelvrin::Error, kelvrin::strings, ...).
# The shared test helpers of tests/support live in kelvrin::testing alone,
# under the same rules.
# Exit status: 0 when the graph and the namespaces hold, 1 otherwise.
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

status=0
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
' || status=1

# Every file of a package (tests and fuzz targets too) and of tests/support.
ns_roots=internal; [ -d tests/support ] && ns_roots="internal tests/support"
# shellcheck disable=SC2086
all_files="$(find $ns_roots -type f \( -name '*.cc' -o -name '*.h' \) | LC_ALL=C sort)"
printf '%s\n' "$all_files" | awk -v layers="$LAYERS" '
function fail(msg) { print msg; bad = 1 }
# True for a using-declaration or namespace alias that names something of
# the package of the file (own, less its leading kelvrin::).
function lifts_own(line,    rel, m) {
  rel = substr(own, length("kelvrin::") + 1)
  if (match(line, /^[ \t]*using[ \t]+[A-Za-z_:0-9]+[ \t]*;/)) {
    m = line; sub(/^[ \t]*using[ \t]+/, "", m); sub(/^::/, "", m); sub(/^kelvrin::/, "", m)
    return index(m, rel "::") == 1
  }
  if (match(line, /^[ \t]*namespace[ \t]+[A-Za-z_][A-Za-z0-9_]*[ \t]*=[ \t]*[A-Za-z_:0-9]+[ \t]*;/)) {
    m = line; sub(/^[^=]*=[ \t]*/, "", m); sub(/^::/, "", m); sub(/^kelvrin::/, "", m)
    return index(m, rel "::") == 1
  }
  return 0
}
BEGIN {
  n = split(layers, rows, "\n")
  for (i = 1; i <= n; i++) {
    split(rows[i], f, /[ \t]+/)
    if (f[1] != "") pkgs[f[1]] = 1
  }
}
{
  file = $0
  if (file ~ /^tests\/support\//) {
    own = "kelvrin::testing"
  } else {
    # The longest package whose folder holds the file (mcp/tool before mcp).
    best = ""
    for (p in pkgs) if (index(file, "internal/" p "/") == 1 && length(p) > length(best)) best = p
    if (best == "") next  # the graph check reports it
    own = "kelvrin::" best
    gsub(/\//, "::", own)
  }
  opened = 0; fwd = ""; lineno = 0
  while ((getline line < file) > 0) {
    lineno++
    if (fwd != "") {
      # Inside a foreign namespace: forward declarations only.
      if (line ~ /^}/) { fwd = ""; fwd_bad = 0; continue }
      if (fwd_bad) continue
      if (line ~ /^[ \t]*$/ || line ~ /^[ \t]*\/\//) continue
      if (line ~ /^[ \t]*(struct|class|enum class|enum struct)[ \t]+[A-Za-z_][A-Za-z0-9_]*([ \t]*:[ \t]*[A-Za-z_:0-9 ]+)?[ \t]*;[ \t]*(\/\/.*)?$/) continue
      if (fwd == "kelvrin" && lifts_own(line)) continue
      fail(file ":" lineno ": namespace " fwd " is " own "'"'"'s only for forward declarations" (fwd == "kelvrin" ? " and lifting its own names" : "") ", not for: " line)
      fwd_bad = 1
      continue
    }
    if (line !~ /^namespace[ \t]/) continue
    if (line ~ /^namespace[ \t]*\{/) continue                    # anonymous
    if (line ~ /^namespace[ \t]+[A-Za-z_][A-Za-z0-9_]*[ \t]*=/) continue  # alias
    ns = line
    sub(/^namespace[ \t]+/, "", ns)
    sub(/[ \t{].*$/, "", ns)
    if (ns == own || index(ns, own "::") == 1) { opened = 1; continue }
    if (ns !~ /^kelvrin(::|$)/) {
      if (opened) continue  # nested in the package namespace opened above
      fail(file ":" lineno ": namespace " ns " opened outside " own)
      continue
    }
    if (line ~ /\{[ \t]*$/) { fwd = ns; continue }
    fail(file ":" lineno ": opens namespace " ns "; this package'"'"'s namespace is " own)
  }
  close(file)
}
END {
  if (bad) {
    print "namespaces: broken (one namespace per package, see scripts/check-layers.sh)"
    exit 1
  }
  print "namespaces: each package opens only its own"
}
' || status=1
exit "$status"
