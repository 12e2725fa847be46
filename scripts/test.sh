#!/usr/bin/env bash
# Runs the whole suite of one build folder: C++ unit tests and C ABI programs through CTest, then pytest.
# A real redis-server is started on a free loopback port for the tests that need one, and stopped after.
# With QEL_BUILD_JOBS set (`make test` sets it) the build folder is first built with that many jobs;
# QEL_TEST_JOBS is how many test programs CTest runs at once (default: one per core).
# The last lines give the wall time of the build and of the suite and the size of the build folder, which
# must stay under QEL_BUILD_BUDGET_MB (2560 MB; the sanitizer build is only reported): past it the run
# fails, so that the build's cost stays visible as the code grows.
set -euo pipefail
BUILD=${1:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
PYTHON=${PYTHON:-/usr/bin/python3}
BUDGET_MB=${QEL_BUILD_BUDGET_MB:-2560}

# CPU seconds of the finished children so far, user + system, from bash's `times` (run in this shell:
# a pipeline or $(...) would ask a subshell, which has no children yet); into the variable named $1.
children_cpu() {
  local times_file
  times_file=$(mktemp)
  times >"$times_file"
  printf -v "$1" '%s' "$(tail -n 1 "$times_file" | awk '{ n = 0; for (i = 1; i <= 2; i++) { split($i, t, /[ms]/); n += t[1] * 60 + t[2] } printf "%d", n }')"
  rm -f "$times_file"
}

build_figure="not built by this run"
build_cpu=0
if [ -n "${QEL_BUILD_JOBS:-}" ]; then
  started=$SECONDS
  cmake --build "$ROOT/$BUILD" -j "$QEL_BUILD_JOBS"
  children_cpu build_cpu
  build_figure="$((SECONDS - started)) s wall, ${build_cpu} s CPU"
fi
suite_started=$SECONDS
source "$ROOT/scripts/redis.sh"
redis_start
trap redis_stop EXIT

if [ -f "$ROOT/$BUILD/CMakeCache.txt" ] && grep -q 'QEL_SANITIZE:BOOL=ON' "$ROOT/$BUILD/CMakeCache.txt"; then
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
fi

status=0
(cd "$ROOT/$BUILD" && ctest --output-on-failure -j "${QEL_TEST_JOBS:-$(nproc)}") || status=$?

# The Python suite runs in development mode (-X dev): faulthandler prints a traceback on a crash.
if [ -d "$ROOT/tests/python" ] && ls "$ROOT"/tests/python/test_*.py >/dev/null 2>&1; then
  export PYTHONPATH="$ROOT/$BUILD/python${PYTHONPATH:+:$PYTHONPATH}"
  pystatus=0
  if [ -n "${ASAN_OPTIONS:-}" ]; then
    # The interpreter itself is not instrumented: the sanitizer runtime must be loaded before it, and
    # the interpreter's own allocations at exit are not ours to report.
    LD_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)" \
      ASAN_OPTIONS="detect_leaks=0:abort_on_error=1" "$PYTHON" -X dev -m pytest -q "$ROOT/tests/python" || pystatus=$?
  else
    "$PYTHON" -X dev -m pytest -q "$ROOT/tests/python" || pystatus=$?
  fi
  if [ $pystatus -ne 0 ]; then status=$pystatus; fi
fi

# Installability: the type stubs against the module (stubtest), cmake --install with pkg-config and
# find_package users, pip install into a virtual environment, mypy --strict over the installed package.
if [ -f "$ROOT/tests/install/run.sh" ]; then
  bash "$ROOT/tests/install/run.sh" "$BUILD" || status=$?
fi

children_cpu all_cpu
size_mb=$(du -sm "$ROOT/$BUILD" | cut -f1)
echo "build: $build_figure; suite: $((SECONDS - suite_started)) s wall, $((all_cpu - build_cpu)) s CPU;" \
  "build folder $BUILD: $size_mb MB"
if [ -n "${ASAN_OPTIONS:-}" ]; then
  :  # the sanitizer build is larger by nature; its size is only reported
elif [ "$size_mb" -gt "$BUDGET_MB" ]; then
  echo "FAIL: the build folder $BUILD holds $size_mb MB, over the budget of $BUDGET_MB MB (QEL_BUILD_BUDGET_MB):"
  echo "      see cmake/speed.cmake for what keeps it small"
  status=1
fi
exit $status
