#!/usr/bin/env bash
# Checks that no file of internal/ or cmd/ includes itself back through
# other files: the include graph between modules holds no cycle.
#
#   scripts/check-includes.sh [SOURCE_ROOT]   # default: the tree of this script
#
# A module is a header and its source: internal/cli/root.h and
# internal/cli/root.cc are the module internal/cli/root (a header alone, or
# a source alone, is a module too). Module A uses module B when A's header
# or A's source includes B's header. A test (a file whose name ends in
# _test.cc) may include anything, and its includes are not read.
#
# Two modules that use each other, directly or through others, are one
# piece that cannot be built, read or tested apart: what both need belongs
# in a file of its own that both include (a type they share, a constant, a
# sentinel error), or with the one module it belongs to. A forward
# declaration that spares an include hides the use and does not mend it.
#
# Where check-layers.sh keeps the packages in order (no edge points up the
# table), this check keeps the files inside each package (and each program)
# in order too. It reads the includes as the sources spell them, written
# from the source root (check-layers.sh makes sure of that), in either
# quote form; includes of files that are not in the tree (system and library
# headers) are left out.
#
# Every cycle is printed, each once, starting at its first module in the
# order of the files, with the include that makes each step:
#
#   include cycle: internal/cli/root -> internal/cli/update -> internal/cli/root
#     internal/cli/root.cc:8: includes internal/cli/update.h
#     internal/cli/update.cc:6: includes internal/cli/root.h
#
# A step made by both the header and the source names the header's line.
# Past 200 cycles the rest are counted as not listed.
# Exit status: 0 when there is no cycle, 1 when there is one, 2 when there is
# no source tree to read.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "${1:-$(dirname "$here")}" && pwd)"
cd "$root"
[ -d internal ] || { echo "check-includes: no internal/ in $root" >&2; exit 2; }
dirs=(internal)
[ -d cmd ] && dirs+=(cmd)

# The headers and sources read, in a fixed order.
files="$(find "${dirs[@]}" -type f \( -name '*.h' -o -name '*.cc' \) ! -name '*_test.cc' | LC_ALL=C sort)"
[ -n "$files" ] || { echo "check-includes: no sources under ${dirs[*]}" >&2; exit 2; }

# Their includes of the tree's own files: FILE:LINE:TEXT.
includes="$(printf '%s\n' "$files" | tr '\n' '\0' |
  xargs -0 grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](internal|cmd)/[^">]+[">]' -- || true)"

printf '%s\n%s\n' "$files" "$includes" | awk -v nfiles="$(printf '%s\n' "$files" | wc -l)" '
function module(path) { sub(/\.(h|cc)$/, "", path); return path }
# Records the cycle path[1..depth] -> path[1].
function report(depth,    i, a, b, chain, steps) {
  found++
  if (found > kMaxListed) return
  chain = ""; steps = ""
  for (i = 1; i <= depth; i++) {
    a = path[i]; b = (i < depth) ? path[i + 1] : path[1]
    chain = chain name[a] " -> "
    steps = steps "\n  " witness[a, b]
  }
  print "include cycle: " chain name[path[1]] steps
}
NR <= nfiles {
  m = module($0)
  if (!(m in id)) { id[m] = ++n; name[n] = m }
  if ($0 ~ /\.h$/) header[m] = $0
  next
}
$0 != "" {
  file = $0; sub(/:.*/, "", file)
  rest = substr($0, length(file) + 2)
  line = rest; sub(/:.*/, "", line)
  target = substr(rest, length(line) + 2)
  sub(/^[^<"]*[<"]/, "", target); sub(/[">].*$/, "", target)
  a = id[module(file)]; m = module(target)
  # Only the headers of the tree: a module of its own header uses nothing.
  if (!(m in header) || header[m] != target) next
  b = id[m]
  if (a == b) next
  if (!((a, b) in witness)) {
    nout[a]++; out[a, nout[a]] = b
    nin[b]++; in_[b, nin[b]] = a
    witness[a, b] = file ":" line ": includes " target
  } else if (file ~ /\.h$/ && witness[a, b] !~ /^[^:]*\.h:/) {
    witness[a, b] = file ":" line ": includes " target
  }
}
END {
  kMaxListed = 200
  kMaxSteps = 2000000
  found = 0; steps = 0; cut = 0
  # Each cycle once: from its first module s, through modules after s only.
  for (s = 1; s <= n && !cut; s++) {
    if (!nout[s] || !nin[s]) continue
    # The modules after s that lead back to s through modules after s:
    # the walk from s goes only there.
    split("", back); split("", queue)
    head = 1; tail = 0
    queue[++tail] = s
    while (head <= tail) {
      v = queue[head++]
      for (i = 1; i <= nin[v]; i++) {
        u = in_[v, i]
        if (u > s && !(u in back)) { back[u] = 1; queue[++tail] = u }
      }
    }
    if (!(tail > 1)) continue
    depth = 1; path[1] = s; pos[1] = 0
    split("", onpath)
    while (depth > 0) {
      u = path[depth]
      if (pos[depth] >= nout[u]) { delete onpath[u]; depth--; continue }
      v = out[u, ++pos[depth]]
      if (++steps > kMaxSteps) { cut = 1; break }
      if (v == s) { report(depth); continue }
      if ((v in back) && !(v in onpath)) {
        depth++; path[depth] = v; pos[depth] = 0; onpath[v] = 1
      }
    }
  }
  if (found > kMaxListed) print "(" found - kMaxListed " more include cycles not listed)"
  if (cut) print "(more include cycles not searched for: the walk stopped after " kMaxSteps " steps)"
  if (found || cut) {
    print "include cycles: " found (cut ? " or more" : "") " found (a module, a header and its source, must not include itself back through other files: move what both sides need into a file of their own)"
    exit 1
  }
  print "include cycles: none among the " n " modules of internal/ and cmd/"
}
'
