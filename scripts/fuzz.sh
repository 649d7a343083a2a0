#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/ and runs each for SECONDS.
#
#   scripts/fuzz.sh SECONDS [TARGET...]     e.g. scripts/fuzz.sh 60 jsontext
#
# SECONDS 0 only builds the targets (libFuzzer itself would read a total time
# of 0 as no limit and run for ever).
# TARGET is a target's name without _fuzz (default: every target). Each run
# starts from the target's seed corpus in the tree (read only) and the corpus
# it grew in earlier runs (build-fuzz/corpus/TARGET). A finding (crash, leak,
# sanitizer report, time-out, memory blow-up) fails the script; its reproducer
# is kept in build-fuzz/findings/TARGET/ and replays with
#   build-fuzz/bin/fuzz/TARGET_fuzz REPRODUCER
# KELVRIN_FUZZ_RUNS targets run at once (default: half the processors).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# ccache keys on paths relative to the source tree, so that another clone
# (CI's fresh one) reuses what this machine compiled before.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
if [ $# -lt 1 ] || ! [[ "$1" =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/fuzz.sh SECONDS [TARGET...]" >&2
  exit 2
fi
seconds="$1"
shift

bash "$root/scripts/deps.sh" --fuzz
build="${KELVRIN_FUZZ_BUILD_DIR:-$root/build-fuzz}"
if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" \
    -DKELVRIN_FUZZ=ON -DKELVRIN_BUILD_TESTS=OFF >&2
fi
# Only the fuzz targets and the libraries they link.
cmake --build "$build" --target fuzz ${KELVRIN_JOBS:+-j "$KELVRIN_JOBS"} >&2
if [ "$seconds" -eq 0 ]; then
  echo "fuzz: targets built in $build/bin/fuzz (0 seconds: none ran)"
  exit 0
fi

# The targets run side by side, KELVRIN_FUZZ_RUNS at once (default: half the
# processors; each run is one process on one processor, with its own
# corpus, findings and log), and each says how it went when it ends.
runs="${KELVRIN_FUZZ_RUNS:-$(( ($(nproc) + 1) / 2 ))}"
results="$build/logs/results"
rm -rf "$results"
mkdir -p "$results"
fuzz_one() {  # program, seeds, dict
  local program="$1" seeds="$2" dict="$3" name corpus findings log args status=0 execs rate
  name="${program%_fuzz}"
  corpus="$build/corpus/$name"
  findings="$build/findings/$name"
  log="$build/logs/$name.log"
  mkdir -p "$corpus" "$findings" "$(dirname "$log")"
  args=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=2560 -print_final_stats=1
        -artifact_prefix="$findings/")
  [ -n "$dict" ] && args+=(-dict="$dict")
  "$build/bin/fuzz/$program" "${args[@]}" "$corpus" "$seeds" >"$log" 2>&1 || status=$?
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)"
  if [ "$status" -ne 0 ]; then
    {
      echo "FINDING in $name (exit $status), log: $log"
      grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error|property broken|artifact_prefix|Test unit written)' "$log" | head -n 20 || true
      tail -n 40 "$log"
    } >&2
    echo "$name" >"$results/$name.finding"
  else
    echo "$name: ${execs:-?} executions, ${rate:-?}/s, corpus $(ls "$corpus" | wc -l) inputs" >&2
  fi
}

ran=0
running=0
while IFS=$'\t' read -r program seeds dict; do
  [ -n "$program" ] || continue
  name="${program%_fuzz}"
  if [ $# -gt 0 ]; then
    wanted=0
    for t in "$@"; do [ "$t" = "$name" ] && wanted=1; done
    [ "$wanted" = 1 ] || continue
  fi
  if [ "$running" -ge "$runs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  echo "== $name: ${seconds}s" >&2
  fuzz_one "$program" "$seeds" "$dict" &
  running=$((running + 1))
  ran=$((ran + 1))
done <"$build/bin/fuzz/targets.tsv"
wait
failed=()
for f in "$results"/*.finding; do
  [ -e "$f" ] && failed+=("$(cat "$f")")
done

if [ "$ran" -eq 0 ]; then
  echo "fuzz: no target matched: $*" >&2
  exit 2
fi
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]} (reproducers in $build/findings/)" >&2
  exit 1
fi
echo "fuzz: $ran targets ran ${seconds}s each without a finding"
