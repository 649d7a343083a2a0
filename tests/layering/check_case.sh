# Sourced by the tests of the tree checks in scripts/: each case runs a check
# on a fresh copy of the source tree that the case changed, and looks at its
# exit status and output. Set `src` (the source root) before sourcing.
#
#   new_copy SCRIPT [FOLDER...]         # $copy: internal/, cmd/, the folders
#                                       # named and scripts/SCRIPT of $src
#   (cd "$copy" && <the case's change>)
#   expect_check NAME SCRIPT RC TEXT    # prints "ok: NAME", or "FAIL: ..."
#                                       # and sets failed=1
#
# TEXT must be in the output; "FILE:LAST:" at its start stands for FILE and
# the number of its last line in the copy (the line a case appended).

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
copy="$work/tree"
failed=0

new_copy() {
  local script="$1" folder
  shift
  rm -rf "$copy"
  mkdir -p "$copy/scripts"
  cp -r "$src/internal" "$src/cmd" "$copy/"
  for folder in "$@"; do
    mkdir -p "$copy/$(dirname "$folder")" && cp -r "$src/$folder" "$copy/$(dirname "$folder")/"
  done
  cp "$src/scripts/$script" "$copy/scripts/"
}

expect_check() {
  local name="$1" script="$2" want_rc="$3" want_text="$4" out rc
  if [[ "$want_text" =~ ^([^:]+):LAST: ]]; then
    want_text="${want_text/:LAST:/:$(wc -l <"$copy/${BASH_REMATCH[1]}"):}"
  fi
  out="$(bash "$copy/scripts/$script" "$copy" 2>&1)"
  rc=$?
  if [ "$rc" != "$want_rc" ] || [[ "$out" != *"$want_text"* ]]; then
    echo "FAIL: $name: exit $rc (want $want_rc), output:"
    echo "$out" | sed 's/^/  /'
    echo "  wanted it to hold: $want_text"
    failed=1
  else
    echo "ok: $name"
  fi
}
