# qel: the two everyday commands are `make run` and `make test`; each installs what is missing first.
BUILD       ?= build
BUILD_TYPE  ?= RelWithDebInfo
JOBS        ?= $(shell nproc)
PYTHON      ?= /usr/bin/python3
# The benchmarks are built (and run) by `make bench` in build-release; the everyday build skips them.
BENCH       ?= OFF

export CCACHE_BASEDIR    := $(CURDIR)
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_NOHASHDIR  := 1

# The libFuzzer targets of fuzz/, built in build-fuzz and run FUZZ_SECONDS each (see fuzz/run.sh).
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 60

.PHONY: all deps configure build test test-stress check bench run clean fuzz lint

all: build

deps:
	@bash scripts/deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DQEL_PYTHON=$(PYTHON) -DQEL_BUILD_BENCH=$(BENCH) $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Builds (timed by scripts/test.sh, which prints the build's and the suite's time at the end), then tests.
test: configure
	@QEL_BUILD_JOBS=$(JOBS) bash scripts/test.sh $(BUILD)

# Builds, then runs the suite STRESS_ROUNDS times beside a busy loop per core, CTest at twice the cores,
# and prints each failing test with its count (scripts/stress.sh; its other settings are read from there).
STRESS_ROUNDS ?= 5
test-stress: build
	@STRESS_ROUNDS=$(STRESS_ROUNDS) PYTHON=$(PYTHON) bash scripts/stress.sh $(BUILD)

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer, in its own build folder, then
# the check that another CMake project can build the library with add_subdirectory (a build of its own).
check:
	@$(MAKE) --no-print-directory test BUILD=build-asan BUILD_TYPE=Debug CMAKE_ARGS="-DQEL_SANITIZE=ON"
	@QEL_BUILD_JOBS=$(JOBS) bash tests/install/embed.sh

bench: BUILD_TYPE = Release
bench: BUILD = build-release
bench: BENCH = ON
bench: build
	@bash scripts/bench.sh $(BUILD)

# Builds only what the examples need (libqel.so, the Python module and the three example programs), then
# runs each under a heading that names it.
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target qel _qel quickstart quickstart_c mesh_pair_c
	@bash scripts/run.sh $(BUILD)

# Builds the fuzz targets (sanitizers and coverage) and runs each over its stored corpus, keeping finds.
fuzz: deps
	@cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQEL_FUZZ=ON -DQEL_BUILD_TESTS=OFF \
		-DQEL_BUILD_BENCH=OFF -DQEL_PYTHON=$(PYTHON) $(CMAKE_ARGS) >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target qel_fuzz_targets
	@bash fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# Format check, clang-tidy on the changed .cpp files and the layering checks (scripts/lint.sh); LINT_ALL=1
# checks every file. It needs the compile commands `make configure` writes, and downloads nothing.
lint:
	@BUILD=$(BUILD) PYTHON=$(PYTHON) bash scripts/lint.sh

clean:
	rm -rf build build-asan build-release build-fuzz
