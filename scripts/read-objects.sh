# Sourced by the checks that read what the compiler made (check-writes.sh,
# check-files.sh): which objects the programs are built from, and what each
# takes from elsewhere.
#
#   read_objects CHECK [BUILD_DIR | --objects LIST]
#
# CHECK names the check in its messages. From a build (default: build/ of
# the tree the script is in, `$root`), the objects are those
# build-objects.sh lists, and `root` becomes the source tree the build was
# made from; with --objects, the rows of LIST, in the same form. Sets
#   list       the rows (object, unit, source), one per line
#   whole      1 when the whole build is read, 0 for a LIST
#   objects    the object files, an array
#   undefined  "OBJECT SYMBOL" lines: every symbol each object takes (nm -u)
# Exits 2 when there is no build, no object or an object not built.
read_objects() {
  local check="$1"
  shift
  case "${1:-}" in
    --objects)
      list="$(cat "${2:?--objects LIST}")"
      whole=0
      ;;
    *)
      local build="${1:-$root/build}"
      [ -d "$build" ] || { echo "$check: no build at $build (build first)" >&2; exit 2; }
      list="$(bash "$here/build-objects.sh" "$build")"
      root="$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")"
      whole=1
      ;;
  esac
  [ -n "$list" ] || { echo "$check: no objects to read" >&2; exit 2; }
  objects=()
  local object
  while IFS=$'\t' read -r object _; do
    [ -f "$object" ] || { echo "$check: $object is not built (build first)" >&2; exit 2; }
    objects+=("$object")
  done <<<"$list"
  undefined="$(printf '%s\0' "${objects[@]}" | xargs -0 nm -u -A -- 2>&1 |
    sed -n 's/^\(.*\.o\): *[Uw] \(.*\)$/\1 \2/p')"
}
