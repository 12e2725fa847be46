#!/usr/bin/env bash
# Runs the examples, each under a heading that names it: the three quickstarts (C++ and C through
# libqel.so, Python through the module) against a private redis-server on a free loopback port, so that
# the events they ingest are stored in Redis Streams and polled back, then the two mesh pairs (C, then
# Python), which need no server.
set -euo pipefail
BUILD=${1:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
PYTHON=${PYTHON:-/usr/bin/python3}
source "$ROOT/scripts/redis.sh"
redis_start
trap redis_stop EXIT
export QEL_REDIS_URL="$QEL_TEST_REDIS_URL"
export PYTHONPATH="$ROOT/$BUILD/python"

heading() {
  echo
  echo "==== $1"
}

heading "examples/quickstart.cpp (C++ over qel.h): the event bus over Redis Streams at $QEL_REDIS_URL"
"$ROOT/$BUILD/examples/quickstart"
heading "examples/quickstart.py (Python): the event bus over Redis Streams at $QEL_REDIS_URL"
"$PYTHON" "$ROOT/examples/quickstart.py"
heading "examples/quickstart.c (C over qel.h): the event bus over Redis Streams at $QEL_REDIS_URL"
"$ROOT/$BUILD/examples/quickstart_c"
heading "examples/mesh_pair.c (C over qel.h): two mesh nodes in one process, on 127.0.0.1"
"$ROOT/$BUILD/examples/mesh_pair_c"
heading "examples/mesh_pair.py (Python): two mesh nodes in two processes, on 127.0.0.1"
"$PYTHON" "$ROOT/examples/mesh_pair.py"
