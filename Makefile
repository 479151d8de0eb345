# tessarune: build, run and test. Every target installs what it needs first.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
CTEST_FLAGS ?= --output-on-failure -j $(JOBS)

.PHONY: all deps build run test test-asan test-tsan bench format format-check clean

all: build

deps:
	scripts/install-deps

$(BUILD)/build.ninja: CMakeLists.txt
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/src/cmd/tessarune/tessarune $(ARGS)

test: build
	ctest --test-dir $(BUILD) $(CTEST_FLAGS)

$(ASAN_BUILD)/build.ninja: CMakeLists.txt
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSARUNE_SANITIZE=ON -DTESSARUNE_BENCH=OFF

# The same tests under the address and undefined-behaviour sanitizers.
test-asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) $(CTEST_FLAGS)

$(TSAN_BUILD)/build.ninja: CMakeLists.txt
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARUNE_TSAN=ON -DTESSARUNE_BENCH=OFF

# The same tests under the thread sanitizer. Only GLib's libraries, which are not built with it, have
# their reports suppressed (tests/tsan.supp).
test-tsan: deps $(TSAN_BUILD)/build.ninja
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	TSAN_OPTIONS=suppressions=$(CURDIR)/tests/tsan.supp \
	  ctest --test-dir $(TSAN_BUILD) $(CTEST_FLAGS)

bench: build
	scripts/run-benchmarks $(BUILD)

format:
	git ls-files '*.cc' '*.h' | xargs clang-format -i

format-check: deps
	git ls-files '*.cc' '*.h' | xargs clang-format --dry-run --Werror

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
