#!/usr/bin/env bash
# Runs the tests that wait on threads, child processes or time many times at
# once on a busy machine, and says which of them failed and how often: a test
# that holds on a quiet machine only because the scheduler happens to run
# things in one order, or fast enough, fails here.
#
#   scripts/stress.sh [SECONDS] [-c COPIES] [-b BUSY] [-r REPEAT] [-t 'BINARY FILTER [REPEAT]']...
#   scripts/stress.sh --write-list
#
# SECONDS (default 60): how long new runs are started for. The entries of
#   the list take turns: each free copy runs the entry next in turn, so
#   that every entry runs about as often as the others; and every entry
#   runs at least once, its first run starting even after the time is up.
#   A run still going then may end as usual. A run that writes nothing for
#   seven minutes, at any time, or that is still going ten minutes after
#   the time was up, is cut off, and the test it was in counts as failed
#   (hung): a run cut off without finishing is a failure.
# -c COPIES (default: the processors' count): runs at once.
# -b BUSY (default: half the processors): busy loops beside them.
# -r REPEAT: instead of a time, every copy runs every test of the list once
#   with --gtest_repeat=REPEAT.
# -t 'BINARY FILTER [REPEAT]': a test program of the build's tests/ folder
#   and a --gtest_filter, in place of the list below (may be given again).
# STRESS_SILENCE and STRESS_GRACE (seconds, in the environment) change the
#   seven minutes and the ten minutes below.
#
# The tests the list below reaches are written down, one per line, in
# scripts/stress-tests.txt. Before it starts, the script lists them again
# from the build and stops when the two differ: a listed test renamed or
# moved out of the filters it was reached by, or a new test in a filter, is
# named, so that none drops out of the stress run unseen. When the change
# is meant, --write-list writes the file anew from the build. Each part of
# a filter (between its ":") must reach at least one test.
#
# Each test that failed is printed with its failures and runs
# (e.g. "CpuGateTest.WaitersAreServedFirstComeFirst: 2 of 3600 runs failed")
# and where its first failure was; so is each run whose program exited
# with a status other than 0 though none of its tests failed (it crashed
# as it ended, say) or ran no test at all, and each test the entries reach
# that no run started. The output of every run is kept in <build>/stress/
# (with its exit status in the .exit file beside it). Exits 1 when any of
# these happened, or when a test program cannot list its tests or the list
# does not reach what it should; 2 on a bad argument or a build without
# the tests. Runs in $KELVRIN_BUILD_DIR (default build/), which must be
# built.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KELVRIN_BUILD_DIR:-$root/build}"

# The tests that wait on threads, child processes or time: a test program,
# a filter, and how many times one run repeats it (short tests repeat, so
# that a run costs about as long as one end-to-end run).
targets=(
  "mcp_test CpuGateTest.*:HeavyWorkGateTest.*:CallTrackerTest.*:JobTest.*:HandBackWhenQuietTest.*:ByteBudgetTest.* 50"
  "mcp_test StdioTest.*:QueryTimeLimitTest.*:LocalDataTest.*:HttpTest.* 3"
  "mcp_cmdmirror_test RunnerTest.* 3"
  "base_test KeptThreadsTest.* 20"
  "store_test EngineLimitsTest.*:ConcurrencyTest.*:RetryBusyTest.*:PoolTest.*:ReadOnlyTest.*:ClientFunctionsTest.* 5"
  "sqldb_test InterruptibleTest.* 5"
  "cliutil_test ContextTest.*:RunContext.*:AdaptiveLimiter.*:RetryAfter.* 10"
  "trustedfs_test FileLockTest.*:InPlaceWriteTest.*:AtomicFileTest.*:FolderCreateFileTest.*:FilePlaceTest.AWayThatCannotBeSearchedIsToldByItsCause:FolderTest.EveryActThatFails* 2"
  "base_test ChildFilesTest.* 20"
  "localdata_test SyncLoopTest.* 3"
  "client_test RequestTest.ConnectionsAreKeptAcrossRequests:RequestTest.CancelStopsATransferInFlight:CacheFolderTest.AStoppedWrite* 5"
  "localdata_e2e_test LocalDataE2E.RateLimited*:LocalDataKeepAliveE2E.* 1"
  "selfupdate_test Managed.*:ReplaceExecutable.AnotherUsersWay*:Pending.RecordStaysWhenAReadFails*:Activate.AKilledRemovalOfASkillFolder* 2"
  "toolkit_test EndpointTemplate.RefusesAWayAnotherUserCanChange 2"
  "testsupport_test * 2"
  "planted_files_e2e_test PlantedRaces.* 1"
  "mcp_e2e_test McpE2ETest.Http*:McpE2ETest.*Stop*:McpE2ETest.*Cancel*:McpE2ETest.*Limit*:HttpQueryDeadlineTest.* 1"
  "mcp_e2e_test HttpLimitsTest.*-*.TheDeepestQueriesAtTheLengthLimitsEndNoServer 1"
  "mcp_e2e_test McpE2ETest.SdkClientUnderLoadOverHttp:McpE2ETest.ConnectionsTheServerClosesEndWhileCallsRun 1"
  # (The deepest queries at the length limits wait on no thread's or
  # timer's turn: minutes of compiling megabyte texts, run by the tests.)
  "mcp_e2e_test StdioLimitsTest.*-*.TheDeepestQueriesAtTheLengthLimitsEndNoServer 1"
  # Apart: a child's peak memory, as the system counts it, includes what
  # its parent held when it started it, so no test in the same run may grow
  # the test program before a peak is taken.
  "mcp_e2e_test IdleMemoryTest.* 1"
  "mcp_e2e_test QueryWorkerTest.* 1"
  "concurrent_saves_e2e_test * 1"
  "planted_files_e2e_test TheirWays.* 1"
  "trustedfs_test TrustedFileTest.ALinkSwapped*:PathTrustTest.AWorkingFolder*:FolderTest.AFolderMade* 5"
  "config_test ConfigTest.*KilledAtAnyStep* 3"
  "interrupt_e2e_test * 1"
  "onboarding_test OnboardPromptInterruptsTest.* 10"
  "onboard_e2e_test OnboardProvision.InterruptedPromptsCleanUp:OnboardProvision.StatePlantedInASharedFolderIsRefused 1"
  "retry_after_e2e_test * 1"
  "selfupdate_e2e_test ForeignState.*:ManagedInstall.BackgroundCheckHoldsNoInheritedDescriptor:LateCheck.* 1"
)

seconds=60
copies="$(nproc)"
busy=$(( $(nproc) / 2 ))
repeat=""
custom=()
write_list=""
while [ $# -gt 0 ]; do
  case "$1" in
    --write-list) write_list=1; shift ;;
    -c) copies="$2"; shift 2 ;;
    -b) busy="$2"; shift 2 ;;
    -r) repeat="$2"; shift 2 ;;
    -t) custom+=("$2"); shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *)
      if [[ "$1" =~ ^[1-9][0-9]*$ ]]; then seconds="$1"; shift
      else echo "stress.sh: unknown argument \"$1\" (see --help)" >&2; exit 2; fi ;;
  esac
done
for n in "$copies" "$busy" ${repeat:+"$repeat"}; do
  if ! [[ "$n" =~ ^[0-9]+$ ]]; then echo "stress.sh: \"$n\" is not a count" >&2; exit 2; fi
done
[ "$copies" -ge 1 ] || { echo "stress.sh: at least one copy" >&2; exit 2; }
[ ${#custom[@]} -eq 0 ] || targets=("${custom[@]}")
for t in "${targets[@]}" test_guard; do
  read -r bin _ <<<"$t"
  if [ ! -x "$build/tests/$bin" ]; then
    echo "stress.sh: $build/tests/$bin is not built (scripts/build.sh builds it)" >&2
    exit 2
  fi
done

# Sets `reached` to the tests that a filter reaches in a test program, one
# "BINARY Suite.Test" a line. A program that cannot list them (it crashed,
# or exited with a status other than 0) stops the script, named.
list_tests() {  # binary, filter
  local out err rc=0
  err="$(mktemp)"
  out="$("$build/tests/$1" --gtest_list_tests --gtest_filter="$2" 2>"$err")" || rc=$?
  if [ "$rc" -ne 0 ]; then
    {
      echo "stress.sh: $build/tests/$1 failed to list its tests (--gtest_filter=$2): exit status $rc"
      { printf '%s\n' "$out"; cat "$err"; } | grep . | tail -n 20 | sed 's/^/  /'
    } >&2
    rm -f "$err"
    exit 1
  fi
  rm -f "$err"
  reached="$(awk -v bin="$1" '/^[^ ]/ { suite = $1; next } /^  [^ ]/ { print bin " " suite $1 }' <<<"$out")"
}
listed="$root/scripts/stress-tests.txt"
reach=""
for t in "${targets[@]}"; do
  read -r bin filter _ <<<"$t"
  IFS=: read -r -a parts <<<"$filter"
  for part in "${parts[@]}"; do
    list_tests "$bin" "$part"
    if [ -z "$reached" ]; then
      echo "stress.sh: \"$part\" of the entry \"$t\" reaches no test of $bin" >&2
      exit 1
    fi
  done
  list_tests "$bin" "$filter"
  reach+="$reached"$'\n'
done
reach="$(sort -u <<<"$reach" | grep . || true)"
if [ -n "$write_list" ]; then
  [ ${#custom[@]} -eq 0 ] || { echo "stress.sh: --write-list writes the list of the script's own entries, not of -t" >&2; exit 2; }
  printf '%s\n' "$reach" >"$listed"
  echo "stress.sh: $(grep -c . <<<"$reach") tests written to $listed"
  exit 0
fi
if [ ${#custom[@]} -eq 0 ]; then
  lost="$(comm -23 <(sort -u "$listed" 2>/dev/null) <(printf '%s\n' "$reach"))"
  added="$(comm -13 <(sort -u "$listed" 2>/dev/null) <(printf '%s\n' "$reach"))"
  if [ -n "$lost" ] || [ -n "$added" ]; then
    [ -z "$lost" ] || { echo "stress.sh: tests of $listed that the entries no longer reach (renamed, moved or removed?):"; sed 's/^/  /' <<<"$lost"; } >&2
    [ -z "$added" ] || { echo "stress.sh: tests the entries reach that $listed does not name:"; sed 's/^/  /' <<<"$added"; } >&2
    echo "stress.sh: mend the entries, or run scripts/stress.sh --write-list when the change is meant" >&2
    exit 1
  fi
fi

logs="$build/stress"
rm -rf "$logs"
mkdir -p "$logs"

# Everything started here, ended however the script ends. A test program's
# children lead process groups of their own, so the whole tree below each
# copy is stopped, then killed.
pids=()
descendants() {
  ps -e -o pid=,ppid= | awk -v roots=" $* " '
    { parent[$1] = $2; all[NR] = $1 }
    END {
      n = split(roots, r, " ")
      for (i = 1; i <= n; i++) keep[r[i]] = 1
      do {
        more = 0
        for (i in all) { p = all[i]; if (!(p in keep) && (parent[p] in keep)) { keep[p] = 1; more = 1 } }
      } while (more)
      for (p in keep) print p
    }'
}
cleanup() {
  trap - EXIT INT TERM HUP
  [ ${#pids[@]} -gt 0 ] || return 0
  local tree
  for _ in 1 2 3; do
    tree="$(descendants "${pids[@]}" | tr '\n' ' ')"
    # shellcheck disable=SC2086
    kill -STOP $tree 2>/dev/null || true
  done
  # shellcheck disable=SC2086
  kill -KILL $tree 2>/dev/null || true
  pids=()
}
trap cleanup EXIT
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM HUP

# Each job in a process group of its own: an interrupt from the terminal
# reaches this script alone, which then ends every tree whole.
set -m
for ((i = 0; i < busy; i++)); do
  bash -c 'while :; do :; done' &
  pids+=($!)
  disown $!  # ended by cleanup, never waited for
done

start=$(date +%s)
end=$((start + seconds))
# The turns of the entries: ticket T runs entry T mod (the entries' count).
# The copies take tickets in order as they come free, so that each entry
# runs about as often as the others and the copies run different entries
# side by side. The first round of tickets (every entry once) is run
# whatever the time; a later ticket only while the time lasts.
echo 0 >"$logs/next-ticket"
take_ticket() {
  local lock
  exec {lock}>>"$logs/next-ticket.lock"
  flock "$lock"
  ticket="$(cat "$logs/next-ticket")"
  echo $((ticket + 1)) >"$logs/next-ticket"
  exec {lock}>&-
}
# One copy: runs entries as their turns come, until the time is up and
# every entry has had its first run or, with -r, every entry once (from its
# own place in the list).
copy() {
  local c=$1 n=0 i ticket bin filter times log rc
  while :; do
    if [ -n "$repeat" ]; then
      [ "$n" -lt ${#targets[@]} ] || return 0
      i=$(( (c + n) % ${#targets[@]} ))
    else
      take_ticket
      if [ "$ticket" -ge ${#targets[@]} ] && [ "$(date +%s)" -ge "$end" ]; then return 0; fi
      i=$((ticket % ${#targets[@]}))
    fi
    read -r bin filter times <<<"${targets[$i]}"
    times="${repeat:-${times:-1}}"
    n=$((n + 1))
    log="$logs/copy$c-run$n-entry$i.log"
    echo "$log" >"$logs/copy$c.current"
    # Under the guard the tests of a build run under (tests/guard), without
    # its time limit: a run that exits before its tests ended, or whose
    # runner ends more often than it repeats (a forked child that returned
    # into it), exits with 1 and fails as a run of its entry.
    (cd "$build" && KELVRIN_BIN_DIR="$build/bin" KELVRIN_SOURCE_DIR="$root" \
      exec "$build/tests/test_guard" --gtest -- \
        "$build/tests/$bin" --gtest_filter="$filter" --gtest_repeat="$times" --gtest_color=no) \
      >"$log" 2>&1 </dev/null &
    echo "$!" >"$logs/copy$c.pid"
    rc=0
    wait "$!" 2>/dev/null || rc=$?
    echo "$rc" >"${log%.log}.exit"
    rm -f "$logs/copy$c.current" "$logs/copy$c.pid"
  done
}
copy_pids=()
for ((c = 0; c < copies; c++)); do
  copy "$c" &
  pids+=($!)
  copy_pids+=($!)
  disown $!
done

mode="for ${seconds}s"
[ -z "$repeat" ] || mode="each entry with --gtest_repeat=$repeat"
echo "stress: $copies copies beside $busy busy loops, $mode (output in $logs)"

# A run that wrote nothing for seven minutes is hung: it is cut off, at
# any time, and the test it was in fails (the limit tests at their bounds
# run silent for over three minutes on a machine at load 60). When the time
# is up, the runs still going may end as usual, for ten minutes (with -r, four hours after the
# start); a run still going then is cut off too, and fails the same way.
silence="${STRESS_SILENCE:-420}"
limit=$((end + ${STRESS_GRACE:-600}))
[ -z "$repeat" ] || limit=$((start + 4 * 3600))
cut=0
cut_run() {  # copy, why
  local pidfile="$logs/copy$1.pid" current="$logs/copy$1.current" log pid tree
  [ -e "$pidfile" ] && [ -e "$current" ] || return 0
  log="$(cat "$current")"
  pid="$(cat "$pidfile")"
  kill -0 "$pid" 2>/dev/null || return 0
  echo "[  CUT     ] stress: $2" >>"$log"
  tree="$(descendants "$pid" | tr '\n' ' ')"
  # shellcheck disable=SC2086
  kill -STOP $tree 2>/dev/null || true
  # shellcheck disable=SC2086
  kill -KILL $tree 2>/dev/null || true
  cut=$((cut + 1))
}
while :; do
  alive=0
  for ((c = 0; c < copies; c++)); do
    kill -0 "${copy_pids[$c]}" 2>/dev/null || continue
    alive=1
    current="$logs/copy$c.current"
    [ -e "$current" ] || continue
    log="$(cat "$current" 2>/dev/null || true)"
    [ -n "$log" ] && [ -e "$log" ] || continue
    now=$(date +%s)
    if [ $((now - $(stat -c %Y "$log"))) -ge "$silence" ]; then
      cut_run "$c" "hung: nothing written for ${silence}s"
    elif [ "$now" -ge "$limit" ]; then
      cut_run "$c" "cut off without finishing, long after the time was up"
    fi
  done
  [ "$alive" = 1 ] || break
  if [ "$(date +%s)" -ge $((limit + 30)) ]; then break; fi
  sleep 1
done
cleanup
[ "$cut" = 0 ] || echo "stress: $cut runs cut off without finishing (each fails the test it was in)"
echo "stress: done in $(( $(date +%s) - start ))s"

# Results: each test's runs and failures; a run that ended (crashed, or was
# killed as hung) inside a test counts as a failure of that test. A run
# whose program exited with a status other than 0 though none of its tests
# failed, or that ran no test at all, fails as a run of its entry. And each
# test an entry reaches must have been started by some run.
status=0
report="$(for f in "$logs"/copy*.log; do
  [ -e "$f" ] || continue
  i="${f##*-entry}"
  i="${i%.log}"
  read -r bin _ <<<"${targets[$i]}"
  exit_status="$(cat "${f%.log}.exit" 2>/dev/null || echo none)"
  echo "@@@ $f $i $bin $exit_status"
  cat "$f"
  echo
done | awk '
  function name(s) { sub(/,$/, "", s); return s }
  function finish() {
    if (cur != "") {
      runs[cur]++; fails[cur]++; failed_here = 1
      if (!(cur in where)) where[cur] = "its run ended inside it (crashed or killed): " file
      cur = ""
    }
  }
  # A run whose end no failing test explains.
  function end_run() {
    finish()
    if (file == "" || failed_here) return
    if (!started_any) printf "RUN %s %s ran no test\n", entry, file
    else if (exit_status == "none") printf "RUN %s %s ended unseen (no exit status)\n", entry, file
    else if (exit_status != 0) printf "RUN %s %s exited with status %s though none of its tests failed\n", entry, file, exit_status
  }
  /^@@@ / { end_run(); file = $2; entry = $3; bin = $4; exit_status = $5; started_any = 0; failed_here = 0; next }
  /^\[ RUN      \] / { cur = name($4); started_any = 1; started[bin " " cur] = 1; next }
  /^\[       OK \] .*\([0-9]+ ms\)$/ { runs[name($4)]++; ended[bin " " name($4)] = 1; cur = ""; next }
  /^\[  SKIPPED \] .*\([0-9]+ ms\)$/ { skipped[bin " " name($4)] = 1; cur = ""; next }
  /^\[  CUT     \] / {
    if (cur == "") cur = "(between tests) " file
    if (!(cur in where)) where[cur] = $0 " (" file ")"
    finish(); next
  }
  /^\[  FAILED  \] .*\([0-9]+ ms\)$/ { t = name($4); runs[t]++; fails[t]++; ended[bin " " t] = 1; failed_here = 1; cur = ""; next }
  cur != "" && /: Failure$/ && !(cur in where) { where[cur] = $0 " (" file ")" }
  END {
    end_run()
    for (t in runs) {
      total += runs[t]; tests++
      if (fails[t] > 0) printf "FAILED %s: %d of %d runs failed; first at %s\n", t, fails[t], runs[t], where[t]
    }
    for (t in started) print "STARTED " t
    for (t in skipped) if (!(t in ended)) print "SKIPPED " t
    printf "RUNS %d %d\n", total, tests
  }')"
failed="$(grep '^FAILED ' <<<"$report" | sort || true)"
read -r _ total tests < <(grep '^RUNS ' <<<"$report")
if [ -n "$failed" ]; then
  echo "${failed//FAILED /stress: }"
  status=1
fi
bad_runs="$(grep '^RUN ' <<<"$report" | sort -k3 || true)"
if [ -n "$bad_runs" ]; then
  while read -r _ i f why; do
    echo "stress: a run of \"${targets[$i]}\" $why (see $f)"
  done <<<"$bad_runs"
  status=1
fi
unstarted="$(comm -23 <(printf '%s\n' "$reach") <(grep '^STARTED ' <<<"$report" | cut -d' ' -f2- | sort -u))"
if [ -n "$unstarted" ]; then
  echo "stress: tests the entries reach that no run started:"
  sed 's/^/  /' <<<"$unstarted"
  status=1
fi
# A test that skipped itself in every run (it lacks something it needs
# here) is no failure, but its runs do not count: named so that it is seen.
only_skipped="$(grep '^SKIPPED ' <<<"$report" | cut -d' ' -f2- | sort || true)"
if [ -n "$only_skipped" ]; then
  echo "stress: tests that skipped themselves in every run (not counted):"
  sed 's/^/  /' <<<"$only_skipped"
fi
echo "stress: ${total:-0} runs of ${tests:-0} tests, $(grep -c . <<<"$failed" || true) failing"
if [ "${total:-0}" -eq 0 ]; then
  echo "stress: no test ran" >&2
  status=1
fi
exit "$status"
