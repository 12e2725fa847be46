#!/usr/bin/env bash
# `make test-stress`: the suite of one build folder (already built) run again and again on a loaded
# machine, to find the tests that fail only when the machine is busy.
#
#   scripts/stress.sh [build dir]      (default: build)
#
# Each round runs CTest (STRESS_CTEST_JOBS programs at once, default twice the cores) and then pytest,
# beside STRESS_BUSY busy loops (default one per core). A round is bounded by STRESS_ROUND_SECONDS
# (default 1800): what is still running then is stopped and counted as a timed-out round. STRESS_ROUNDS
# rounds (default 5). The end prints each failing test with the number of rounds it failed in (CTest
# names, pytest node ids) and the load average.
# A run that does not end with its own verdict counts as a failure of its own, named in the round's
# line and in the end's list: killed by a signal (pytest aborted by a fatal error in the library, say),
# or ended without its summary line, or failing without naming a failing test. Exit status: 0 when
# nothing failed, 1 when tests failed, 3 when a run ended so (whatever else failed).
# Evidence of a crash in pytest: Python prints every thread's stack on a fatal signal
# (PYTHONFAULTHANDLER), glibc's own fatal messages (heap checks) go to stderr instead of the terminal
# (LIBC_FATAL_STDERR_), pytest captures sys.stdout and sys.stderr only (--capture=sys: what the library
# or glibc writes to the descriptor reaches the log, where a descriptor capture would keep it in a file
# that dies with the process), and core dumps are on; a core it leaves (in the working directory, kernel
# core_pattern "core") is moved to the round's folder $BUILD/stress/round-N/ with a backtrace of every
# thread beside it (gdb, when installed), and its path is printed. CTest runs without core dumps (the
# death tests abort by design).
# A part of the suite: STRESS_CTEST_ARGS (e.g. "-R MeshPay", or "-E ." for no C++ tests) and
# STRESS_PYTEST_ARGS (default tests/python; e.g. "tests/python/test_zere_async.py -k cancelled").
# The busy loops and the private redis-server end with the run, also on Ctrl-C; each busy loop is also
# bounded by `timeout` to the whole run's bound, so none outlives a killed script.
set -uo pipefail
BUILD=${1:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
PYTHON=${PYTHON:-/usr/bin/python3}
CORES=$(nproc)
ROUNDS=${STRESS_ROUNDS:-5}
BUSY=${STRESS_BUSY:-$CORES}
CTEST_JOBS=${STRESS_CTEST_JOBS:-$((2 * CORES))}
ROUND_SECONDS=${STRESS_ROUND_SECONDS:-1800}
read -r -a CTEST_ARGS <<<"${STRESS_CTEST_ARGS:-}"
read -r -a PYTEST_ARGS <<<"${STRESS_PYTEST_ARGS:-tests/python}"
LOGS="$ROOT/$BUILD/stress"

if [ ! -f "$ROOT/$BUILD/CTestTestfile.cmake" ]; then
  echo "stress: $BUILD is not a built test folder (make build first)" >&2
  exit 2
fi

busy_pids=()
runner=""
stop_all() {
  local p
  [ -n "$runner" ] && kill -TERM "$runner" 2>/dev/null
  for p in "${busy_pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${busy_pids[@]}"; do wait "$p" 2>/dev/null; done
  busy_pids=()
  redis_stop
}
source "$ROOT/scripts/redis.sh"
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
redis_start
for _ in $(seq 1 "$BUSY"); do
  # The whole run's bound and a minute more: a loop left by a script killed with SIGKILL still ends.
  timeout $((ROUNDS * ROUND_SECONDS + 60)) sh -c 'while :; do :; done' &
  busy_pids+=($!)
done

# Runs "$@" under the round's remaining time (into $LOGS/$log), in the background so that Ctrl-C's
# trap can stop it. Sets ended: "" when the run ended by itself, "timed out" when the bound stopped it
# (timeout's 124, or 137 once it had to send SIGKILL), "killed by SIGx" when it died by a signal
# (timeout passes the signal on: 128 + N); rc is timeout's status.
bounded() {
  local log=$1 left=$2 began=$SECONDS
  shift 2
  timeout --kill-after=30 "$left" "$@" >"$log" 2>&1 &
  runner=$!
  wait "$runner"
  rc=$?
  runner=""
  ended=""
  if [ $rc -eq 124 ] || { [ $rc -eq 137 ] && [ $((SECONDS - began)) -ge "$left" ]; }; then
    ended="timed out"
  elif [ $rc -gt 128 ]; then
    ended="killed by SIG$(kill -l $((rc - 128)) 2>/dev/null || echo $((rc - 128)))"
  fi
}

declare -A failed=()
count() { failed[$1]=$((${failed[$1]:-0} + 1)); }
cut_short=0
round_notes=()
# A run without a verdict of its own: counted under "$1: <why>", noted for the round's line.
count_run() {
  count "$1: $2"
  round_notes+=("$1 $2")
  [ "$2" = "round timed out" ] || cut_short=1
}

# Core files (ELF type 4) left since $1 (a marker file) in the working directory or pytest's temporary
# folders, moved to $2, each with the backtrace of every thread (gdb, bounded) beside it.
keep_cores() {
  local since=$1 dest=$2 f n=0 exe moved
  while IFS= read -r -d '' f; do
    [ "$(od -An -tx1 -j16 -N2 "$f" 2>/dev/null | tr -d ' ')" = "0400" ] || continue
    mkdir -p "$dest"
    n=$((n + 1))
    moved="$dest/core-$n"
    mv "$f" "$moved" || continue
    exe=$(file -b "$moved" | sed -n "s/.*execfn: '\([^']*\)'.*/\1/p")
    if [ -n "$exe" ] && command -v gdb >/dev/null; then
      timeout 300 gdb -batch -nx -ex "info threads" -ex "thread apply all bt 40" "$exe" "$moved" \
        >"$moved.txt" 2>&1
    fi
    round_notes+=("core $moved (${exe:-unknown program})")
    echo "stress: core dump kept: $moved (${exe:-unknown program})${exe:+, backtraces in $moved.txt}"
  done < <(find "$ROOT" -maxdepth 1 -type f -name 'core*' -newer "$since" -print0
    find "${TMPDIR:-/tmp}/pytest-of-$(id -un)" -type f -name 'core*' -newer "$since" -print0 2>/dev/null)
}

# The test a fatal error stopped, from Python's stacks in the log: the innermost frame of a test_*
# function of a test_*.py file (path from the checkout), empty when none shows.
stopped_test() {
  sed -n '/^Fatal Python error/,$p' "$1" |
    sed -n 's/^  File "\([^"]*\/test_[^"/]*\.py\)", line [0-9]* in \(test_[A-Za-z0-9_]*\)$/\1::\2/p' |
    head -n 1 | sed "s|^$ROOT/||"
}

mkdir -p "$LOGS"
rm -rf "$LOGS"/round-*
export PYTHONPATH="$ROOT/$BUILD/python${PYTHONPATH:+:$PYTHONPATH}"
cd "$ROOT"
started=$SECONDS
# pytest's closing line: "1180 passed in 207.91s (0:03:27)", "2 failed, 1178 passed, 1 warning in ...",
# "no tests ran in 0.01s"; CTest's: "99% tests passed, 1 tests failed out of 221" (or "No tests were found").
PYTEST_SUMMARY='^(=+ )?(no tests ran|[0-9]+ (passed|failed|errors?|skipped|deselected|xfailed|xpassed|warnings?)).* in [0-9.]+s'
CTEST_SUMMARY='^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+|^No tests were found'
for round in $(seq 1 "$ROUNDS"); do
  deadline=$((SECONDS + ROUND_SECONDS))
  round_notes=()
  ctest_log="$LOGS/round-$round-ctest.log"
  ulimit -S -c 0
  bounded "$ctest_log" "$ROUND_SECONDS" ctest --test-dir "$ROOT/$BUILD" --output-on-failure -j "$CTEST_JOBS" \
    "${CTEST_ARGS[@]}"
  # CTest's closing list: "  12 - name (Failed)", "(Timeout)", "(SEGFAULT)", ...
  named=0
  while read -r name; do
    count "$name"
    named=$((named + 1))
  done < <(sed -n '/^The following tests FAILED:/,$p' "$ctest_log" | sed -n 's/^[[:space:]]*[0-9]* - \(.*\) ([^()]*)$/\1/p')
  if [ -n "$ended" ]; then
    count_run ctest "${ended/timed out/round timed out}"
  elif ! grep -Eq "$CTEST_SUMMARY" "$ctest_log"; then
    count_run ctest "ended without its summary (exit $rc)"
  elif [ $rc -ne 0 ] && [ $named -eq 0 ]; then
    count_run ctest "failed (exit $rc) naming no failing test"
  fi
  left=$((deadline - SECONDS))
  py_log="$LOGS/round-$round-pytest.log"
  if [ $left -le 0 ]; then
    count_run pytest "round timed out"
  else
    marker="$LOGS/round-$round.started"
    : >"$marker"
    ulimit -S -c unlimited
    PYTHONFAULTHANDLER=1 LIBC_FATAL_STDERR_=1 bounded "$py_log" "$left" "$PYTHON" -X dev -m pytest -q \
      -p no:cacheprovider --capture=sys -rfE "${PYTEST_ARGS[@]}"
    # pytest's short summary: "FAILED tests/python/x.py::test_y - why", "ERROR ...".
    named=0
    while read -r id; do
      count "$id"
      named=$((named + 1))
    done < <(sed -n 's/^\(FAILED\|ERROR\) \([^ ]*\).*/\2/p' "$py_log" | sort -u)
    stopped=$(stopped_test "$py_log")
    if [ -n "$ended" ]; then
      count_run pytest "${ended/timed out/round timed out}${stopped:+ in $stopped}"
    elif ! grep -Eq "$PYTEST_SUMMARY" "$py_log"; then
      count_run pytest "ended without its summary (exit $rc)"
    elif [ $rc -ne 0 ] && { [ $rc -ne 1 ] || [ $named -eq 0 ]; }; then
      count_run pytest "failed (exit $rc) naming no failing test"
    fi
    keep_cores "$marker" "$LOGS/round-$round"
    rm -f "$marker"
  fi
  note=""
  [ ${#round_notes[@]} -gt 0 ] && note="; this round: $(printf '%s; ' "${round_notes[@]}")" && note=${note%; }
  echo "stress: round $round of $ROUNDS done ($((SECONDS - started)) s, load $(cut -d' ' -f1-3 /proc/loadavg))," \
    "${#failed[@]} failing test(s) so far$note"
done

echo "stress: $ROUNDS round(s) in $((SECONDS - started)) s beside $BUSY busy loop(s), CTest -j $CTEST_JOBS;" \
  "load average $(cut -d' ' -f1-3 /proc/loadavg) on $CORES cores; logs in $BUILD/stress/"
if [ ${#failed[@]} -eq 0 ]; then
  echo "stress: no test failed"
  exit 0
fi
echo "stress: failing tests (rounds failed of $ROUNDS):"
for name in "${!failed[@]}"; do printf '%6d  %s\n' "${failed[$name]}" "$name"; done | sort -k1,1nr -k2
if [ $cut_short -ne 0 ]; then
  echo "stress: a run ended without its verdict (killed by a signal, or no summary): exit status 3"
  exit 3
fi
exit 1
