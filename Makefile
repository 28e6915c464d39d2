# Everything starts here: each target installs what is missing first.
BUILD_DIR ?= build
MAIN := $(BUILD_DIR)/main
ASAN := $(BUILD_DIR)/asan
JOBS ?= $(shell nproc)
CMAKE_FLAGS := -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOBI_WERROR=ON
SANITIZER_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp

.PHONY: all deps build run test test-main test-asan bench window clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	@cmake -S . -B $(MAIN) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(MAIN) -j $(JOBS)

run: build
	@$(MAIN)/bin/vobi-app $(ARGS)

window: build
	@$(MAIN)/bin/vobi-window $(ARGS)

test: test-main test-asan

test-main: build
	@ctest --test-dir $(MAIN) -j $(JOBS) --output-on-failure --timeout 600

test-asan: deps
	@cmake -S . -B $(ASAN) $(CMAKE_FLAGS) -DVOBI_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN) -j $(JOBS)
	@$(SANITIZER_ENV) ctest --test-dir $(ASAN) -j $(JOBS) --output-on-failure --timeout 1200

bench: build
	@cmake --build $(MAIN) -j $(JOBS) --target benchmarks
	@for b in $(MAIN)/bench/*; do [ -x "$$b" ] || continue; echo "== $$b"; "$$b" || exit 1; done

clean:
	rm -rf $(BUILD_DIR)
