# Sourced by the tests of the checks in scripts/ (check-layers.sh,
# check-writes.sh, check-files.sh; check-includes.sh runs its cases alone
# through run_cases): each case compiles a small probe file
# as the build compiles the sources of one package or program, runs the
# check on that object in a copy of the source tree, and looks at its exit
# status and output. Set `src` (the source root) and `build` (its build
# folder, built) before sourcing.
#
#   run_cases FUNCTION CASE...     # runs FUNCTION CASE for each case, three
#                                  # at a time, each in a folder of its own
#                                  # ($row), and prints what each printed;
#                                  # a case passes when it printed
#                                  # "ok: NAME" (NAME: the case up to its
#                                  # first "|"), no line starting FAIL,
#                                  # and exited 0 (not killed)
#   new_copy [--bare]              # $copy: internal/, cmd/, tests/support/
#                                  # and scripts/ of $src (--bare: scripts/
#                                  # alone, the probes compile against $src);
#                                  # no probe yet
#   (cd "$copy" && <a change to the copy>)
#   probe UNIT FILE TEXT           # writes TEXT (printf %b escapes) to
#                                  # $copy/FILE and compiles it with the
#                                  # compile command of a source of UNIT
#                                  # (internal/store, cmd/kelvrin) in
#                                  # $build/compile_commands.json
#   expect_check NAME SCRIPT RC TEXT   # prints "ok: NAME", or "FAIL: ..."
#                                      # and sets failed=1
#
# expect_check runs the copy's scripts/SCRIPT on the probes' objects; with
# no probe, on the whole build. TEXT must be in the output.

# In the build folder, at a path that stays the same from run to run, so
# that ccache knows the probes again.
work="$build/layering/$(basename "$0" .sh)"
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
row="$work/0"
failed=0
probes=0
ccache_cmd="$(command -v ccache || true)"

run_cases() {
  local fn="$1" n=0 i c name rc
  local -a pids=()
  shift
  for c in "$@"; do
    n=$((n + 1))
    while [ "$(jobs -rp | wc -l)" -ge 3 ]; do wait -n; done
    (
      row="$work/$n"
      mkdir -p "$row"
      "$fn" "$c"
    ) >"$work/$n.out" 2>&1 &
    pids[n]=$!
  done
  # Each case says "ok: NAME" (NAME: its text up to the first "|") and exits
  # 0; one that was killed, or exited otherwise, or never said so, fails.
  for ((i = 1; i <= n; i++)); do
    rc=0
    wait "${pids[i]}" || rc=$?
    c="${*:i:1}"
    name="${c%%|*}"
    cat "$work/$i.out"
    if grep -q '^FAIL' "$work/$i.out"; then
      failed=1
    elif [ "$rc" -gt 128 ]; then
      echo "FAIL: $name: the case was ended by signal $((rc - 128)) ($(kill -l "$rc" 2>/dev/null || echo "?"))"
      failed=1
    elif [ "$rc" != 0 ]; then
      echo "FAIL: $name: the case exited $rc"
      failed=1
    elif ! grep -qxF "ok: $name" "$work/$i.out"; then
      echo "FAIL: $name: the case ended without saying \"ok: $name\""
      failed=1
    fi
  done
}

new_copy() {
  copy="$row/tree"
  rm -rf "$copy" "$row/objects"
  mkdir -p "$copy/tests" "$row/objects"
  cp -r "$src/scripts" "$copy/"
  bare="${1:-}"
  if [ "$bare" != --bare ]; then
    cp -r "$src/internal" "$src/cmd" "$copy/"
    cp -r "$src/tests/support" "$copy/tests/"
  fi
  : >"$row/list"
  probes=0
}

# The compile command of a source of UNIT, one of its production target
# (kelvrin_PKG, or the program) when it has one.
unit_command() {
  local unit="$1" target
  case "$unit" in
    cmd/*) target="${unit#cmd/}" ;;
    *) target="kelvrin_${unit#internal/}"; target="${target//\//_}" ;;
  esac
  {
    grep -F " -o $unit/CMakeFiles/$target.dir/" "$build/compile_commands.json"
    grep -F " -o $unit/CMakeFiles/" "$build/compile_commands.json"
  } | sed -n 1p | sed -e 's/^  "command": "//' -e 's/",\{0,1\}$//' -e 's/\\"/"/g' -e 's/\\\\/\\/g'
}

probe() {
  local unit="$1" file="$2" text="$3" cmd obj out
  probes=$((probes + 1))
  mkdir -p "$copy/$(dirname "$file")"
  printf '%b\n' "$text" >"$copy/$file"
  cmd="$(unit_command "$unit")"
  if [ -z "$cmd" ]; then echo "FAIL: no compile command for $unit"; failed=1; return; fi
  obj="$row/objects/$probes.o"
  cmd="${cmd% -o * -c *} -o $obj -c $copy/$file -MD -MF $obj.d"
  [ "$bare" = --bare ] || cmd="${cmd//-I$src /-I$copy }"
  # The headers in the compiler's .d file as absolute paths, as the check
  # reads them.
  if ! out="$(cd "$row" && unset CCACHE_BASEDIR && eval "$ccache_cmd $cmd" 2>&1)"; then
    echo "FAIL: the probe $file did not compile:"
    echo "$out" | sed 's/^/  /'
    failed=1
    return
  fi
  printf '%s\t%s\t%s\t%s\n' "$obj" "$unit" "$file" "$obj.d" >>"$row/list"
}

expect_check() {
  local name="$1" script="$2" want_rc="$3" want_text="$4" out rc
  if [ "$probes" -gt 0 ]; then
    out="$(bash "$copy/scripts/$script" --objects "$row/list" 2>&1)"
  else
    out="$(bash "$copy/scripts/$script" "$build" 2>&1)"
  fi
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
