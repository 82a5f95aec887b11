# Thin wrapper around CMake. `make run` and `make test` first install whatever
# Debian packages are missing (scripts/install-deps.sh), then build: `make run` the program
# alone, `make` and `make test` everything.

BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
FUZZ_SECONDS ?= 60

# Tests that open windows need a display; without one they run under Xvfb.
ifeq ($(DISPLAY),)
WITH_DISPLAY = xvfb-run -a -s "-screen 0 1280x1024x24"
else
WITH_DISPLAY =
endif

.PHONY: all deps build run test test-build test-asan test-tsan fuzz fuzz-build fuzz-replay bench clean install package package-test screenshot

all: build

deps:
	@bash scripts/install-deps.sh

# Configures a build tree, once; EXTRA_CMAKE holds the options of that tree (the sanitizer
# and fuzzing builds).
%/build.ninja:
	cmake -S . -B $* -G Ninja $(EXTRA_CMAKE) $(CMAKE_ARGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# The program alone: the tests and benches are left for `make` and `make test`.
run: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target nijiori
	./$(BUILD)/nijiori

# The whole suite twice: a normal build, then one with AddressSanitizer and
# UndefinedBehaviorSanitizer, where any report fails the test that caused it; then the tests
# of the threaded code a third time with ThreadSanitizer (test-tsan); then the fuzz targets
# are built with clang and replay their saved inputs, and the Debian package is built and
# checked.
test: deps
	$(MAKE) --no-print-directory test-build BUILD_DIR=$(BUILD) EXTRA_CMAKE=""
	$(MAKE) --no-print-directory test-build BUILD_DIR=$(ASAN_BUILD) EXTRA_CMAKE="-DNIJIORI_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug"
	$(MAKE) --no-print-directory test-tsan
	$(MAKE) --no-print-directory fuzz-replay
	$(MAKE) --no-print-directory package-test

test-build: $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	$(WITH_DISPLAY) ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# The tests of the threaded code (every test that starts threads or includes a header of
# src/threads/, found by cmake/threaded_tests.cmake: the hand-off, the PNG writer, the tile
# pipeline, the generation and the save, the window while they work...) built alone with
# ThreadSanitizer; any report fails the test that caused it.
test-tsan:
	$(MAKE) --no-print-directory test-build BUILD_DIR=$(TSAN_BUILD) EXTRA_CMAKE="-DNIJIORI_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo"

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) build-fuzz

# libFuzzer targets, built with clang in their own tree and run FUZZ_SECONDS each.
fuzz: fuzz-build
	bash fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

# The same targets run once over their seeds and the findings kept in tests/data/fuzz.
fuzz-replay: fuzz-build
	bash fuzz/replay.sh build-fuzz

fuzz-build:
	@bash scripts/install-deps.sh fuzz
	@$(MAKE) --no-print-directory build-fuzz/build.ninja EXTRA_CMAKE="-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DNIJIORI_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo"
	cmake --build build-fuzz -j $(JOBS)

# The program and its desktop files (desktop entry, metainfo, icons) under PREFIX, inside
# DESTDIR when that is set: make install PREFIX=/usr DESTDIR=/tmp/stage
PREFIX  ?= /usr/local
DESTDIR ?=
install: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target nijiori
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# $(BUILD)/nijiori_<version>_<arch>.deb. package-test builds it and checks its contents,
# dependencies and desktop files; it installs nothing.
package:
	@bash scripts/install-deps.sh package
	@$(MAKE) --no-print-directory $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target package

package-test:
	@bash scripts/install-deps.sh package
	bash tests/package/check_package.sh $(BUILD)
