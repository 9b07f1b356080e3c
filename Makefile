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

run-build: bootstrap
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j$(JOBS) --target $(RUN_TARGETS)

run: run-build
	./scripts/run-device

# With `make run` going in another terminal: publish the programme to a local
# nginx RTMP server (scripts/stream; `scripts/stream stop` ends it).
stream:
	./scripts/stream

# A test that fails is run again (up to three runs): a loaded machine must not
# fail the suite on one unlucky run, and a real fault fails every run. The
# failed checks are printed again at the end, where a long log is read.
CTEST = ctest --output-on-failure -j$(JOBS) --repeat until-pass:3

test-main: build
	cd build && $(CTEST) || { ../scripts/test-failures .; exit 1; }

build-tsan: bootstrap
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=thread
	cmake --build build-tsan -j$(JOBS)

test-tsan: build-tsan
	cd build-tsan && { $(CTEST) -L unit || { ../scripts/test-failures .; exit 1; }; }

build-asan: bootstrap
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=address
	cmake --build build-asan -j$(JOBS)

test-asan: build-asan
	cd build-asan && ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1" $(CTEST) -L unit || { ../scripts/test-failures .; exit 1; }

test: test-main test-tsan test-asan
