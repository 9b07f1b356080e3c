# make run   installs what is missing, builds what it runs (no tests), and
#            runs the engine, the shell relay and the UI host on a local device
#            root (./run/devroot); Ctrl-C stops them.
# make test  installs what is missing, builds, and runs every test; then the
#            engine's unit tests again under ThreadSanitizer and under
#            AddressSanitizer with UndefinedBehaviorSanitizer.
JOBS ?= $(shell nproc)

.PHONY: run run-build test stream bootstrap build build-tsan build-asan test-main test-tsan test-asan

bootstrap:
	./scripts/bootstrap

build: bootstrap
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j$(JOBS)

# What `make run` and `make stream` run, and nothing else: no test program
# or benchmark, so a first start takes minutes, not an hour.
RUN_TARGETS = engine shellrelay uihost qtcmd asound_module_pcm_paced

# Configured once: the build itself configures again when a CMake file
# changed.
run-build: bootstrap
	[ -f build/CMakeCache.txt ] || cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j$(JOBS) --target $(RUN_TARGETS)

run: run-build
	./scripts/run-device

# With `make run` going in another terminal: publish the programme to a local
# nginx RTMP server (scripts/stream; `scripts/stream stop` ends it).
stream:
	./scripts/stream

# A test that fails is run once more (TEST_RERUNS=1, the default, for CI);
# a test that passed only on that rerun still has a race or a timing guess
# to fix, and is named at the end of the log, as are the failed checks.
# `make test TEST_RERUNS=0` runs every test once.
TEST_RERUNS ?= 1
ifeq ($(TEST_RERUNS),0)
REPEAT :=
else ifeq ($(TEST_RERUNS),1)
REPEAT := --repeat until-pass:2
else
$(error TEST_RERUNS is 0 or 1)
endif
CTEST = ctest --output-on-failure -j$(JOBS) $(REPEAT)
# Runs ctest in build folder $(1) with arguments $(2) and environment $(3),
# then reports its failed checks and reruns; fails when ctest failed.
run_ctest = cd $(1) && { $(3) $(CTEST) $(2); rc=$$?; ../scripts/test-failures .; exit $$rc; }
ASAN_ENV = ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1"

test-main: build
	$(call run_ctest,build,,)

build-tsan: bootstrap
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=thread
	cmake --build build-tsan -j$(JOBS)

test-tsan: build-tsan
	$(call run_ctest,build-tsan,-L unit,)

build-asan: bootstrap
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=address
	cmake --build build-asan -j$(JOBS)

test-asan: build-asan
	$(call run_ctest,build-asan,-L unit,$(ASAN_ENV))

# All three runs, whatever one of them gave; then, at the end of the log, the
# failed checks and the tests that needed a rerun, of all three.
test: build build-tsan build-asan
	@rc=0; \
	( $(call run_ctest,build,,) ) || rc=1; \
	( $(call run_ctest,build-tsan,-L unit,) ) || rc=1; \
	( $(call run_ctest,build-asan,-L unit,$(ASAN_ENV)) ) || rc=1; \
	echo; echo "==== summary of the three runs ===="; \
	./scripts/test-failures build build-tsan build-asan; \
	exit $$rc
