#!/usr/bin/env bash
# `make lint`: the checks a change passes before it is committed.
#   1. clang-format --dry-run -Werror (.clang-format) on the C and C++ files changed since the merge base
#      with main (committed, staged, unstaged and new files), or on every file with LINT_ALL=1;
#   2. clang-tidy (.clang-tidy) on the changed .cpp files, or on every .cpp file with LINT_ALL=1, with the
#      compile commands of the build folder (BUILD, default build; `make configure` writes them);
#   3. every tests/layering/check_*.py (include direction, shared helpers, byte order, the README layout, ...).
# With nothing changed it takes a second or two. It installs and downloads nothing: scripts/deps.sh
# (`make deps`) installs clang-format and clang-tidy. Exits 1 when a check fails, after running them all.
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
BUILD=${BUILD:-build}
PYTHON=${PYTHON:-/usr/bin/python3}
LINT_JOBS=${LINT_JOBS:-4}
BASE_REF=${LINT_BASE:-main}
failed=()

find_tool() {
  local t
  for t in "$@"; do
    if command -v "$t" >/dev/null 2>&1; then
      command -v "$t"
      return 0
    fi
  done
  return 1
}

# clang-format 14 is the formatter the style file is written for. clang-tidy must be 16 or later: older
# ones cannot compile libstdc++ 12's std::expected (they lack conditionally trivial special members).
CLANG_FORMAT=$(find_tool clang-format-14 clang-format) || {
  echo "lint: clang-format not found (make deps installs it)" >&2
  exit 2
}
CLANG_TIDY=$(find_tool clang-tidy-16 clang-tidy-17 clang-tidy-18 clang-tidy-19) || {
  echo "lint: clang-tidy 16 or later not found (make deps installs clang-tidy-16)" >&2
  exit 2
}

SOURCE_DIRS=(src include bindings tests bench fuzz examples)
# Files a program writes (their generator's test compares them byte for byte) keep the generator's layout.
GENERATED=(src/dataforts/fastcdc_table.cpp)
is_source() {
  [[ "$1" =~ \.(c|cc|cpp|cxx|h|hpp)$ ]] || return 1
  local g
  for g in "${GENERATED[@]}"; do [ "$1" = "$g" ] && return 1; done
  return 0
}

files=()
if [ "${LINT_ALL:-0}" = 1 ]; then
  while IFS= read -r f; do is_source "$f" && files+=("$f"); done < <(git ls-files -- "${SOURCE_DIRS[@]}")
  echo "lint: every file (${#files[@]})"
else
  base=$(git merge-base HEAD "$BASE_REF" 2>/dev/null || git rev-parse HEAD)
  while IFS= read -r f; do
    [ -f "$f" ] && is_source "$f" && files+=("$f")
  done < <({
    git diff --name-only --diff-filter=ACMR "$base" -- "${SOURCE_DIRS[@]}"
    git ls-files --others --exclude-standard -- "${SOURCE_DIRS[@]}"
  } | sort -u)
  echo "lint: ${#files[@]} changed file(s) since $(git rev-parse --short "$base") ($BASE_REF's merge base)"
fi

# 1. Format.
if [ ${#files[@]} -gt 0 ]; then
  if printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P "$LINT_JOBS" "$CLANG_FORMAT" --dry-run -Werror; then
    echo "lint: format ok"
  else
    echo "lint: format: the files above differ from .clang-format (clang-format -i FILE fixes them)"
    failed+=(format)
  fi
fi

# 2. Tidy, on .cpp files only (a header is checked through the files that include it).
cpps=()
for f in "${files[@]}"; do [[ "$f" == *.cpp ]] && cpps+=("$f"); done
if [ ${#cpps[@]} -gt 0 ]; then
  db="$BUILD/compile_commands.json"
  lintdb="$BUILD/lint/compile_commands.json"
  if [ ! -f "$db" ]; then
    echo "lint: tidy needs $db: run make configure first"
    failed+=(tidy)
  else
    # The build compiles in unity batches, so its database names batch files; this one names every
    # source with its batch's command, in clang's dialect (-std=c++2b; g++-only warnings are dropped).
    # libstdc++ 12 gates std::expected on the concepts level clang 16 implements but does not announce.
    if [ ! -f "$lintdb" ] || [ "$db" -nt "$lintdb" ] || [ "$0" -nt "$lintdb" ]; then
      "$PYTHON" - "$db" "$lintdb" <<'EOF' || failed+=(tidy-database)
import json, os, re, shlex, sys
src, out = sys.argv[1], sys.argv[2]
gcc_only = ("-Wno-subobject-linkage", "-Wno-maybe-uninitialized", "-Wno-mismatched-new-delete")
entries = {}
for e in json.load(open(src)):
    f = e["file"]
    args = e["arguments"] if "arguments" in e else shlex.split(e["command"])
    members = [f]
    if "/Unity/" in f and os.path.exists(f):
        members = re.findall(r'^#include "(.+)"$', open(f).read(), re.M)
    for m in members:
        a, skip = [], False
        for i, x in enumerate(args):
            if skip:
                skip = False
                continue
            if x in ("-o", "-MT", "-MF"):
                skip = True
                continue
            # g++'s precompiled header is unreadable to clang: the header it was made of is included
            # by the sources themselves, so the prefix include is dropped with it.
            if x == "-include" and i + 1 < len(args) and args[i + 1].endswith("cmake_pch.hxx"):
                skip = True
                continue
            if x == "-MD" or x == "-Winvalid-pch" or x in gcc_only:
                continue
            a.append("-std=c++2b" if x == "-std=c++23" else (m if x == f else x))
        a[1:1] = ["-U__cpp_concepts", "-D__cpp_concepts=202002L", "-Wno-builtin-macro-redefined",
                  "-Wno-unknown-warning-option"]
        entries[m] = {"directory": e["directory"], "file": m, "arguments": a}
os.makedirs(os.path.dirname(out), exist_ok=True)
with open(out + ".tmp", "w") as fh:
    json.dump(list(entries.values()), fh)
os.replace(out + ".tmp", out)
EOF
    fi
    # Sources the build does not compile (a folder turned off, say) have no command: named, not checked.
    known=()
    while IFS= read -r f; do known+=("$f"); done < <("$PYTHON" - "$lintdb" "$ROOT" "${cpps[@]}" <<'EOF'
import json, os, sys
db, root, files = sys.argv[1], sys.argv[2], sys.argv[3:]
have = {e["file"] for e in json.load(open(db))}
for f in files:
    if os.path.join(root, f) in have:
        print(f)
    else:
        print(f"lint: tidy: {f} is not in the build's compile commands, not checked", file=sys.stderr)
EOF
)
    if [ ${#known[@]} -gt 0 ]; then
      echo "lint: tidy on ${#known[@]} file(s)"
      if printf '%s\0' "${known[@]}" |
          xargs -0 -n 1 -P "$LINT_JOBS" "$CLANG_TIDY" -p "$BUILD/lint" --quiet 2> >(grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter|^Use -system-headers' >&2); then
        echo "lint: tidy ok"
      else
        failed+=(tidy)
      fi
    fi
  fi
fi

# 3. The tree's own checks.
# The link check reads the library archives of the build folder (lowest first, as the configuration
# lists them in tier_archives.txt), so it runs only once they are built.
tier_archives=()
if [ -f "$BUILD/tier_archives.txt" ]; then
  while IFS= read -r a; do [ -n "$a" ] && tier_archives+=("$a"); done <"$BUILD/tier_archives.txt"
fi
for check in tests/layering/check_*.py; do
  [ -f "$check" ] || continue
  args=()
  if [ "$(basename "$check")" = check_tier_links.py ]; then
    missing=0
    [ ${#tier_archives[@]} -ge 2 ] || missing=1
    for a in "${tier_archives[@]}"; do [ -f "$a" ] || missing=1; done
    if [ $missing = 1 ]; then
      echo "lint: check_tier_links.py skipped: the tier archives are not built in $BUILD"
      continue
    fi
    args=("${tier_archives[@]}")
  fi
  if "$PYTHON" "$check" "${args[@]}"; then
    echo "lint: $(basename "$check") ok"
  else
    failed+=("$(basename "$check")")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "lint: FAILED: ${failed[*]}"
  exit 1
fi
echo "lint: all passed"
