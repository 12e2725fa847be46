#!/usr/bin/env bash
# Folds the finds of make fuzz back into the stored corpora.
#
#   fuzz/pack.sh <build dir> [target...]   for each target (default: every target built in <build dir>)
#
# Merges (libFuzzer -set_cover_merge=1: the -merge=1 of libFuzzer, with a greedy set cover that keeps the
# same coverage features in about half the inputs) the working corpus <build dir>/fuzz-corpus/<target>/, with the stored
# archive unpacked into it, and any loose inputs of fuzz/corpus/<target>/ into a fresh folder that keeps
# only the inputs adding coverage, then writes that folder as fuzz/corpus/<target>.tar.gz and removes
# the loose inputs. The working corpus becomes the merged one. The kept fault inputs of
# fuzz/regressions/<target>/ are not touched (no merge may drop them). Commit the archives afterwards.
#
# The archives are written the same way each time (names sorted, no owner, times or gzip name), so
# packing the same inputs again gives the same bytes. PACK_MERGE_SECONDS bounds one target's merge
# (default 600). The build is a fuzz build: make fuzz FUZZ_SECONDS=0 makes one.
set -uo pipefail
BUILD=${1:?usage: fuzz/pack.sh <build dir> [target...]}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
shift
MERGE_SECONDS=${PACK_MERGE_SECONDS:-600}
# shellcheck source=fuzz/common.sh
source "$ROOT/fuzz/common.sh"
fuzz_targets "$@"

pack_one() {
  local t=$1 exe="$ROOT/$BUILD/fuzz/fuzz_$1" log="$ROOT/$BUILD/fuzz-artifacts/$1.merge.log"
  if [ ! -x "$exe" ]; then echo "no fuzz target $t in $BUILD" >&2; return 1; fi
  mkdir -p "$ROOT/$BUILD/fuzz-artifacts"
  fuzz_unpack "$t" || { echo "$t: cannot unpack fuzz/corpus/$t.tar.gz" >&2; return 1; }
  local before
  before=$(fuzz_archived_names "$t" | wc -l)
  local flags sources=("$WORK/$t")
  fuzz_flags "$t"
  [ -d "$ROOT/fuzz/corpus/$t" ] && sources+=("$ROOT/fuzz/corpus/$t")
  local fresh
  fresh=$(mktemp -d)
  mkdir "$fresh/$t"
  if ! timeout "$MERGE_SECONDS" "$exe" -set_cover_merge=1 "${flags[@]}" "$fresh/$t" "${sources[@]}" >"$log" 2>&1; then
    echo "$t: merge failed or ran past ${MERGE_SECONDS} s; nothing written (log $log)" >&2
    rm -rf "$fresh"
    return 1
  fi
  if [ -z "$(ls -A "$fresh/$t")" ]; then
    echo "$t: the merge kept no input; nothing written (log $log)" >&2
    rm -rf "$fresh"
    return 1
  fi
  local archive="$ROOT/fuzz/corpus/$t.tar.gz"
  tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 --mode='u=rwX,go=rX' --format=gnu \
    -C "$fresh" -cf - "$t" | gzip -9 -n >"$archive.tmp" && mv "$archive.tmp" "$archive" || {
    echo "$t: cannot write $archive" >&2
    rm -rf "$fresh" "$archive.tmp"
    return 1
  }
  rm -rf "${WORK:?}/$t" && mv "$fresh/$t" "$WORK/$t" && rm -rf "$fresh"
  [ -d "$ROOT/fuzz/corpus/$t" ] && rm -rf "${ROOT:?}/fuzz/corpus/$t"
  echo "$t: $before inputs stored before, $(ls "$WORK/$t" | wc -l) after the merge ($(du -k "$archive" | cut -f1) KB packed)"
}

status=0
for t in "${targets[@]}"; do pack_one "$t" || status=1; done
[ $status -eq 0 ] && echo "Written into fuzz/corpus/; commit the archives (git add fuzz/corpus)."
exit $status
