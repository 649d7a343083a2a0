#!/usr/bin/env bash
# The folder a walk holds is the trusted file library's alone: outside
# internal/trustedfs no code can read a walk's descriptor or make a Folder
# of it (Folder::FromWalk), so a path's folder is had only through
# FilePlace::Find or Folder::Open, which tell every way a walk ends; nor
# can it read a checked folder's own descriptor (Folder::fd), so that it
# acts in a folder only through what the library offers. The compiler holds
# the rule (all are private, friends of the library's own types only, and
# the header that reaches a folder's descriptor, folder_access.h, compiles
# only in the library); this compiles small probes as the build compiles a
# package outside the library and checks that each reach for them fails,
# while the same probe through FilePlace compiles.
#
#   internal/trustedfs/walk_folder_private_test.sh SOURCE_ROOT BUILD_DIR
set -uo pipefail
src="$(cd "${1:?source root}" && pwd)"
build="$(cd "${2:?build folder}" && pwd)"
work="$build/walk_folder_private"
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

# The compile command of a source of internal/setup, which the build
# compiles outside the library.
cmd="$(grep -F ' -o internal/setup/CMakeFiles/kelvrin_setup.dir/' "$build/compile_commands.json" | head -n1 |
  sed -e 's/^  "command": "//' -e 's/",\{0,1\}$//' -e 's/\\"/"/g' -e 's/\\\\/\\/g')"
if [ -z "$cmd" ]; then
  echo "FAIL: no compile command for internal/setup in $build/compile_commands.json"
  exit 1
fi
cmd="${cmd% -o * -c *}"

head='#include <string>
#include "internal/trustedfs/file_place.h"
#include "internal/trustedfs/folder.h"
#include "internal/trustedfs/path_trust.h"
namespace kelvrin::setup {'
failed=0
# Each case: name | the probe's body | 0 (compiles) or the member that
# the compiler must refuse as private.
cases=(
  'the place of a path, its folder and name|int Probe(const std::string& p) {\n  auto place = trustedfs::FilePlace::Find(p);\n  return place.ok() ? static_cast<int>(place->folder.path().size() + place->name.size()) : -1;\n}|0'
  'the descriptor of a checked folder|int Probe(const std::string& p) {\n  auto place = trustedfs::FilePlace::Find(p);\n  return place.ok() ? place->folder.fd() : -1;\n}|fd'
  'where a walk leads, without its folder|bool Probe(const std::string& p) { return trustedfs::FollowLinks(p).HoldsFolder(); }|0'
  'the descriptor of a walk|int Probe(const std::string& p) { return trustedfs::FollowLinks(p).folder_; }|folder_'
  'the descriptor of a walk to a folder|int Probe(const std::string& p) {\n  trustedfs::LinkWalk w = trustedfs::WalkToFolder(p);\n  return w.folder_;\n}|folder_'
  'a Folder made of a walk|bool Probe(const std::string& p) {\n  trustedfs::LinkWalk w = trustedfs::FollowLinks(p);\n  return trustedfs::Folder::FromWalk(w, p).ok();\n}|FromWalk'
)
n=0
for c in "${cases[@]}"; do
  n=$((n + 1))
  IFS='|' read -r name body want <<<"$c"
  probe="$work/probe$n.cc"
  printf '%s\n%b\n}\n' "$head" "$body" >"$probe"
  out="$(eval "$cmd -fsyntax-only $probe" 2>&1)"
  rc=$?
  if [ "$want" = 0 ] && [ "$rc" = 0 ]; then
    echo "ok: $name compiles"
  elif [ "$want" != 0 ] && [ "$rc" != 0 ] && grep -E "$want.* (is private|is a private member)" <<<"$out" >/dev/null; then
    echo "ok: $name is private"
  else
    echo "FAIL: $name: compiler exit $rc (want $([ "$want" = 0 ] && echo success || echo "$want refused as private")), output:"
    echo "$out" | sed 's/^/  /'
    failed=1
  fi
done
# The library's own way to a folder's descriptor does not compile outside.
probe="$work/probe_access.cc"
printf '#include "internal/trustedfs/folder_access.h"\n' >"$probe"
out="$(eval "$cmd -fsyntax-only $probe" 2>&1)"
if [ $? != 0 ] && grep -F 'belongs to the file library' <<<"$out" >/dev/null; then
  echo "ok: folder_access.h is the library's own"
else
  echo "FAIL: folder_access.h compiled outside the library, output:"
  echo "$out" | sed 's/^/  /'
  failed=1
fi
# The end, reached: test_guard fails a run that leaves this file.
[ -z "${TEST_PREMATURE_EXIT_FILE:-}" ] || rm -f "$TEST_PREMATURE_EXIT_FILE"
exit $failed
