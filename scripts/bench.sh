#!/usr/bin/env bash
# Runs every benchmark program of a build folder (Redis-backed ones get a private redis-server).
set -euo pipefail
BUILD=${1:-build-release}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$ROOT/scripts/redis.sh"
redis_start
trap redis_stop EXIT
for b in "$ROOT/$BUILD"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2 ${BENCH_ARGS:-}
done
if ls "$ROOT"/bench/*.py >/dev/null 2>&1; then
  for p in "$ROOT"/bench/*.py; do
    echo "== $(basename "$p")"
    PYTHONPATH="$ROOT/$BUILD/python" /usr/bin/python3 "$p"
  done
fi
