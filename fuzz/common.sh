# Shared by fuzz/run.sh and fuzz/pack.sh (sourced, after ROOT and BUILD are set).
#
# Where a target's inputs lie:
#   fuzz/corpus/<target>.tar.gz         the stored corpus, minimised (written by fuzz/pack.sh only)
#   fuzz/regressions/<target>/<name>    inputs that found a fault, kept by name and never merged away
#   fuzz/corpus/<target>/               loose inputs not yet packed (pack.sh folds them in)
#   <build>/fuzz-corpus/<target>/       the working corpus of make fuzz: the archive unpacked, then the
#                                       new finds of every run

# The sanitizer's quarantine of freed memory (256 MB by default) counts in the process's RSS: a target
# that frees large inputs reached the 512 MB limit with it alone (dir_manifest: 523 MB after 8 s, 261 MB
# with a 16 MB quarantine), so a run's RSS would stop being a measure of what an input allocates.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:allocator_may_return_null=1:quarantine_size_mb=64}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$ROOT/fuzz/lsan.supp}

WORK="$ROOT/$BUILD/fuzz-corpus"

# The names of the targets given, or of every target built in the build folder; into the array `targets`.
fuzz_targets() {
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
}

# The engine flags of one target: its dictionary, fuzz/<target>.flags ('#' lines are comments), and the
# limits every run has (-rss_limit_mb=512, -timeout=5: an input that allocates past the limit or runs
# longer is a finding like a crash; a later flag of the same name wins). Into the array `flags`.
fuzz_flags() {
  local t=$1
  flags=(-rss_limit_mb=512 -timeout=5)
  [ -f "$ROOT/fuzz/dict/$t.dict" ] && flags+=(-dict="$ROOT/fuzz/dict/$t.dict")
  if [ -f "$ROOT/fuzz/$t.flags" ]; then
    local f
    for f in $(grep -v '^#' "$ROOT/fuzz/$t.flags"); do flags+=("$f"); done
  fi
}

# The folders a run reads beside the working corpus: the kept fault inputs and loose inputs, if any.
# Into the array `extra`.
fuzz_extra_dirs() {
  local t=$1
  extra=()
  [ -d "$ROOT/fuzz/regressions/$t" ] && extra+=("$ROOT/fuzz/regressions/$t")
  [ -d "$ROOT/fuzz/corpus/$t" ] && extra+=("$ROOT/fuzz/corpus/$t")
  return 0
}

# Unpacks the stored archive of a target into its working corpus; inputs already there (earlier finds)
# stay. The archive holds one folder, <target>/.
fuzz_unpack() {
  local t=$1
  mkdir -p "$WORK/$t"
  if [ -f "$ROOT/fuzz/corpus/$t.tar.gz" ]; then
    tar -xzf "$ROOT/fuzz/corpus/$t.tar.gz" -C "$WORK" || return 1
  fi
}

# The names in the stored archive of a target (one a line, without the folder), sorted.
fuzz_archived_names() {
  local t=$1
  [ -f "$ROOT/fuzz/corpus/$t.tar.gz" ] || return 0
  tar -tzf "$ROOT/fuzz/corpus/$t.tar.gz" | sed -n "s|^$t/\(..*\)$|\1|p" | sort
}
