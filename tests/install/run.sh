#!/usr/bin/env bash
# Checks that one build folder's library and package install and describe themselves as users expect:
#   stubs     python3 -m mypy.stubtest qel._qel against the built module, with no allow-list
#   install   cmake --install into a temporary prefix: SONAME libqel.so.0, stripped, the C quickstart compiled
#             with `pkg-config --cflags --libs qel` and a CMake project using find_package(qel) +
#             qel::qel, both run against the installed library
#   pip       pip install --no-build-isolation of the checkout into a --system-site-packages venv, then
#             the typed program run from outside the source tree; the installed module is stripped
#   typing    mypy --strict accepts the typed program and reports every marked misuse, and nothing else
#   readme    every command block of README.md, taken from the README as it stands, run in order from the
#             checkout with HOME in a scratch folder (so the README's $HOME/.local prefix and virtual
#             environment are scratch ones): the install, the C, C++ and mesh examples built against it,
#             the pip install and the README's Python mesh program (tests/install/readme_script.py says
#             which lines are left out). Only for the build folder the README names, build/.
# The add_subdirectory check (embed.sh) compiles the whole library once more, so it runs with `make check`
# rather than here.
# The pip step builds the module in this build folder (already built: nothing to compile) rather than
# configuring a fresh one. Events are polled back through Redis Streams, on a private redis-server.
set -euo pipefail
BUILD=${1:-build}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
HERE="$ROOT/tests/install"
B="$ROOT/$BUILD"
PYTHON=${PYTHON:-/usr/bin/python3}
# Only what each step names may be imported (the suite runner points PYTHONPATH at the build folder).
unset PYTHONPATH

if grep -q 'QEL_SANITIZE:BOOL=ON' "$B/CMakeCache.txt" 2>/dev/null; then
  echo "install checks: skipped in a sanitizer build (they check packaging, not memory use)"
  exit 0
fi

WORK=$(mktemp -d)
source "$ROOT/scripts/redis.sh"
cleanup() {
  redis_stop
  rm -rf "$WORK"
}
trap cleanup EXIT
redis_start  # a server of its own: the quickstarts read back everything stored under their prefix
REDIS_URL=$QEL_TEST_REDIS_URL
VERSION=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$B/CMakeCache.txt")

failures=0
# step <name> <function>: runs one check with its output kept aside, shown only when it fails.
# (errexit is ignored inside a subshell that is an `if` or `||` operand, hence the plain status.)
step() {
  local started=$SECONDS status
  set +e
  (set -euo pipefail; "$2") >"$WORK/$1.log" 2>&1
  status=$?
  set -e
  if [ $status -eq 0 ]; then
    echo "PASS install/$1 ($((SECONDS - started)) s)"
  else
    echo "FAIL install/$1"
    sed 's/^/    /' "$WORK/$1.log"
    failures=$((failures + 1))
  fi
}

expect_line() {  # expect_line <file> <exact line>
  grep -qxF -- "$2" "$1" || { echo "missing line \"$2\" in:"; cat "$1"; return 1; }
}


# The Debian packages named in backticks by the README paragraph that begins with the pattern $1.
readme_packages() {
  awk -v start="$1" '$0 ~ start { on = 1 } on && /^$/ { exit } on' "$ROOT/README.md" |
    grep -o '`[^`]*`' | tr -d '`' | grep -vxE 'libqel.so|ldd' | sort -u
}

# The Debian packages of every library `ldd` lists for the file $1, once each, sorted.
packages_of() {
  local f r p c
  for f in $(ldd "$1" | awk '/=>/ { print $3 }'); do
    r=$(readlink -f "$f")
    p=
    for c in "$f" "$r" "${r#/usr}" "/usr$f"; do  # merged /usr: dpkg knows one of the spellings
      p=$(dpkg -S "$c" 2>/dev/null | head -n 1 | cut -d: -f1) || true
      [ -n "$p" ] && break
    done
    echo "${p:-"no package for $f"}"
  done | sort -u
}

check_stubs() {
  cd "$WORK"
  PYTHONPATH="$B/python" "$PYTHON" -m mypy.stubtest qel._qel
}

check_install() {
  cmake --install "$B" --prefix "$WORK/prefix"
  local pc
  pc=$(find "$WORK/prefix" -name qel.pc)
  export PKG_CONFIG_PATH
  PKG_CONFIG_PATH=$(dirname "$pc")
  local version libdir
  version=$(pkg-config --modversion qel)
  libdir=$(pkg-config --variable=libdir qel)
  echo "qel.pc: version $version, libdir $libdir"
  test "$version" = "$VERSION"
  readelf -d "$libdir/libqel.so" | grep -F 'Library soname: [libqel.so.0]'
  # Libs.private names exactly what the library links (NEEDED), leaving out what every C or C++ link
  # brings anyway (libc, the dynamic loader, libgcc_s).
  readelf -d "$libdir/libqel.so" | sed -n 's/.*Shared library: \[lib\([^.]*\)\.so.*/\1/p' |
    grep -vxE 'c|gcc_s|ld-linux-x86-64' | sort >"$WORK/needed"
  pkg-config --libs --static qel | tr ' ' '\n' | sed -n 's/^-l//p' | grep -vx qel | sort -u >"$WORK/libs_private"
  diff "$WORK/needed" "$WORK/libs_private" || { echo "qel.pc's Libs.private differs from what libqel.so links"; return 1; }
  test "$(readlink "$libdir/libqel.so.0")" = "libqel.so.$version"
  # Installed stripped: no debug sections and no symbol table beyond the dynamic one.
  if readelf -S --wide "$libdir/libqel.so.$version" | grep -E '\.(debug_[a-z]+|symtab) '; then
    echo "the installed libqel.so.$version is not stripped"
    return 1
  fi
  local size
  size=$(stat -c %s "$libdir/libqel.so.$version")
  echo "installed libqel.so.$version: $size bytes"
  test "$size" -lt $((12 * 1024 * 1024))
  # The README's figures hold for this library: its size (within a tenth) and the Debian packages of
  # every library `ldd` lists, no more and no fewer.
  local readme_mib
  readme_mib=$(sed -n 's/.*soname `libqel\.so\.0`, about \([0-9.]*\) MiB.*/\1/p' "$ROOT/README.md")
  echo "README: about $readme_mib MiB"
  awk -v s="$size" -v r="$readme_mib" 'BEGIN { m = s / 1048576; exit !(r > 0 && m > r * 0.9 && m < r * 1.1) }' ||
    { echo "the README's size ($readme_mib MiB) is not the installed one ($size bytes)"; return 1; }
  readme_packages '^At run time `libqel.so` needs' >"$WORK/readme_packages"
  packages_of "$libdir/libqel.so.$version" >"$WORK/ldd_packages"
  diff "$WORK/readme_packages" "$WORK/ldd_packages" ||
    { echo "the README's run-time packages (<) differ from those of the libraries ldd lists (>)"; return 1; }
  # The module's own list names what it loads beyond the library's (the payment code's HTTPS client).
  local module
  module=$(ls "$B"/python/qel/_qel.*.so)
  readme_packages '^At run time the Python module needs' >"$WORK/readme_module_packages"
  packages_of "$module" | comm -23 - "$WORK/ldd_packages" >"$WORK/ldd_module_packages"
  diff "$WORK/readme_module_packages" "$WORK/ldd_module_packages" ||
    { echo "the README's module packages (<) differ from those ldd lists for the module beyond libqel.so (>)"; return 1; }
  # With QEL_INSTALL_DEBUG_INFO the debug information goes to a file of its own, which the stripped
  # library names; the file holds the line tables the build made.
  cmake -DCMAKE_INSTALL_PREFIX="$WORK/prefix-debug" -DQEL_INSTALL_DEBUG_INFO=ON -P "$B/cmake_install.cmake" >/dev/null
  local debug_lib="$WORK/prefix-debug/lib/libqel.so.$version"
  if readelf -S --wide "$debug_lib" | grep -E '\.(debug_[a-z]+|symtab) '; then
    echo "the library installed with its debug information apart is not stripped"
    return 1
  fi
  readelf --string-dump=.gnu_debuglink "$debug_lib" | grep -F "libqel.so.$version.debug"
  readelf -S --wide "$WORK/prefix-debug/lib/.debug/libqel.so.$version.debug" | grep -F '.debug_line '
  if [ -e "$WORK/prefix/lib/.debug" ]; then
    echo "a plain install put debug information in place"
    return 1
  fi

  # The C quickstart, compiled as the README tells a C user to.
  cc -std=c11 -Wall -Wextra -Wpedantic -Werror "$ROOT/examples/quickstart.c" $(pkg-config --cflags --libs qel) \
    -o "$WORK/quickstart_c"
  LD_LIBRARY_PATH="$libdir" ldd "$WORK/quickstart_c" | grep -F "$libdir/libqel.so.0"
  LD_LIBRARY_PATH="$libdir" QEL_REDIS_URL="$REDIS_URL" "$WORK/quickstart_c" >"$WORK/quickstart.out"
  cat "$WORK/quickstart.out"
  expect_line "$WORK/quickstart.out" "qel $version"
  expect_line "$WORK/quickstart.out" "alerts read back: 200 of 200"
  expect_line "$WORK/quickstart.out" "shutdown: ok"
  grep -q '^page 1: [0-9]* events, first {' "$WORK/quickstart.out"
  # A second run against the same server reads back its own events only, not the first run's too.
  LD_LIBRARY_PATH="$libdir" QEL_REDIS_URL="$REDIS_URL" "$WORK/quickstart_c" >"$WORK/quickstart2.out"
  expect_line "$WORK/quickstart2.out" "alerts read back: 200 of 200"

  # A CMake project of its own: find_package(qel) and the target qel::qel.
  cmake -S "$HERE/consumer" -B "$WORK/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$WORK/prefix" \
    -DQEL_EXPECTED_VERSION="$version" >/dev/null
  cmake --build "$WORK/consumer" >/dev/null
  ldd "$WORK/consumer/consumer" | grep -F "$libdir/libqel.so.0"
  "$WORK/consumer/consumer" >"$WORK/consumer.out"
  cat "$WORK/consumer.out"
  expect_line "$WORK/consumer.out" "qel $version"
  expect_line "$WORK/consumer.out" "consumer: ok"
}

check_pip() {
  "$PYTHON" -m venv --system-site-packages "$WORK/venv"
  # The module is already built: pip must reuse it, not compile or link it again.
  local module before
  module=$(ls "$B"/python/qel/_qel.*.so)
  before=$(stat -c %Y.%y "$module")
  QEL_CMAKE_BUILD_DIR="$B" QEL_PY_BUILD_BASE="$WORK/pybuild" \
    "$WORK/venv/bin/pip" install --no-build-isolation --no-index --no-deps --quiet "$ROOT"
  if [ "$(stat -c %Y.%y "$module")" != "$before" ]; then
    echo "pip install built $module a second time"
    return 1
  fi
  # From a folder of its own, so that nothing of the checkout can be imported by accident.
  mkdir "$WORK/elsewhere"
  cp "$HERE/typed_use.py" "$WORK/elsewhere/"
  cd "$WORK/elsewhere"
  QEL_REDIS_URL="$REDIS_URL" "$WORK/venv/bin/python" typed_use.py >"$WORK/typed_use.out"
  cat "$WORK/typed_use.out"
  local site
  site=$("$WORK/venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
  expect_line "$WORK/typed_use.out" "qel $VERSION from $site/qel"
  expect_line "$WORK/typed_use.out" "alerts: [1, 3, 5, 7, 9]"
  expect_line "$WORK/typed_use.out" "ingested 10, shards 2"
  test -f "$site/qel/py.typed" && test -f "$site/qel/_qel.pyi"
  # The installed module is stripped, as the installed libqel.so is; its debug information stays apart,
  # in the build base, in the file the module names.
  local installed
  installed=$(ls "$site"/qel/_qel.*.so)
  if readelf -S --wide "$installed" | grep -E '\.(debug_[a-z]+|symtab) '; then
    echo "the installed module $installed is not stripped"
    return 1
  fi
  readelf --string-dump=.gnu_debuglink "$installed" | grep -F "$(basename "$installed").debug"
  test -f "$WORK/pybuild/debug/$(basename "$installed").debug"
  echo "installed $(basename "$installed"): $(stat -c %s "$installed") bytes"
}

check_typing() {
  cd "$WORK/elsewhere"
  cp "$HERE/typed_misuse.py" .
  local status=0
  "$WORK/venv/bin/python" -m mypy --strict --no-color-output --cache-dir "$WORK/mypy-cache" \
    typed_use.py typed_misuse.py >"$WORK/mypy.out" || status=$?
  cat "$WORK/mypy.out"
  test "$status" -eq 1  # errors found (2 would be a crash or bad usage)
  # The lines mypy reports must be exactly the marked ones.
  grep -n '  # error: ' typed_misuse.py | cut -d: -f1 | sed 's/^/typed_misuse.py:/' | sort >"$WORK/expected"
  grep -o '^typed_[a-z]*\.py:[0-9]*: error' "$WORK/mypy.out" | sed 's/: error$//' | sort -u >"$WORK/reported"
  diff "$WORK/expected" "$WORK/reported"
}

# count_lines <file> <exact line>: how many lines of the file are exactly that one.
count_lines() { grep -cxF -- "$2" "$1" || true; }

check_readme() {
  if [ "$BUILD" != build ]; then
    echo "skipped: the README's commands use build/, and this suite runs for $BUILD"
    return 0
  fi
  local ccache_dir
  ccache_dir=$(ccache -k cache_dir 2>/dev/null || true)
  mkdir -p "$WORK/readme" "$WORK/home"
  "$PYTHON" "$HERE/readme_script.py" "$ROOT/README.md" "$WORK/readme"
  cd "$ROOT"
  local out="$WORK/readme.out"
  # A scratch HOME: the README installs under $HOME/.local and makes its virtual environment under $HOME.
  # ccache keeps its own cache (HOME moves it otherwise); nothing is expected to compile but the examples.
  env HOME="$WORK/home" ${ccache_dir:+CCACHE_DIR="$ccache_dir"} README_REDIS_URL="$REDIS_URL" \
    README_PYTHON="$WORK/home/.venvs/qel/bin/python" PKG_CONFIG_PATH= LD_LIBRARY_PATH= \
    bash "$WORK/readme/readme.sh" >"$out" 2>&1 || { cat "$out"; return 1; }
  cat "$out"
  # make run: the three quickstarts over Redis, both mesh pairs. Then by hand: the C
  # quickstart without and with Redis, the C++ one with Redis, the C mesh pair, the examples of every
  # service, the quickstarts and the mesh pairs again among them (five of the examples, both mesh
  # pairs, the C DataForts pair, the Python RPC pair and the replicated log, end with both nodes shut
  # down) and the Python program.
  test "$(count_lines "$out" "alerts read back: 200 of 200")" -eq 5
  expect_line "$out" "alerts read back: 0 of 200 (the no-op adapter stores nothing; set QEL_REDIS_URL)"
  if grep -E '^alerts read back: [0-9]+ of' "$out" | grep -vxE 'alerts read back: (200 of 200|0 of 200 .*)'; then
    echo "a quickstart read back another count than its own events"
    return 1
  fi
  test "$(count_lines "$out" "both nodes shut down")" -eq 8
  expect_line "$out" "$VERSION"
  expect_line "$out" "['hello over stream 1', 'news for every subscriber']"
  test -f "$WORK/home/.local/lib/libqel.so.$VERSION"
}

step stubs check_stubs
step install check_install
step pip check_pip
if [ -x "$WORK/venv/bin/python" ]; then step typing check_typing; fi
step readme check_readme
exit $((failures > 0))
