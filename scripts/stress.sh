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
# names, pytest node ids) and the load average; the exit status is 1 when any test failed, 0 otherwise.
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
# trap can stop it; the status is timeout's (124 when the bound stopped it).
bounded() {
  local log=$1 left=$2
  shift 2
  timeout --kill-after=30 "$left" "$@" >"$log" 2>&1 &
  runner=$!
  wait "$runner"
  local rc=$?
  runner=""
  return $rc
}

declare -A failed=()
count() { failed[$1]=$((${failed[$1]:-0} + 1)); }
mkdir -p "$LOGS"
rm -f "$LOGS"/round-*.log
export PYTHONPATH="$ROOT/$BUILD/python${PYTHONPATH:+:$PYTHONPATH}"
cd "$ROOT"
started=$SECONDS
for round in $(seq 1 "$ROUNDS"); do
  deadline=$((SECONDS + ROUND_SECONDS))
  ctest_log="$LOGS/round-$round-ctest.log"
  bounded "$ctest_log" "$ROUND_SECONDS" ctest --test-dir "$ROOT/$BUILD" --output-on-failure -j "$CTEST_JOBS" \
    "${CTEST_ARGS[@]}"
  rc=$?
  [ $rc -eq 124 ] && count "ctest: round timed out"
  # CTest's closing list: "  12 - name (Failed)", "(Timeout)", "(SEGFAULT)", ...
  while read -r name; do count "$name"; done < <(
    sed -n '/^The following tests FAILED:/,$p' "$ctest_log" | sed -n 's/^[[:space:]]*[0-9]* - \(.*\) ([^()]*)$/\1/p')
  left=$((deadline - SECONDS))
  py_log="$LOGS/round-$round-pytest.log"
  if [ $left -le 0 ]; then
    count "pytest: round timed out"
  else
    bounded "$py_log" "$left" "$PYTHON" -X dev -m pytest -q -p no:cacheprovider -rfE \
      "${PYTEST_ARGS[@]}"
    rc=$?
    [ $rc -eq 124 ] && count "pytest: round timed out"
    # pytest's short summary: "FAILED tests/python/x.py::test_y - why", "ERROR ...".
    while read -r id; do count "$id"; done < <(sed -n 's/^\(FAILED\|ERROR\) \([^ ]*\).*/\2/p' "$py_log" | sort -u)
  fi
  echo "stress: round $round of $ROUNDS done ($((SECONDS - started)) s, load $(cut -d' ' -f1-3 /proc/loadavg))," \
    "${#failed[@]} failing test(s) so far"
done

echo "stress: $ROUNDS round(s) in $((SECONDS - started)) s beside $BUSY busy loop(s), CTest -j $CTEST_JOBS;" \
  "load average $(cut -d' ' -f1-3 /proc/loadavg) on $CORES cores; logs in $BUILD/stress/"
if [ ${#failed[@]} -eq 0 ]; then
  echo "stress: no test failed"
  exit 0
fi
echo "stress: failing tests (rounds failed of $ROUNDS):"
for name in "${!failed[@]}"; do printf '%6d  %s\n' "${failed[$name]}" "$name"; done | sort -k1,1nr -k2
exit 1
