#!/usr/bin/env bash
# Runs the whole suite of one build folder: C++ unit tests and C ABI programs through CTest, then pytest.
# A real redis-server is started on a free loopback port for the tests that need one, and stopped after.
set -euo pipefail
BUILD=${1:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
PYTHON=${PYTHON:-/usr/bin/python3}
source "$ROOT/scripts/redis.sh"
redis_start
trap redis_stop EXIT

if [ -f "$ROOT/$BUILD/CMakeCache.txt" ] && grep -q 'QEL_SANITIZE:BOOL=ON' "$ROOT/$BUILD/CMakeCache.txt"; then
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
fi

status=0
(cd "$ROOT/$BUILD" && ctest --output-on-failure -j "$(nproc)") || status=$?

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
exit $status
