# Two commands set up and use a fresh Debian 12 machine:
#   make run    installs what is missing, builds and starts the application
#   make test   installs what is missing, builds and runs every test
BUILD_DIR ?= build
FUZZ_BUILD_DIR ?= build-fuzz
ASAN_BUILD_DIR ?= build-asan
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Origin of the web configurator, for the WebSocket Origin check and the home page's link; empty
# keeps the default in CMakeLists.txt.
APP_CONFIGURATOR_ORIGIN ?=
ifneq ($(APP_CONFIGURATOR_ORIGIN),)
CMAKE_FLAGS += -DAPP_CONFIGURATOR_ORIGIN=$(APP_CONFIGURATOR_ORIGIN)
endif

.PHONY: all deps configure build app ui run test bench tsan asan clean install-desktop install-udev-rule fuzz fuzz-build fuzz-short \
	format format-check

all: build

deps:
	@bash scripts/install-deps.sh

configure:
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) >/dev/null

ui:
	@if [ -x ui/scripts/build.sh ]; then APP_CONFIGURATOR_ORIGIN="$(APP_CONFIGURATOR_ORIGIN)" bash ui/scripts/build.sh; fi

build: deps ui configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# Only what running needs: the application with its interface (no tests, benchmarks or sanitizer
# builds). With nothing changed it does nothing.
app: deps ui configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target orvantis-screen

install-desktop: app
	@if [ -x scripts/install-desktop.sh ]; then bash scripts/install-desktop.sh $(abspath $(BUILD_DIR))/orvantis-screen; fi

# The maker's hidraw devices readable by the logged-in user (never fails where udev is absent).
install-udev-rule: app
	@bash scripts/install-udev-rule.sh $(BUILD_DIR)/70-orvantis-screen.rules

run: app install-desktop install-udev-rule
	@$(BUILD_DIR)/orvantis-screen

# The formatting check, ctest and the fuzz short runs all run whatever an earlier one answered, so
# one failure never hides the others; the target fails if any of them failed and says which.
test: build
	@failed=""; \
	$(MAKE) --no-print-directory format-check || failed="$$failed format-check"; \
	(cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600) || failed="$$failed ctest"; \
	$(MAKE) --no-print-directory fuzz-short || failed="$$failed fuzz-short"; \
	if [ -n "$$failed" ]; then echo "make test failed:$$failed" >&2; exit 1; fi

# The readers of outside input under libFuzzer (clang, ASan, UBSan), in a build of their own.
fuzz-build: deps
	@cmake -S fuzz -B $(FUZZ_BUILD_DIR) -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
	@cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS)

# A few seconds per target from the seeds and what earlier runs found; part of `make test`.
fuzz-short: fuzz-build
	@cd $(FUZZ_BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

# Long runs: FUZZ_RUNS executions per target (10 million unless set), FUZZ_JOBS at a time (2).
fuzz: fuzz-build
	@bash fuzz/run.sh $(FUZZ_BUILD_DIR)

bench: deps configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)
	@if [ -x scripts/bench.sh ]; then bash scripts/bench.sh $(BUILD_DIR); fi

# The runtime and channels under ThreadSanitizer, in a build of their own.
tsan: deps
	@cmake -S . -B build-tsan -G Ninja -DAPP_SANITIZE_THREAD=ON -DAPP_BUILD_SHELL=OFF -DAPP_BUILD_BENCH=OFF >/dev/null
	@cmake --build build-tsan -j $(JOBS) --target test_runtime
	@cd build-tsan && TSAN_OPTIONS=suppressions=$(CURDIR)/tests/tsan.supp ctest --output-on-failure -R '^(Broadcast|Runtime|EvtChannel)' --timeout 600

# The whole back end under AddressSanitizer and UndefinedBehaviorSanitizer (GCC), in a build of its
# own: the application, the test agent and the test tree (no ThreadSanitizer target, no benchmarks),
# then the unit, two-computer, system and crash suites with leak checking on. The GUI suites and the
# browser suite are left out (docs/DEVELOPING.md, "Sanitizers", says why). Not part of `make test`:
# it takes several times as long.
ASAN_SKIPPED_TESTS = ^(gui_|ui_browser_tests$$|layers_|run_targets_)
asan: deps ui
	@cmake -S . -B $(ASAN_BUILD_DIR) -G Ninja -DAPP_SANITIZE_ADDRESS=ON -DAPP_BUILD_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(ASAN_BUILD_DIR) -j $(JOBS)
	@cd $(ASAN_BUILD_DIR) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
		ctest --output-on-failure -j $(JOBS) --timeout 1200 -E '$(ASAN_SKIPPED_TESTS)'

# The C++ sources against .clang-format: format-check changes nothing and fails on a difference;
# format rewrites the files in place.
format-check:
	@bash scripts/format-check.sh

format:
	@bash scripts/format-check.sh --fix

clean:
	rm -rf $(BUILD_DIR) build-tsan $(ASAN_BUILD_DIR) $(FUZZ_BUILD_DIR)
