#!/usr/bin/env bash
# Runs the three quickstarts (C++, Python, then C through libqel.so) against a private redis-server on
# a free loopback port, so that the events they ingest are stored in Redis Streams and can be polled back.
set -euo pipefail
BUILD=${1:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
PYTHON=${PYTHON:-/usr/bin/python3}
source "$ROOT/scripts/redis.sh"
redis_start
trap redis_stop EXIT
export QEL_REDIS_URL="$QEL_TEST_REDIS_URL"
"$ROOT/$BUILD/examples/quickstart"
echo
# A clean store for each further quickstart, so that it reads back only its own events.
redis-cli -h 127.0.0.1 -p "$REDIS_PORT" flushall >/dev/null
PYTHONPATH="$ROOT/$BUILD/python" "$PYTHON" "$ROOT/examples/quickstart.py"
echo
redis-cli -h 127.0.0.1 -p "$REDIS_PORT" flushall >/dev/null
"$ROOT/$BUILD/examples/quickstart_c"
echo
# Two mesh nodes in two processes (the example starts its own second copy).
PYTHONPATH="$ROOT/$BUILD/python" "$PYTHON" "$ROOT/examples/mesh_pair.py"
