#!/usr/bin/env bash
# Checks that another CMake project can build the library from this checkout with add_subdirectory, as
# the README shows: a scratch project made of the README's CMake block, with the C quickstart as app.c,
# configured, built (the library included, so this compiles the whole library once more: `make check`
# runs it, the everyday suite does not) and run against a private redis-server. It also checks that the
# embedded checkout brings the library alone: no test, benchmark, example or Python module target, and
# that the parent's build is left to the parent: configured with no build type, the library is still
# compiled with -O2 (and comes out under 12 MB), and never with -Werror (a consumer's newer compiler
# may warn where ours does not).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
JOBS=${QEL_BUILD_JOBS:-2}
VERSION=$(sed -n 's/^project(qel VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")

WORK=$(mktemp -d)
source "$ROOT/scripts/redis.sh"
cleanup() {
  redis_stop
  rm -rf "$WORK"
}
trap cleanup EXIT
redis_start

project="$WORK/app"
mkdir -p "$project"
awk '/^```cmake$/ { on = 1; next } /^```$/ { on = 0 } on' "$ROOT/README.md" >"$project/CMakeLists.txt"
grep -qxF 'add_subdirectory(qel)' "$project/CMakeLists.txt" || {
  echo "FAIL install/embed: the README's CMake block does not add_subdirectory(qel)"
  exit 1
}
cp "$ROOT/examples/quickstart.c" "$project/app.c"
ln -s "$ROOT" "$project/qel"

started=$SECONDS
if ! cmake -S "$project" -B "$WORK/build" -G Ninja >"$WORK/configure.log" 2>&1 ||
   ! cmake --build "$WORK/build" -j "$JOBS" >"$WORK/build.log" 2>&1; then
  echo "FAIL install/embed"
  tail -n 60 "$WORK/configure.log" "$WORK/build.log" 2>/dev/null | sed 's/^/    /'
  exit 1
fi
if ninja -C "$WORK/build" -t targets all | grep -E '^qel/(tests|bench|examples|python)/'; then
  echo "FAIL install/embed: the embedded checkout builds more than the library"
  exit 1
fi
# Every compile of the library's own sources: optimised, and warnings left as warnings.
ninja -C "$WORK/build" -t commands qel | grep -E -- ' -c ' >"$WORK/compiles" || true
if [ ! -s "$WORK/compiles" ]; then
  echo "FAIL install/embed: no compile command found for the library"
  exit 1
fi
if grep -F -- '-Werror' "$WORK/compiles" | head -n 3 | grep .; then
  echo "FAIL install/embed: the embedded library is compiled with -Werror"
  exit 1
fi
if grep -v -E -- ' -O2( |$)' "$WORK/compiles" | head -n 3 | grep .; then
  echo "FAIL install/embed: the embedded library is compiled without -O2 when the parent sets no build type"
  exit 1
fi
lib=$(readlink -f "$WORK/build/qel/libqel.so")
size=$(stat -c %s "$lib")
echo "embedded $(basename "$lib"): $size bytes, $(wc -l <"$WORK/compiles") compiles"
if [ "$size" -ge $((12 * 1024 * 1024)) ]; then
  echo "FAIL install/embed: the embedded library is $size bytes (12 MB at most)"
  exit 1
fi
QEL_REDIS_URL="$QEL_TEST_REDIS_URL" "$WORK/build/app" >"$WORK/app.out"
for line in "qel $VERSION" "alerts read back: 200 of 200" "shutdown: ok"; do
  grep -qxF -- "$line" "$WORK/app.out" || {
    echo "FAIL install/embed: missing line \"$line\" in:"
    sed 's/^/    /' "$WORK/app.out"
    exit 1
  }
done
echo "PASS install/embed ($((SECONDS - started)) s)"
