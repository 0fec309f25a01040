# Set-up, build and test in one place. `make test` and `make demo` work on a
# fresh Debian 12 or 13 machine and are quick when everything is in place.

PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
BUILD_DIR := build/py
# The system ctest: a version-manager shim would put its own Python ahead of the venv.
CTEST := $(firstword $(wildcard /usr/bin/ctest) ctest)
REQS := requirements-dev.txt $(wildcard server/requirements.txt)
NODEPS_REQS := requirements-effects.txt
SKBUILD_FLAGS := --config-settings=build-dir=$(BUILD_DIR) \
	--config-settings=cmake.define.VORN_BUILD_TESTS=ON \
	--config-settings=cmake.define.VORN_BUILD_EXAMPLES=ON

# The stub file checked against the built module's signatures.
STUBTEST := MYPYPATH=src/python $(PY) -m mypy.stubtest vorn_voice --allowlist tests/stubtest-allowlist.txt

.PHONY: all setup deps venv build test test-cpp test-python test-stubs demo bench soak asan asan-build fuzz tsan clean

all: build

deps:
	@bash scripts/install-system-deps.sh

$(VENV)/.stamp: $(REQS) $(NODEPS_REQS)
	@test -x $(PY) || $(PYTHON) -m venv $(VENV)
	@$(PY) -m pip install -q --upgrade pip
	@$(PY) -m pip install -q $(foreach r,$(REQS),-r $(r))
	@$(PY) -m pip install -q --no-deps -r $(NODEPS_REQS)
	@touch $@

venv: $(VENV)/.stamp

setup: deps venv

build: setup
	@$(PY) -m pip install -q --no-build-isolation --no-deps $(SKBUILD_FLAGS) .

test-cpp: build
	@VORN_REQUIRE_TEST_DEPS=1 PATH="$(CURDIR)/$(VENV)/bin:$$PATH" $(CTEST) --test-dir $(BUILD_DIR) --output-on-failure -j2

test-python: build
	@VORN_REQUIRE_TEST_DEPS=1 $(PY) -m pytest -q

test-stubs: build
	@$(STUBTEST)

# The stub check speaks only when it fails, so the runners' summaries close the output.
test: build
	@status=0; \
	VORN_REQUIRE_TEST_DEPS=1 PATH="$(CURDIR)/$(VENV)/bin:$$PATH" $(CTEST) --test-dir $(BUILD_DIR) --output-on-failure -j2 || status=1; \
	VORN_REQUIRE_TEST_DEPS=1 $(PY) -m pytest -q || status=1; \
	if ! stubs=$$($(STUBTEST) --concise 2>&1); then \
		printf '%s\nstubtest: src/python/vorn_voice.pyi differs from the built module\n' "$$stubs"; \
		status=1; \
	fi; \
	exit $$status

demo: build
	@$(PY) examples/demo.py

.PHONY: wheel wheel-check docs
WHEEL_DIR := build/wheel

# A wheel of the module, made from the build directory above (no rebuild from scratch).
wheel: setup
	@rm -f $(WHEEL_DIR)/vorn_voice-*.whl
	@$(PY) -m pip wheel -q --no-build-isolation --no-deps $(SKBUILD_FLAGS) -w $(WHEEL_DIR) .
	@ls $(WHEEL_DIR)/vorn_voice-*.whl

# The wheel installed into a fresh virtual environment and used there, away from the source tree.
wheel-check: wheel
	@rm -rf build/wheel-venv
	@$(PY) -m venv build/wheel-venv
	@build/wheel-venv/bin/python -m pip install -q --no-index $(WHEEL_DIR)/vorn_voice-*.whl
	@cd build/wheel && ../wheel-venv/bin/python $(CURDIR)/scripts/check_wheel.py

# The API reference (HTML) from the built module's docstrings and the stub's signatures.
docs: build
	@rm -rf build/docs
	@$(PY) scripts/docs.py build/docs

bench: build
	@$(PY) bench/run.py

# The fault soak at full length (about 40 minutes): 100 server restarts, 10 minutes of an impaired
# network, a 30 s blackout, 10 minutes of room churn for memory, and 5 minutes of two members
# talking without and then with a hostile member; prints its figures.
# SOAK=restarts,network,blackout,memory,hostile picks scenarios. `make test` runs it short.
SOAK ?= restarts,network,blackout,memory,hostile
soak: build
	@$(PY) tests/python/soak_scenarios.py --only $(SOAK)

# C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer, the network
# tests included: their Python peers run on the venv's interpreter, which the
# sanitizer runtime is not loaded into.
SANITIZER_ENV := ASAN_OPTIONS=detect_leaks=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
asan-build: deps
	@cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=ON \
		-DVORN_BUILD_PYTHON=OFF -DVORN_BUILD_TESTS=ON >/dev/null
	@cmake --build build/asan -j2

asan: asan-build venv
	@$(SANITIZER_ENV) VORN_REQUIRE_TEST_DEPS=1 PATH="$(CURDIR)/$(VENV)/bin:$$PATH" \
		$(CTEST) --test-dir build/asan --output-on-failure -j2

# Each fuzz test of the sanitizer build on fresh seeds for FUZZ_SECONDS per
# fuzz loop, in two shards. A failure prints the seed that replays it:
# `make fuzz FUZZ_SEED=<seed> FUZZ_SECONDS=0` (or VORN_FUZZ_SEED=<seed> alone).
FUZZ_SECONDS ?= 60
FUZZ_FILTER ?= *Fuzz*
FUZZ_SEED ?=
fuzz: asan-build
	@status=0; pids=; \
	for shard in 0 1; do \
		$(SANITIZER_ENV) GTEST_TOTAL_SHARDS=2 GTEST_SHARD_INDEX=$$shard \
		VORN_FUZZ_SECONDS=$(FUZZ_SECONDS) $(if $(FUZZ_SEED),VORN_FUZZ_SEED=$(FUZZ_SEED)) \
		build/asan/tests/cpp/vorn_tests --gtest_filter='$(FUZZ_FILTER)' >build/asan/fuzz-$$shard.log 2>&1 & \
		pids="$$pids $$!"; \
	done; \
	for pid in $$pids; do wait $$pid || status=1; done; \
	for shard in 0 1; do \
		if [ $$status -ne 0 ]; then cat build/asan/fuzz-$$shard.log; \
		else grep -E '^\[ *(OK|FAILED|PASSED) *\]|^fuzz' build/asan/fuzz-$$shard.log; fi; \
	done; \
	exit $$status

# The client's C++ tests (rooms, pool, worker, filter, transport) under ThreadSanitizer.
TSAN_TESTS ?= RoomFixture*:ConnectManager*:HearingMask*:Pool*:Filter*:Quic*:WebTransport*:Gateway*:HttpClient*:Socket*:CipherImpl*:BudgetWait*:HeldSocketRooms*:ByteBudget*
tsan: deps venv
	@cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_TSAN=ON \
		-DVORN_BUILD_PYTHON=OFF -DVORN_BUILD_TESTS=ON >/dev/null
	@cmake --build build/tsan --target vorn_tests
	@TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" VORN_REQUIRE_TEST_DEPS=1 \
		PATH="$(CURDIR)/$(VENV)/bin:$$PATH" build/tsan/tests/cpp/vorn_tests --gtest_filter='$(TSAN_TESTS)'

clean:
	rm -rf build
