#!/usr/bin/env bash
# Checks the package graph of internal/ and cmd/.
#
#   scripts/check-layers.sh [BUILD_DIR]       # default: build/ of this tree
#   scripts/check-layers.sh --objects LIST    # the objects LIST names, in the
#                                             # form of build-objects.sh
#   scripts/check-layers.sh --table           # the order of the packages
#
# The table below is the one statement of the order of the packages: each
# package may use only itself and the packages above it, so no edge points
# upward and the graph can hold no cycle. The programs in cmd/ stand above
# every package. A package's fuzz/ folder belongs to the package.
#
# What a package uses is read from the build, not from how its includes are
# spelled (scripts/build-objects.sh lists the objects the programs are built
# from, and the fuzz targets'):
#   - the headers each object read, from the compiler's own dependency
#     record (ninja -t deps, or the .d file the compiler wrote): a header of
#     a package below the object's fails, and so does a header of tests/ or
#     of a program; every package an object reaches must be in the DEPS of
#     its folder's CMakeLists.txt or of a package listed there, so the build
#     declares each edge it uses. An include spelled with "..", through a
#     macro or from another header counts the same.
#   - the kelvrin symbols each object takes from elsewhere (nm -u): a call
#     into a package below fails even when no header declared it, and so
#     does one into the programs' or the tests' code, under the same DEPS
#     rule;
#   - the symbols each object defines for the rest of the program (nm, every
#     global definition that is not an inline or template instance): each
#     lies in its package's namespace, named after its folder (internal/X is
#     kelvrin::X, internal/mcp/cmdmirror is kelvrin::mcp::cmdmirror), however
#     the namespace was opened; the programs define main alone.
# A failure names the source, the line of the include or name when the
# source holds one, and the header or symbol.
#
# Two rules stay with the source text, where the build cannot tell:
#   - includes are written from the source root ("internal/store/store.h"):
#     no file of internal/, cmd/, tests/ or bench/ includes a path with "..";
#   - the namespaces each file opens. Every source, header, test and fuzz
#     target of internal/ is scanned for the namespaces it opens (indented or
#     not), and may open only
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
# Exit status: 0 when the graph and the namespaces hold, 1 otherwise, 2 when
# there is no build to read.
set -euo pipefail

# package      what it holds (README's Layout section lists the same order)
LAYERS='
base           the lowest helpers: errors, UTF-8, strings, float text, descriptors, environment, base64, library loader, the libcrypto loader, allocator settings
buildinfo      version and revision of the build
jsontext       the JSON layer: raw documents, numbers kept as text, one nesting limit
cliutil        small shared helpers: cancellable contexts, pacing, URLs, lexical paths
trustedfs      the trusted file library: the one walk, the checked folder, fit files, whole and in-place writes, locks, tree removal
textfmt        the fixed text forms: quoting, durations, times, control characters
config         configuration file, environment, keyring
client         HTTP client: tiers, retries, pacing, cache, dry run, masking
command        the command-line framework: commands, typed flags, parsing, help, completion
flagset        the single-dash flag parser of kelvrin-mcp and kelvrin-onboard
tabwriter      the tab-aligned table writer
sqldb          the SQLite engine: loading, memory budgets, where a database file is, statements, connections, the functions that client queries may call
store          the SQLite store: the connection pool, schema, migrations, records, full-text search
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

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
build=""
case "${1:-}" in
  --objects)
    list="$(cat "${2:?--objects LIST}")"
    ;;
  *)
    build="$(cd "${1:-$root/build}" && pwd)"
    list="$(bash "$here/build-objects.sh" "$build" --fuzz)"
    root="$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")"
    ;;
esac
[ -n "$list" ] || { echo "check-layers: no objects to read" >&2; exit 2; }
cd "$root"

# CMake folders of packages (not fuzz/) and programs.
lists="$(find internal cmd -name CMakeLists.txt ! -path '*/fuzz/*' | LC_ALL=C sort)"

# What the objects use, one "OBJECT<TAB>KIND<TAB>WHAT" line each: KIND is
# header (a file the compiler read; a relative path is from the build
# folder), uses (a symbol the object takes from elsewhere) or defines (a
# global definition that is not an inline or template instance).
objects=()
ninja_objects=()
depfiles=()
while IFS=$'\t' read -r object _ _ depfile; do
  [ -f "$object" ] || { echo "check-layers: $object is not built (build first)" >&2; exit 2; }
  objects+=("$object")
  if [ "$depfile" = "-" ]; then
    ninja_objects+=("${object#"$build"/}")
  else
    depfiles+=("$object" "$depfile")
  fi
done <<<"$list"
edges() {
  if [ "${#ninja_objects[@]}" -gt 0 ]; then
    printf '%s\0' "${ninja_objects[@]}" | xargs -0 ninja -C "$build" -t deps |
      awk -v build="$build" '
        /^[^ \t]/ { obj = $1; sub(/:$/, "", obj); obj = build "/" obj; next }
        NF == 1 { print obj "\theader\t" $1 }'
  fi
  local i
  for ((i = 0; i < ${#depfiles[@]}; i += 2)); do
    tr -s ' \\\n' '\n\n\n' <"${depfiles[i + 1]}" | sed '1d;/^$/d;/:$/d' |
      sed "s|^|${depfiles[i]}\theader\t|"
  done
  printf '%s\0' "${objects[@]}" | xargs -0 nm -A -- | awk '
    {
      obj = $0; sub(/\.o:.*$/, ".o", obj)
      rest = substr($0, length(obj) + 2)
      n = split(rest, f, /[ \t]+/)
      sym = f[n]; type = f[n - 1]
      if (type == "U") print obj "\tuses\t" sym
      else if (type ~ /^[TDBRGSCi]$/) print obj "\tdefines\t" sym
    }'
}

status=0
report="$(edges | awk -v layers="$LAYERS" -v lists="$lists" -v list="$list" -v build="$build" -v root="$root" '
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
    if (on && words[i] != "") declared[key, dep_pkg(words[i])] = 1
  }
}
# A DEPS word (mcp_tool) as the package it names (mcp/tool).
function dep_pkg(word,    p) {
  if (word in rank) return word
  p = word
  gsub(/_/, "/", p)
  return p
}
# True when key (a package or cmd/NAME) lists dst in its DEPS, or lists a
# package that does, and so on.
function reaches(key, dst,    queue, seen, head, tail, k, p) {
  head = 0; tail = 0
  queue[tail++] = key; seen[key] = 1
  while (head < tail) {
    k = queue[head++]
    for (p in rank) {
      if (!((k, p) in declared) || (p in seen)) continue
      if (p == dst) return 1
      seen[p] = 1
      queue[tail++] = p
    }
  }
  return 0
}
# The namespace a mangled name lies in, as its first three names
# ("kelvrin::store::Store"), "std", or "" for the global namespace.
function owner(sym,    s, nested, k, len, id, out) {
  s = sym
  if (s !~ /^_Z/) return ""
  s = substr(s, 3)
  while (1) {
    if (s ~ /^T[VISTHW]/ || s ~ /^G[VR]/) { s = substr(s, 3); continue }
    if (s ~ /^Th/) { s = substr(s, 3); sub(/^n?[0-9]+_/, "", s); continue }
    if (s ~ /^Tv/) { s = substr(s, 3); sub(/^n?[0-9]+_n?[0-9]+_/, "", s); continue }
    if (s ~ /^Z/) { s = substr(s, 2); continue }
    break
  }
  nested = 0
  if (s ~ /^N/) { nested = 1; s = substr(s, 2); sub(/^[rVKRO]+/, "", s) }
  if (s ~ /^S[tabsiod]/) return "std"
  if (s ~ /^L/) s = substr(s, 2)
  out = ""
  for (k = 0; k < 3 && s ~ /^[0-9]/; k++) {
    match(s, /^[0-9]+/)
    len = substr(s, 1, RLENGTH) + 0
    id = substr(s, RLENGTH + 1, len)
    s = substr(s, RLENGTH + 1 + len)
    out = out (k ? "::" : "") id
  }
  return nested ? out : ""
}
# path from the source root, with "." and ".." folded, or "" when it lies
# outside the source root.
function from_root(path,    prev) {
  if (path !~ /^\//) path = build "/" path
  gsub(/\/\.\//, "/", path)
  do { prev = path; sub(/\/[^\/]+\/\.\.\//, "/", path) } while (path != prev)
  if (index(path, root "/") != 1) return ""
  return substr(path, length(root) + 2)
}
# The line of src that includes header (by its path below internal/ or
# cmd/), or "" when src reaches it through another header.
function include_line(src, header,    tail, line, n, found) {
  tail = header
  sub(/^(internal|cmd)\//, "", tail)
  n = 0; found = ""
  while ((getline line < (root "/" src)) > 0) {
    n++
    if (found == "" && line ~ /^[ \t]*#[ \t]*include/ && index(line, tail)) found = n
  }
  close(root "/" src)
  return found
}
# Reports what an object of unit uses from dst, unless the order and the
# declared edges allow it.
function use(obj, dst, what, line,    u) {
  u = unit[obj]
  if (dst == pkg[u]) return
  if (rank[dst] > unit_rank[u]) {
    emit(obj, line, "upward: " (u ~ /^cmd\// ? u : pkg[u]) " (layer " unit_rank[u] ") may use only packages above it, and " dst " is layer " rank[dst], what)
    return
  }
  if (deps_key[u] != "" && !reaches(deps_key[u], dst))
    emit(obj, line, (u ~ /^cmd\// ? u : "internal/" deps_key[u]) "/CMakeLists.txt does not list " dst " in DEPS (nor a package it lists)", what)
}
function emit(obj, line, message, what,    key) {
  key = source[obj] SUBSEP message SUBSEP what
  if (key in done) return
  done[key] = 1
  print source[obj] "\037" line "\037" message "\037" what
  bad = 1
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
      print "\037\037" file ": package " p " is not in the table of scripts/check-layers.sh\037"
      bad = 1
      continue
    }
    has_list[p] = 1
    read_deps(file, p)
  }
  for (p in rank) {
    if (!(p in has_list)) { print "\037\037scripts/check-layers.sh: package " p " has no internal/" p "/CMakeLists.txt\037"; bad = 1 }
  }
  n = split(list, rows, "\n")
  for (i = 1; i <= n; i++) {
    split(rows[i], f, "\t")
    obj = f[1]; u = f[2]
    unit[obj] = u; source[obj] = f[3]
    if (u in unit_rank) continue
    if (u ~ /^cmd\//) {
      pkg[u] = u; unit_rank[u] = count + 1; deps_key[u] = u
    } else {
      pkg[u] = pkg_of(u "/")
      if (pkg[u] == "") { print f[3] "\037\037built by " u ", which is no package of the table\037"; bad = 1; continue }
      unit_rank[u] = rank[pkg[u]]
      # A fuzz target is its own CMake target, with its own DEPS.
      deps_key[u] = (u ~ /\/fuzz$/) ? "" : pkg[u]
    }
  }
}
{
  obj = $1; kind = $2; what = $3
  u = unit[obj]
  if (!(u in unit_rank)) next
  # AddressSanitizer marks each global an object defines with a second
  # symbol, __odr_asan.NAME: it is read as NAME, as a plain build defines it.
  sub(/^__odr_asan\./, "", what)
  if (kind == "header") {
    path = from_root(what)
    if (path ~ /^internal\//) {
      dst = pkg_of(path)
      if (dst == "") { emit(obj, include_line(source[obj], path), "reaches " path ", which no package of the table holds", ""); next }
      use(obj, dst, "reaches " path, include_line(source[obj], path))
    } else if (path ~ /^cmd\//) {
      if (index(path, u "/") != 1) emit(obj, include_line(source[obj], path), "reaches " path ", a file of a program", "")
    } else if (path ~ /^tests\// && u !~ /\/fuzz$/) {
      emit(obj, include_line(source[obj], path), "reaches " path ": test support is for test programs", "")
    }
    next
  }
  if (u ~ /\/fuzz$/) next  # a fuzz target defines its entry and may call its support
  o = owner(what)
  if (kind == "uses") {
    if (o !~ /^kelvrin::/) next
    split(o, c, "::")
    dst = (c[2] "/" c[3] in rank) ? c[2] "/" c[3] : c[2]
    if (!(dst in rank)) { emit(obj, "", "calls into kelvrin::" c[2] ", which is no package", "calls " what); next }
    use(obj, dst, "calls " what, "")
    next
  }
  # defines
  # The allocator looks its settings up by this name (internal/base/allocator.cc).
  if (what == "malloc_conf" && u == "internal/base") next
  if (u ~ /^cmd\//) {
    if (what != "main") emit(obj, "", "defines for the rest of the program, and a program defines main alone (put the rest in an anonymous namespace or a package)", what)
    next
  }
  own = "kelvrin::" pkg[u]
  gsub(/\//, "::", own)
  if (o != own && index(o, own "::") != 1)
    emit(obj, "", "defines outside its package namespace " own, what)
}
END { exit bad }
')" || status=1

# Each finding with the line where the symbol first appears in its source.
if [ -n "$report" ]; then
  while IFS=$'\037' read -r source line message what; do
    if [ -z "$source" ]; then echo "$message"; continue; fi
    name=""
    if [ -n "$what" ]; then
      name="$(printf '%s\n' "$what" | c++filt)"
      if [ -z "$line" ] && [ -f "$source" ]; then
        word="${name%%(*}"
        word="${word##* }"
        word="${word##*::}"
        line="$(grep -n -w -- "$word" "$source" | grep -v '^[0-9]*:[[:space:]]*#[[:space:]]*include' | head -n1 | cut -d: -f1 || true)"
      fi
    fi
    echo "$source:${line:+$line:} $message${name:+: $name}"
  done <<<"$report"
  echo "package graph: broken (the order is the table in scripts/check-layers.sh)"
else
  echo "package graph: $(printf '%s\n' "$LAYERS" | grep -c '^[a-z]') packages in order, no upward include or call, every edge declared"
fi

# Includes are written from the source root.
dotted="$(find internal cmd tests bench -type f \( -name '*.cc' -o -name '*.h' \) -print0 2>/dev/null |
  xargs -0 grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^">]*/)?\.\./' -- || true)"
if [ -n "$dotted" ]; then
  printf '%s\n' "$dotted" | sed 's/^\([^:]*:[0-9]*:\)\(.*\)$/\1 include written with "..", write it from the source root: \2/'
  echo "includes: broken (write them from the source root)"
  status=1
fi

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
      if (line ~ /^[ \t]*}/) { fwd = ""; fwd_bad = 0; continue }
      if (fwd_bad) continue
      if (line ~ /^[ \t]*$/ || line ~ /^[ \t]*\/\//) continue
      if (line ~ /^[ \t]*(struct|class|enum class|enum struct)[ \t]+[A-Za-z_][A-Za-z0-9_]*([ \t]*:[ \t]*[A-Za-z_:0-9 ]+)?[ \t]*;[ \t]*(\/\/.*)?$/) continue
      if (fwd == "kelvrin" && lifts_own(line)) continue
      fail(file ":" lineno ": namespace " fwd " is " own "'"'"'s only for forward declarations" (fwd == "kelvrin" ? " and lifting its own names" : "") ", not for: " line)
      fwd_bad = 1
      continue
    }
    if (line !~ /^[ \t]*namespace[ \t]/) continue
    sub(/^[ \t]+/, "", line)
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
