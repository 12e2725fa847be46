#!/usr/bin/env bash
# Runs every benchmark program of a build folder (Redis-backed ones get a private redis-server), then
# prints one summary table of every figure, its reference in the same run and the ratio, gathered from
# the programs' FIGURE and RATIO lines; the table is also written to <build>/bench-summary.txt.
# BENCH_ARGS is passed to every C++ program (after the repetition flags, so it may override them);
# BENCH_ONLY=<regex> runs only the programs it matches.
set -uo pipefail
BUILD=${1:-build-release}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
PYTHON=${PYTHON:-/usr/bin/python3}
source "$ROOT/scripts/redis.sh"
redis_start
trap redis_stop EXIT

LOGS="$ROOT/$BUILD/bench-logs"
rm -rf "$LOGS"
mkdir -p "$LOGS"
failed=()

run_one() {  # name, command...
  local name=$1
  shift
  if [ -n "${BENCH_ONLY:-}" ] && ! [[ $name =~ $BENCH_ONLY ]]; then return; fi
  echo "== $name"
  "$@" 2>&1 | tee "$LOGS/$name.log"
  local rc=${PIPESTATUS[0]}
  if [ "$rc" -ne 0 ]; then
    echo "== $name exited with status $rc"
    failed+=("$name")
  fi
}

for b in "$ROOT/$BUILD"/bench/bench_*; do
  [ -x "$b" ] || continue
  # Three repetitions of every benchmark, ours and the references interleaved at random; the
  # comparisons take the median of each.
  run_one "$(basename "$b")" "$b" --benchmark_min_time=0.2 --benchmark_repetitions=3 \
    --benchmark_enable_random_interleaving=true ${BENCH_ARGS:-}
done
for p in "$ROOT"/bench/*.py; do
  [ -f "$p" ] || continue
  run_one "$(basename "$p" .py)" env PYTHONPATH="$ROOT/$BUILD/python" "$PYTHON" "$p"
done

"$PYTHON" - "$LOGS" "$ROOT/$BUILD/bench-summary.txt" "${failed[@]}" <<'EOF'
import os, sys

logs, out_path, failed = sys.argv[1], sys.argv[2], sys.argv[3:]
rows = []  # (name, ours, reference, unit, target, ratio)
for log in sorted(os.listdir(logs)):
    figures, order = {}, []
    for line in open(os.path.join(logs, log), errors="replace"):
        f = line.split()
        if len(f) >= 5 and f[0] == "FIGURE":
            figures[f[1]] = (f[2], f[3], f[4], f[5] if len(f) > 5 else "")
        elif len(f) >= 3 and f[0] == "RATIO":
            order.append((f[1], f[2]))
    for name, ratio in order:
        ours, ref, unit, target = figures.get(name, ("-", "-", "", ""))
        rows.append((name, ours, ref, unit, target, ratio))

def fmt(v):
    try:
        x = float(v)
    except ValueError:
        return v
    for div, suffix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if abs(x) >= div:
            return f"{x / div:.3g}{suffix}"
    return f"{x:.3g}"

def verdict(ratio, target):
    try:
        r, t = float(ratio), float(target)
    except ValueError:
        return ""
    if r != r:
        return "MISSING"
    return "ok" if r >= t else "BELOW"

head = ("benchmark/case", "ours", "reference", "unit", "ratio", "target", "")
table = [head] + [(n, fmt(o), fmt(r), u, ratio, t, verdict(ratio, t)) for n, o, r, u, t, ratio in rows]
widths = [max(len(row[i]) for row in table) for i in range(len(head))]
lines = ["summary: each figure beside its reference in the same run; ratio = ours / reference "
         "(for costs, reference / ours); higher is better"]
for row in table:
    lines.append("  ".join(c.ljust(w) if i in (0, 3, 6) else c.rjust(w)
                           for i, (c, w) in enumerate(zip(row, widths))).rstrip())
for name in failed:
    lines.append(f"FAILED: {name} exited with an error; its figures above may be missing")
text = "\n".join(lines) + "\n"
print("\n" + text, end="")
with open(out_path, "w") as f:
    f.write(text)
EOF
[ ${#failed[@]} -eq 0 ]
