#!/usr/bin/env bash
# Runs the libFuzzer targets of a fuzz build (make fuzz).
#
#   fuzz/run.sh <build dir> [seconds] [target...]   each target (default: all) for `seconds` (default 60)
#                                                   over fuzz/corpus/<target>/, where new finds are kept
#   fuzz/run.sh <build dir> --merge [target...]     minimises each stored corpus (-merge=1) in place
#
# Dictionaries: fuzz/dict/<target>.dict. Limits: -rss_limit_mb=512 and -timeout=5 (an input that allocates past the limit or runs longer is a
# finding like a crash). FUZZ_PARALLEL runs that many targets at once (default 1). Crash, leak, timeout
# and out-of-memory inputs go to <build dir>/fuzz-artifacts/<target>/; the run fails if any target did.
set -uo pipefail
BUILD=${1:?usage: fuzz/run.sh <build dir> [seconds|--merge] [target...]}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
shift
MODE=run
SECONDS_EACH=60
if [ $# -gt 0 ] && [ "$1" = "--merge" ]; then MODE=merge; shift
elif [ $# -gt 0 ]; then SECONDS_EACH=$1; shift; fi
PARALLEL=${FUZZ_PARALLEL:-1}

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for exe in "$ROOT/$BUILD"/fuzz/fuzz_*; do
    [ -x "$exe" ] && targets+=("$(basename "$exe" | sed 's/^fuzz_//')")
  done
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets in $BUILD/fuzz (build them with make fuzz)" >&2
  exit 1
fi

# The sanitizer's quarantine of freed memory (256 MB by default) counts in the process's RSS: a target
# that frees large inputs reached the 512 MB limit with it alone (dir_manifest: 523 MB after 8 s, 261 MB
# with a 16 MB quarantine), so a run's RSS would stop being a measure of what an input allocates.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:allocator_may_return_null=1:quarantine_size_mb=64}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$ROOT/fuzz/lsan.supp}

run_one() {
  local t=$1 exe="$ROOT/$BUILD/fuzz/fuzz_$1" corpus="$ROOT/fuzz/corpus/$1"
  local artifacts="$ROOT/$BUILD/fuzz-artifacts/$t" log="$ROOT/$BUILD/fuzz-artifacts/$t.log"
  mkdir -p "$corpus" "$artifacts"
  local dict=()
  [ -f "$ROOT/fuzz/dict/$t.dict" ] && dict=(-dict="$ROOT/fuzz/dict/$t.dict")
  # fuzz/<target>.flags: further engine flags of one target ('#' lines are comments).
  [ -f "$ROOT/fuzz/$t.flags" ] && dict+=($(grep -v '^#' "$ROOT/fuzz/$t.flags"))
  if [ "$MODE" = merge ]; then
    local fresh
    fresh=$(mktemp -d)
    "$exe" -merge=1 -rss_limit_mb=512 -timeout=5 "${dict[@]}" "$fresh" "$corpus" >"$log" 2>&1 || return 1
    rm -rf "$corpus" && mv "$fresh" "$corpus" && chmod 755 "$corpus"
    echo "$t: $(ls "$corpus" | wc -l) inputs, $(du -sk --apparent-size "$corpus" | cut -f1) KB after merge"
    return 0
  fi
  "$exe" -max_total_time="$SECONDS_EACH" -rss_limit_mb=512 -timeout=5 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "${dict[@]}" "$corpus" >"$log" 2>&1
  local rc=$?
  local execs
  execs=$(grep -ao 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -n 1)
  echo "$t: exit $rc, ${execs:-?} exec/s, corpus $(ls "$corpus" | wc -l) inputs ($(du -sk --apparent-size "$corpus" | cut -f1) KB); log $log"
  return $rc
}

status=0
pids=()
for t in "${targets[@]}"; do
  if [ ! -x "$ROOT/$BUILD/fuzz/fuzz_$t" ]; then echo "no fuzz target $t" >&2; status=1; continue; fi
  run_one "$t" &
  pids+=($!)
  if [ ${#pids[@]} -ge "$PARALLEL" ]; then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || status=1; done
exit $status
