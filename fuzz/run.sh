#!/usr/bin/env bash
# Runs the libFuzzer targets of a fuzz build (make fuzz).
#
#   fuzz/run.sh <build dir> [seconds] [target...]   each target (default: all) for `seconds` (default 60)
#
# Each target runs over its working corpus <build dir>/fuzz-corpus/<target>/ (the stored archive
# fuzz/corpus/<target>.tar.gz unpacked into it first; earlier finds stay), where new finds are kept, and
# reads its kept fault inputs (fuzz/regressions/<target>/) and loose inputs (fuzz/corpus/<target>/)
# beside it. The stored archives change only through fuzz/pack.sh, which minimises the working corpus
# and writes it back: the run ends by naming the targets with new inputs and the command.
#
# Dictionaries: fuzz/dict/<target>.dict; further engine flags of one target: fuzz/<target>.flags. Limits:
# -rss_limit_mb=512 and -timeout=5 (an input that allocates past the limit or runs longer is a finding like
# a crash). FUZZ_PARALLEL runs that many targets at once (default 1). Crash, leak, timeout and
# out-of-memory inputs go to <build dir>/fuzz-artifacts/<target>/; the run fails if any target did, and
# names for each what it found and the input. A timeout is run again alone first: one that passes then
# was the machine's load (kept under fuzz-artifacts/<target>/load-timeouts/, named, not a failure).
set -uo pipefail
BUILD=${1:?usage: fuzz/run.sh <build dir> [seconds] [target...]}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
shift
if [ $# -gt 0 ] && [ "$1" = "--merge" ]; then
  echo "fuzz/run.sh --merge is now fuzz/pack.sh $BUILD [target...]" >&2
  exit 2
fi
SECONDS_EACH=60
if [ $# -gt 0 ]; then SECONDS_EACH=$1; shift; fi
PARALLEL=${FUZZ_PARALLEL:-1}
# shellcheck source=fuzz/common.sh
source "$ROOT/fuzz/common.sh"
fuzz_targets "$@"

run_one() {
  local t=$1 exe="$ROOT/$BUILD/fuzz/fuzz_$1" corpus="$WORK/$1"
  local artifacts="$ROOT/$BUILD/fuzz-artifacts/$t" log="$ROOT/$BUILD/fuzz-artifacts/$t.log"
  mkdir -p "$artifacts"
  fuzz_unpack "$t" || { echo "$t: cannot unpack fuzz/corpus/$t.tar.gz" >&2; return 1; }
  local flags extra
  fuzz_flags "$t"
  fuzz_extra_dirs "$t"
  "$exe" -max_total_time="$SECONDS_EACH" -print_final_stats=1 -artifact_prefix="$artifacts/" "${flags[@]}" \
    "$corpus" "${extra[@]}" >"$log" 2>&1
  local rc=$?
  local execs fresh
  execs=$(grep -ao 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -n 1)
  # Inputs of the working corpus that the archive does not hold: this run's finds and earlier ones.
  fresh=$(comm -23 <(ls "$corpus" | sort) <(fuzz_archived_names "$t") | wc -l)
  echo "$t: exit $rc, ${execs:-?} exec/s, corpus $(ls "$corpus" | wc -l) inputs, $fresh not in the archive; log $log"
  [ "$fresh" -gt 0 ] && touch "$ROOT/$BUILD/fuzz-artifacts/$t.fresh"
  [ $rc -eq 0 ] && return 0
  judge_finding "$t" "$exe" "$log" "$artifacts"
}

# Says what a target that failed found (the sanitizer's or the engine's line, the input it wrote) and
# returns 0 only for a timeout that the machine's load made: the input is run again alone, with the
# same limit, and a replay that ends within it is kept under load-timeouts/ and named, not failed. A
# slow input stays slow alone; one that took over -timeout=5 s only while the machine was busy does not
# say anything of the parser. What the log names no finding for is shown by its last lines.
judge_finding() {
  local t=$1 exe=$2 log=$3 artifacts=$4 what unit
  what=$(grep -a -m1 -E '^==[0-9]+== ?ERROR: |^SUMMARY: |runtime error: ' "$log" | sed 's/^==[0-9]*== *//')
  unit=$(grep -a -o 'Test unit written to .*' "$log" | tail -n 1 | sed 's/^Test unit written to //')
  if [ -z "$what" ]; then
    echo "$t: FAILED with no finding in its log; its last lines:"
    tail -n 5 "$log" | sed 's/^/    /'
    return 1
  fi
  echo "$t: FOUND $what${unit:+; input $unit}"
  if [[ "$what" == "ERROR: libFuzzer: timeout"* ]] && [ -f "$unit" ]; then
    local flags replay="$artifacts/replay-$(basename "$unit").log" started=$SECONDS
    fuzz_flags "$t"
    if "$exe" "${flags[@]}" "$unit" >"$replay" 2>&1; then
      mkdir -p "$artifacts/load-timeouts"
      mv "$unit" "$artifacts/load-timeouts/"
      echo "$t:   replayed alone within the limit ($((SECONDS - started)) s): the machine's load, not the input;" \
        "kept as $artifacts/load-timeouts/$(basename "$unit")"
      return 0
    fi
    echo "$t:   it times out replayed alone too (log $replay)"
  fi
  return 1
}

status=0
pids=()
mkdir -p "$ROOT/$BUILD/fuzz-artifacts"
rm -f "$ROOT/$BUILD"/fuzz-artifacts/*.fresh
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

grown=()
for t in "${targets[@]}"; do
  [ -f "$ROOT/$BUILD/fuzz-artifacts/$t.fresh" ] && grown+=("$t")
done
rm -f "$ROOT/$BUILD"/fuzz-artifacts/*.fresh
if [ ${#grown[@]} -gt 0 ]; then
  echo "${#grown[@]} target(s) found inputs that the stored archives lack (kept in $BUILD/fuzz-corpus/)."
  echo "To fold them into fuzz/corpus/<target>.tar.gz (minimised, then commit the archives):"
  echo "  bash fuzz/pack.sh $BUILD ${grown[*]}"
fi
if [ $status -ne 0 ]; then
  echo "A target failed: its inputs are in $BUILD/fuzz-artifacts/<target>/. Once the parser is fixed, keep the"
  echo "input under a telling name in fuzz/regressions/<target>/ (replayed by make test, never merged away)."
fi
exit $status
