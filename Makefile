# velko: the two commands a newcomer needs are `make demo` and `make test`.
#
# Python runs in the project's virtual environment (VENV), which scripts/setup.sh makes
# from the system's python3 together with the Debian packages the build needs. The engine
# and the module build once, into BUILD; the tests run against the package assembled
# there, and the wheel and `make install` are packed from that same tree.
SYSTEM_PYTHON ?= $(shell test -x /usr/bin/python3 && echo /usr/bin/python3 || command -v python3)
VENV ?= .venv
# Release: what the wheel ships, and without debug info the one build `make test` waits
# for costs about a third less.
BUILD ?= build/release
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
SAMPLE ?= samples/sample-arabic.pdf
WHEEL_DIR ?= dist

PY := $(abspath $(VENV))/bin/python
export VENV SYSTEM_PYTHON
export PIP_DISABLE_PIP_VERSION_CHECK := 1
export PIP_ROOT_USER_ACTION := ignore

# pip builds in place with scikit-build-core, told to use the tree `make test` builds and
# to configure it as the Makefile does, so packing a wheel compiles nothing again.
SKBUILD_SHARED := --config-settings=build-dir=$(BUILD) \
  --config-settings=cmake.build-type=$(BUILD_TYPE) --config-settings=build.targets=_velko \
  --config-settings=install.strip=true \
  --config-settings=cmake.define.VELKO_BUILD_TESTS=ON \
  --config-settings=cmake.define.VELKO_BUILD_BENCH=ON

.PHONY: all deps configure build build-tests install demo test test-cpp test-py test-wheel \
  wheel fuzz asan tsan bench clean distclean

all: build

# The steps share one build tree and run one after another; the parallelism is ninja's.
.NOTPARALLEL:

deps:
	@scripts/setup.sh

# (Re)configures when the tree is new or was configured for another interpreter.
configure: deps
	@grep -qs '^Python_EXECUTABLE:[A-Z]*=$(PY)$$' $(BUILD)/CMakeCache.txt || \
	  cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DPython_EXECUTABLE=$(PY)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Installs the module into the venv (activate it with `. .venv/bin/activate`).
install: configure
	$(PY) -m pip install -q --no-build-isolation --no-deps $(SKBUILD_SHARED) .

# Installs everything, then prints the text of the sample Arabic PDF.
demo: install
	$(PY) -c "import velko, sys; sys.stdout.write(velko.extract_text('$(SAMPLE)') + '\n')"

# Installs everything and runs every test: the engine's GoogleTest suite, pytest against
# the module in the build tree, then the portable wheel installed into a fresh venv.
test: test-cpp test-py test-wheel

# Only what the tests run: the GoogleTest programs and the module (no benchmarks, no fuzz
# targets).
build-tests: configure
	cmake --build $(BUILD) -j $(JOBS) --target velko_tests

test-cpp: build-tests
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-py: build-tests
	PYTHONPATH=$(BUILD)/python $(PY) -m pytest -q -p no:cacheprovider -m "not wheel" tests/py

# A wheel for other Linux machines: the extension with the non-glibc libraries it links
# (qpdf, ICU and theirs) copied in by auditwheel, under the most widely usable manylinux
# tag the machine's glibc allows. Lands in WHEEL_DIR.
wheel: configure
	rm -rf $(BUILD)/wheel-raw $(WHEEL_DIR)/velko-*.whl
	$(PY) -m pip wheel -q --no-build-isolation --no-deps $(SKBUILD_SHARED) -w $(BUILD)/wheel-raw .
	PATH=$(abspath $(VENV))/bin:$$PATH $(PY) -m auditwheel repair -w $(WHEEL_DIR) \
	  $(BUILD)/wheel-raw/velko-*.whl

test-wheel: wheel
	whl=$$(ls $(WHEEL_DIR)/velko-*.whl) && VELKO_WHEEL=$$whl PYTHONPATH=$(BUILD)/python \
	  $(PY) -m pytest -q -p no:cacheprovider tests/py/test_wheel.py

# libFuzzer targets (clang), each run for FUZZ_SECONDS.
fuzz:
	@scripts/setup.sh fuzz
	CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVELKO_FUZZ=ON -DVELKO_BUILD_TESTS=OFF -DVELKO_BUILD_PYTHON=OFF -DVELKO_BUILD_BENCH=OFF
	cmake --build build/fuzz -j $(JOBS)
	@for f in build/fuzz/tests/fuzz/fuzz_*; do \
	  name=$$(basename $$f); mkdir -p tests/fuzz/corpus/$$name; \
	  echo "== $$name ($(FUZZ_SECONDS)s)"; \
	  $$f -max_total_time=$(FUZZ_SECONDS) -print_final_stats=0 tests/fuzz/corpus/$$name tests/fuzz/seeds/$$name 2>&1 | tail -n 3 || exit 1; \
	done

# The whole engine test suite under AddressSanitizer and UndefinedBehaviorSanitizer.
asan: deps
	cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELKO_SANITIZE=ON \
	  -DVELKO_BUILD_PYTHON=OFF -DVELKO_BUILD_BENCH=OFF
	cmake --build build/asan -j $(JOBS)
	cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

# The module's thread test under ThreadSanitizer. The interpreter is not instrumented, so
# the sanitizer's runtime is preloaded into it (into the interpreter itself, not a wrapper
# script that starts it).
tsan: deps
	cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKO_TSAN=ON \
	  -DVELKO_BUILD_TESTS=OFF -DVELKO_BUILD_BENCH=OFF -DPython_EXECUTABLE=$(PY)
	cmake --build build/tsan -j $(JOBS) --target _velko
	TSAN_OPTIONS="halt_on_error=1 report_signal_unsafe=0" LD_PRELOAD=$$($(CXX) -print-file-name=libtsan.so) \
	  PYTHONPATH=build/tsan/python $(PY) \
	  -m pytest -q -p no:cacheprovider tests/py/test_threads.py

# The C++ benchmark programs, and the module with its peers in the venv for bench/*.py.
bench: configure
	@scripts/setup.sh bench
	cmake --build $(BUILD) -j $(JOBS) --target velko_bench
	$(PY) -m pip install -q --no-build-isolation --no-deps $(SKBUILD_SHARED) .
	@ls $(BUILD)/bench/ | grep '^bench_'
	@echo "Python benchmarks: $(VENV)/bin/python bench/accuracy.py --help"

clean:
	rm -rf build $(WHEEL_DIR)

# Also the project's virtual environment.
distclean: clean
	rm -rf $(VENV)
