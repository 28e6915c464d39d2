# Everything starts here: each target installs what is missing first.
BUILD_DIR ?= build
MAIN := $(BUILD_DIR)/main
ASAN := $(BUILD_DIR)/asan
JOBS ?= $(shell nproc)
CMAKE_FLAGS := -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOBI_WERROR=ON
SANITIZER_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp

.PHONY: all deps build run test test-main test-odr test-asan test-fuzz bench bench-production window clean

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

test: test-main test-odr test-asan test-fuzz

test-main: build
	@ctest --test-dir $(MAIN) -j $(JOBS) --output-on-failure --timeout 600

# Every program, test binary and benchmark linked once as LTO bytecode
# (cmake/VobiOdrCheck.cmake): fails when two definitions of one name differ,
# which the plain and sanitizer trees can pass by inlining. Links only; runs
# nothing.
ODR := $(BUILD_DIR)/odr

test-odr: deps
	@cmake -S . -B $(ODR) -G Ninja -DCMAKE_BUILD_TYPE=None -DVOBI_ODR_CHECK=ON >/dev/null
	@cmake --build $(ODR) -j $(JOBS) --target all benchmarks

test-asan: deps
	@cmake -S . -B $(ASAN) $(CMAKE_FLAGS) -DVOBI_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN) -j $(JOBS)
	@$(SANITIZER_ENV) ctest --test-dir $(ASAN) -j $(JOBS) --output-on-failure --timeout 1200

# libFuzzer targets of vobi-core in a clang tree of their own, each run for a
# bounded time from the seeds committed under its module's fuzz/corpus.
# libstdc++ 12 offers std::expected only when the compiler announces C++20
# concepts in full; clang 16 implements what <expected> needs but announces
# an older value, hence the define.
FUZZ := $(BUILD_DIR)/fuzz
FUZZ_CC ?= clang-16
FUZZ_CXX ?= clang++-16
FUZZ_SECONDS ?= 20
# <module>:<target>, one per fuzz program.
FUZZ_TARGETS := records:meeting records:prefs records:time_text sync:take sync:sync_rows lan:frame lan:envelope
# The engine's own, seeded from apps/vobi/app/fuzz/corpus.
APP_FUZZ_TARGETS := update_feed control_line
# The window's, seeded from apps/vobi/window/core/fuzz/corpus.
WINDOW_FUZZ_TARGETS := calendar

test-fuzz: deps
	@cmake -S . -B $(FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_C_COMPILER=$(FUZZ_CC) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) \
		"-DCMAKE_CXX_FLAGS=-D__cpp_concepts=202002L -Wno-macro-redefined" -DVOBI_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ) -j $(JOBS) $(addprefix --target vobi-core-fuzz-,$(foreach t,$(FUZZ_TARGETS),$(lastword $(subst :, ,$(t))))) \
		$(addprefix --target vobi-app-fuzz-,$(APP_FUZZ_TARGETS)) \
		$(addprefix --target vobi-window-fuzz-,$(WINDOW_FUZZ_TARGETS))
	@for mt in $(FUZZ_TARGETS); do \
		m=$${mt%%:*}; t=$${mt#*:}; \
		mkdir -p $(FUZZ)/corpus/$$t; echo "== fuzz $$t ($(FUZZ_SECONDS) s)"; \
		$(FUZZ)/fuzz/vobi-core-fuzz-$$t -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 \
			-artifact_prefix=$(FUZZ)/crash-$$t- $(FUZZ)/corpus/$$t libs/vobi-core/$$m/fuzz/corpus/$$t \
			> $(FUZZ)/fuzz-$$t.log 2>&1 || { tail -40 $(FUZZ)/fuzz-$$t.log; exit 1; }; \
	done
	@for t in $(APP_FUZZ_TARGETS); do \
		mkdir -p $(FUZZ)/corpus/$$t; echo "== fuzz $$t ($(FUZZ_SECONDS) s)"; \
		$(FUZZ)/fuzz/vobi-app-fuzz-$$t -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 \
			-artifact_prefix=$(FUZZ)/crash-$$t- $(FUZZ)/corpus/$$t apps/vobi/app/fuzz/corpus/$$t \
			> $(FUZZ)/fuzz-$$t.log 2>&1 || { tail -40 $(FUZZ)/fuzz-$$t.log; exit 1; }; \
	done
	@for t in $(WINDOW_FUZZ_TARGETS); do \
		mkdir -p $(FUZZ)/corpus/$$t; echo "== fuzz $$t ($(FUZZ_SECONDS) s)"; \
		$(FUZZ)/fuzz/vobi-window-fuzz-$$t -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 \
			-artifact_prefix=$(FUZZ)/crash-$$t- $(FUZZ)/corpus/$$t apps/vobi/window/core/fuzz/corpus/$$t \
			> $(FUZZ)/fuzz-$$t.log 2>&1 || { tail -40 $(FUZZ)/fuzz-$$t.log; exit 1; }; \
	done

bench: build
	@cmake --build $(MAIN) -j $(JOBS) --target benchmarks
	@for b in $(MAIN)/bench/*; do [ -x "$$b" ] || continue; echo "== $$b"; \
		case "$$b" in *-ui-bench) run=apps/vobi/window/shell/uitests/own-display.sh;; *) run=;; esac; \
		$$run "$$b" || exit 1; done

# What a user's hour costs: models of production size with random weights,
# generated once into the dependency folder (about 7 GB, kept for later
# runs), then `--process` over a one-hour meeting with them on 6 threads,
# each stage's time inside ONNX Runtime and llama.cpp told from our code's
# (scripts/testmodels/make_production_models.py, apps/vobi/app/bench/production).
# Not part of `make test` or `make bench`.
bench-production: build
	@cmake --build $(MAIN) -j $(JOBS) --target production-models vobi-production-bench
	@$(MAIN)/bench-production/vobi-production-bench $(ARGS)

clean:
	rm -rf $(BUILD_DIR)
