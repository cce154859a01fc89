# HACKING.md describes the build, the tests, fuzzing and the benchmarks.
# make demo: install what is missing, build, run the demo.
# make test: install what is missing, build, run the C++ and Python tests and
#   the packaging checks (type checkers on the stubs, build errors, sdist).
# make py-test-3.12: build and run the Python tests with python3.12, where it exists.
# make sanitize: the same tests with AddressSanitizer and UBSan, in build/asan.
# make tsan: the tests of the batch encoder and the threaded trainer with
#   ThreadSanitizer, in build/tsan.
# make fuzz: each libFuzzer target for FUZZ_SECONDS, in build/fuzz.
# make bench: compare with other tokenizers (bench/results.md, encode.md,
#   dataset.md; `bench/bench.py all`); long, see below.
# make bench-smoke: the training part on a 1 MB corpus with one run
#   (bench/work/smoke).
# make bench-encode: encoding and decoding side by side with tiktoken and
#   Hugging Face tokenizers in one process, and with the build of commit
#   8cedec1 in another; batches on every core (bench/encode.md; part of
#   make bench).
# make bench-first-sight: a C++ driver over the core, this checkout against
#   commit 8cedec1, on words met for the first time.
# make bench-dataset: varnok encode-dataset against a user's loop in one
#   process, beside the build of commit 4f23cf1 (bench/dataset.md; part of
#   make bench).
SHELL := /bin/bash

# The path of a working python$(1): the command on PATH, else pyenv's copy of
# that version (pyenv's shim runs only the versions that pyenv has selected).
python_for = $(shell p=$$(command -v python$(1)) && $$p -c '' 2>/dev/null && { echo $$p; exit; }; \
  v=$$(pyenv whence python$(1) 2>/dev/null | tail -n 1) && [ -n "$$v" ] && PYENV_VERSION=$$v pyenv which python$(1))

# The interpreter the module is built and tested for: Python 3.13, else
# python3 with a notice. PYTHON=/path/to/python picks another.
ifndef PYTHON
PYTHON := $(call python_for,3.13)
ifeq ($(PYTHON),)
PYTHON := python3
$(info no python3.13 found: building and testing with python3 ($(shell python3 -V 2>&1)))
endif
endif
VENV ?= .venv
PY := $(VENV)/bin/python
# Named after the interpreter, so that another one replaces the environment.
VENV_STAMP := $(VENV)/.installed-$(notdir $(PYTHON))
DEB_PACKAGES := libutfcpp-dev libgtest-dev googletest
FUZZ_DEB_PACKAGES := clang libclang-rt-14-dev
CPP_BUILD := build/cpp
JOBS ?= $(shell nproc)
VENV_PATH = PATH=$(abspath $(VENV))/bin:$$PATH
# The folder of the real-text corpora (*.txt.xz) that larger tests and the
# benchmarks read; the C++ and Python tests read the same variable, and skip
# what needs it when the folder is missing.
VARNOK_CORPORA ?= $(abspath ../shared/corpora)
export VARNOK_CORPORA

.PHONY: all deps fuzz-deps build cpp-test py-test packaging-test test sanitize tsan fuzz-build fuzz demo clean \
	bench-encode bench-env bench bench-smoke bench-cores bench-dataset bench-first-sight

all: build

# Installs the Debian packages of $(1) that are missing.
define install_missing
	@missing=""; for p in $(1); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing Debian packages:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi
endef

deps:
	$(call install_missing,$(DEB_PACKAGES))

fuzz-deps: deps
	$(call install_missing,$(FUZZ_DEB_PACKAGES))

# Prints the requirements that pyproject.toml lists under the dotted keys $(2),
# using the interpreter $(1): pyproject.toml is the one place that pins them.
# An extra that names the project's own extras is listed through those keys.
pyproject_requirements = $(1) -c 'import functools, sys, tomllib; p = tomllib.load(open("pyproject.toml", "rb")); \
	print(*(r for key in sys.argv[1:] for r in functools.reduce(dict.get, key.split("."), p) \
	        if not r.startswith(p["project"]["name"] + "[")), sep="\n")' $(2)
DEV_REQUIREMENTS := build-system.requires project.dependencies project.optional-dependencies.test \
	project.optional-dependencies.arrays project.optional-dependencies.dataset project.optional-dependencies.hf dependency-groups.build-tools dependency-groups.typing

$(VENV_STAMP): pyproject.toml
	$(PYTHON) -m venv --clear $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(call pyproject_requirements,$(PY),$(DEV_REQUIREMENTS)) >$(VENV)/requirements.txt
	$(PY) -m pip install -q -r $(VENV)/requirements.txt
	touch $@

build: deps $(VENV_STAMP)
	$(PY) -m pip install -q --no-build-isolation --no-deps .

cpp-test: deps $(VENV_STAMP)
	$(VENV_PATH) cmake -S . -B $(CPP_BUILD) -G Ninja -DVARNOK_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	$(VENV_PATH) cmake --build $(CPP_BUILD) -j $(JOBS)
	$(VENV_PATH) ctest --test-dir $(CPP_BUILD) --output-on-failure -j $(JOBS)

py-test: build
	$(PY) -m pytest -q

# Type checkers against the installed stubs, the build's refusal without
# utfcpp, the contents of the sdist.
packaging-test: build
	$(VENV_PATH) $(PY) -m pytest -q tests/packaging

test: cpp-test py-test packaging-test

# The Python tests with another interpreter, in its own environment
# (.venv-3.12); the module's build folder is per interpreter already.
py-test-%:
	@python="$(call python_for,$*)"; if [ -n "$$python" ]; then \
	  $(MAKE) --no-print-directory py-test PYTHON="$$python" VENV=.venv-$*; \
	else echo "no python$* found: its tests are skipped"; fi

# Instrumented builds keep asserts and use -O1, which keeps stack traces exact.
INSTRUMENTED_BUILD_TYPE := -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g"

# The core, the C++ tests and the extension are built with ASan and UBSan
# in their own folder; the extension is imported from there by the normal
# interpreter with the ASan runtime preloaded, and libstdc++ with it so that
# ASan finds the C++ runtime's exception entry when it starts (the interpreter
# itself does not load libstdc++). CPython leaks by design, so
# leak checking is for the C++ tests only. Allocations that cannot be served
# throw std::bad_alloc as in a normal build instead of ending the process.
ASAN_BUILD := build/asan
SANITIZE_FLAGS := -fsanitize=address,undefined,float-divide-by-zero,float-cast-overflow -fno-sanitize-recover=all -fno-omit-frame-pointer
UBSAN_ENV := UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
ASAN_OPTS := allocator_may_return_null=1
SANITIZER_ENV := $(UBSAN_ENV) ASAN_OPTIONS=$(ASAN_OPTS)
ASAN_PY = $(UBSAN_ENV) ASAN_OPTIONS=$(ASAN_OPTS):detect_leaks=0 \
	LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libstdc++.so)" \
	PYTHONPATH=$(abspath $(ASAN_BUILD)) $(PY)

sanitize: deps $(VENV_STAMP)
	$(VENV_PATH) cmake -S . -B $(ASAN_BUILD) -G Ninja -DVARNOK_TESTS=ON -DVARNOK_PYTHON=ON \
	  -DPython_EXECUTABLE=$(abspath $(PY)) $(INSTRUMENTED_BUILD_TYPE) \
	  -DVARNOK_INSTRUMENT_FLAGS="$(SANITIZE_FLAGS)" >/dev/null
	@# Only these two targets: the stub target imports the module, which needs the preloaded runtime.
	$(VENV_PATH) cmake --build $(ASAN_BUILD) -j $(JOBS) --target varnok_tests varnok_api
	$(SANITIZER_ENV) $(VENV_PATH) ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)
	$(ASAN_PY) -c "import varnok_api; assert varnok_api.__file__.startswith('$(abspath $(ASAN_BUILD))/')"
	$(ASAN_PY) -m pytest -q -p no:cacheprovider

# The threads of the batch encoder and of the trainer under ThreadSanitizer:
# their C++ tests, then their Python tests with the runtime preloaded,
# importing both modules from build/tsan/site (a copy of the package with the instrumented modules in it).
TSAN_BUILD := build/tsan
TSAN_SITE := $(TSAN_BUILD)/site
TSAN_ENV := TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
TSAN_PY = $(TSAN_ENV) LD_PRELOAD="$$(gcc -print-file-name=libtsan.so) $$(gcc -print-file-name=libstdc++.so)" \
	PYTHONPATH=$(abspath $(TSAN_SITE)) $(PY)

tsan: deps $(VENV_STAMP)
	$(VENV_PATH) cmake -S . -B $(TSAN_BUILD) -G Ninja -DVARNOK_TESTS=ON -DVARNOK_PYTHON=ON \
	  -DPython_EXECUTABLE=$(abspath $(PY)) $(INSTRUMENTED_BUILD_TYPE) \
	  -DVARNOK_INSTRUMENT_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" >/dev/null
	$(VENV_PATH) cmake --build $(TSAN_BUILD) -j $(JOBS) --target varnok_tests varnok_api _encoder
	$(TSAN_ENV) $(TSAN_BUILD)/tests/cpp/varnok_tests --gtest_filter='BatchEncoder.*:SharedWordCache.*:ParallelTrain.*:MergeSplit.*:PartThreads.*:PairIndex.BuiltInParts*:Alphabet.CollectedInParts*'
	rm -rf $(TSAN_SITE) && mkdir -p $(TSAN_SITE) && cp -r python/varnok_tools $(TSAN_SITE)/ \
	  && cp $(TSAN_BUILD)/_encoder.*.so $(TSAN_SITE)/varnok_tools/ && cp $(TSAN_BUILD)/varnok_api.*.so $(TSAN_SITE)/
	$(TSAN_PY) -c "import varnok_tools._encoder as m; assert m.__file__.startswith('$(abspath $(TSAN_SITE))/')"
	$(TSAN_PY) -m pytest -q -p no:cacheprovider tests/python/test_encoder.py tests/python/test_encoder_outputs.py \
	  tests/python/test_special_tokens.py tests/python/test_tools_train.py

# libFuzzer targets built with clang, instrumented with ASan and UBSan too.
# Each runs for FUZZ_SECONDS from its seeds in tests/fuzz/seeds/<target>,
# keeping what it finds in build/fuzz/corpus/<target>; a failing input is
# written to build/fuzz/artifacts/. The core's console output is closed.
FUZZ_BUILD := build/fuzz
FUZZ_SECONDS ?= 120
FUZZ_TARGETS := loader trainer inference encoder_diff encode_lines parallel_count
FUZZ_FLAGS := -fsanitize=fuzzer-no-link,address,undefined,float-divide-by-zero -fno-sanitize-recover=all -fno-omit-frame-pointer

fuzz-build: fuzz-deps $(VENV_STAMP)
	$(VENV_PATH) cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DVARNOK_FUZZ=ON \
	  $(INSTRUMENTED_BUILD_TYPE) -DVARNOK_INSTRUMENT_FLAGS="$(FUZZ_FLAGS)" >/dev/null
	$(VENV_PATH) cmake --build $(FUZZ_BUILD) -j $(JOBS)

fuzz: fuzz-build
	@mkdir -p $(FUZZ_BUILD)/artifacts $(FUZZ_BUILD)/logs; for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$t; echo "fuzzing $$t for $(FUZZ_SECONDS) s"; \
	  if $(SANITIZER_ENV) $(FUZZ_BUILD)/tests/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -max_len=4096 \
	       -timeout=30 -close_fd_mask=3 -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/artifacts/$$t- \
	       $(FUZZ_BUILD)/corpus/$$t tests/fuzz/seeds/$$t >$(FUZZ_BUILD)/logs/$$t.log 2>&1; then \
	    grep -a -E '^(Done|stat::number_of_executed_units|stat::average_exec_per_sec|stat::new_units_added)' $(FUZZ_BUILD)/logs/$$t.log; \
	  else tail -n 80 $(FUZZ_BUILD)/logs/$$t.log; exit 1; fi; \
	done

demo: build
	$(PY) examples/demo.py $(CORPUS)

# The benchmark's own environment: peers and matplotlib live only there. Each
# peer is installed on its own; the first error line of a failed install goes
# to install-failures.txt, which the report lists.
BENCH_VENV := bench/.venv
BPY := $(BENCH_VENV)/bin/python
# Size of the full run, each variable unset by default (then bench.py's
# default, shown by `bench/.venv/bin/python bench/bench.py all --help`):
# BENCH_RUNS (runs per measurement), BENCH_LIMIT and BENCH_ENC_LIMIT (seconds
# for one training run; for one encoding or quality run), BENCH_SIZES (MB),
# BENCH_VOCABS, BENCH_SCALE_VOCABS, BENCH_ENC_SIZES (MB), BENCH_CJK_SIZES
# (MB), BENCH_TOOLS (trainers), each comma-separated, and BENCH_LARGE_GB
# (0: no large run); e.g. make bench BENCH_RUNS=1.
bench_option = $(if $(BENCH_$(1)),--$(2) $(BENCH_$(1)))
BENCH_OPTIONS = $(call bench_option,RUNS,runs) $(call bench_option,LIMIT,limit) \
  $(call bench_option,ENC_LIMIT,enc-limit) $(call bench_option,SIZES,sizes) \
  $(call bench_option,VOCABS,vocabs) $(call bench_option,SCALE_VOCABS,scale-vocabs) \
  $(call bench_option,ENC_SIZES,enc-sizes) $(call bench_option,CJK_SIZES,cjk-sizes) \
  $(call bench_option,LARGE_GB,large-gb) $(call bench_option,TOOLS,tools)
TRAIN_ARGS = --install-failures $(BENCH_VENV)/install-failures.txt

$(BENCH_VENV)/.installed: bench/requirements.txt bench/requirements-build.txt pyproject.toml
	python3 -m venv $(BENCH_VENV)
	$(BPY) -m pip install -q --upgrade pip
	$(call pyproject_requirements,$(BPY),build-system.requires project.dependencies dependency-groups.build-tools) \
	  >$(BENCH_VENV)/requirements-module.txt
	$(BPY) -m pip install -q -r $(BENCH_VENV)/requirements-module.txt -r bench/requirements-build.txt
	rm -f $(BENCH_VENV)/install-failures.txt
	grep -Ev '^[[:space:]]*(#|$$)' bench/requirements.txt | while read -r req; do \
	  $(BPY) -m pip install -q --no-build-isolation "$$req" >$(BENCH_VENV)/pip.log 2>&1 || \
	    echo "$$req: $$(grep -m1 -E '[A-Za-z]Error: |^ERROR: ' $(BENCH_VENV)/pip.log)" \
	      | tee -a $(BENCH_VENV)/install-failures.txt; \
	done
	touch $@

# The module from this checkout, built in its own folder so that it does not
# reconfigure the build of .venv.
bench-env: deps $(BENCH_VENV)/.installed
	$(BPY) -m pip install -q --no-build-isolation --no-deps -C build-dir=build/bench .

# The module as it was before merged ids were known by rank (commit 8cedec1),
# built once from git into bench/work/before, for the "before" column of the
# encoding benchmark and the base of the C++ driver.
BEFORE_COMMIT := 8cedec1
BEFORE_DIR := bench/work/before
BEFORE_STAMP := $(BEFORE_DIR)/built-$(BEFORE_COMMIT)

$(BEFORE_STAMP): $(BENCH_VENV)/.installed
	rm -rf $(BEFORE_DIR) && mkdir -p $(BEFORE_DIR)/src
	git archive $(BEFORE_COMMIT) | tar -x -C $(BEFORE_DIR)/src
	$(BPY) -m pip install -q --no-build-isolation --no-deps --target $(BEFORE_DIR)/module \
	  -C build-dir=$(abspath $(BEFORE_DIR))/build $(BEFORE_DIR)/src
	touch $@

# The encoding benchmark: encoders side by side in one process, one thread,
# and the earlier build in a process of its own; batches on 1 thread and on
# every core, each count in a process of its own (bench/encode.md).
# ENCODE_MB=0.5 encodes only 0.5 MB of each text (default 4).
ENCODE_ARGS = --before $(BEFORE_DIR)/module $(if $(ENCODE_MB),--text-mb $(ENCODE_MB))
# varnok encode-dataset against the loop a user writes first (encode each
# document, write the same files), with the bare encode loop for reference,
# on 400 MB of documents, without the peers: its partition routine in one
# process, the command from a shell on 1 thread and on every core, the tool
# on a Dask cluster of 2 workers, and the command of BEFORE_DATASET_COMMIT
# (main before the batch encoder; a local Dask cluster of 2 workers); and on
# 77 MB of text the model never learnt, against a lean loop (bench/dataset.md).
# It runs in .venv, which has Dask; bench/.venv has the peers. DATASET_MB=10
# encodes only 10 MB, UNLEARNT_MB=5 only 5 MB of the unlearnt text,
# DATASET_RUNS=1 measures each way once (default 3).
DATASET_ARGS = $(if $(DATASET_MB),--dataset-mb $(DATASET_MB)) $(if $(UNLEARNT_MB),--unlearnt-mb $(UNLEARNT_MB)) \
  $(if $(DATASET_RUNS),--dataset-runs $(DATASET_RUNS)) --before-dataset $(BEFORE_DATASET_DIR)/module
# The module and its tools as they were before the batch encoder (commit
# 4f23cf1), built once from git into bench/work/before-dataset for .venv's
# interpreter, which the dataset benchmark runs with.
BEFORE_DATASET_COMMIT := 4f23cf1
BEFORE_DATASET_DIR := bench/work/before-dataset
BEFORE_DATASET_STAMP := $(BEFORE_DATASET_DIR)/built-$(BEFORE_DATASET_COMMIT)

$(BEFORE_DATASET_STAMP): $(VENV_STAMP)
	rm -rf $(BEFORE_DATASET_DIR) && mkdir -p $(BEFORE_DATASET_DIR)/src
	git archive $(BEFORE_DATASET_COMMIT) | tar -x -C $(BEFORE_DATASET_DIR)/src
	$(PY) -m pip install -q --no-build-isolation --no-deps --target $(BEFORE_DATASET_DIR)/module \
	  -C build-dir=$(abspath $(BEFORE_DATASET_DIR))/build $(BEFORE_DATASET_DIR)/src
	touch $@

# Each part of the benchmark: bench.py COMMAND [OPTIONS].
bench_command = bench/bench.py $(1) --corpora $(VARNOK_CORPORA)

bench: bench-env build $(BEFORE_STAMP) $(BEFORE_DATASET_STAMP)
	$(BPY) $(call bench_command,all) $(TRAIN_ARGS) $(BENCH_OPTIONS) $(ENCODE_ARGS) $(DATASET_ARGS) --dataset-python $(PY)

bench-encode: bench-env $(BEFORE_STAMP)
	$(BPY) $(call bench_command,encode) $(ENCODE_ARGS)

bench-dataset: build $(BEFORE_DATASET_STAMP)
	$(PY) $(call bench_command,dataset) $(DATASET_ARGS)

# The C++ driver over the core (bench/first_sight.cpp): this checkout and
# BEFORE_COMMIT in turn, FIRST_SIGHT_ROUNDS times (default 3), on words met
# for the first time, without Python in between.
FIRST_SIGHT_ROUNDS ?= 3
bench-first-sight: deps $(VENV_STAMP)
	$(VENV_PATH) bench/first_sight.sh $(BEFORE_COMMIT) $(FIRST_SIGHT_ROUNDS)

bench-smoke: bench-env
	$(BPY) $(call bench_command,train) $(TRAIN_ARGS) --out bench/work/smoke --smoke

# Only the training part's runs on 1 and 2 cores: 100 MB, 32,000 tokens
# (bench/work/cores/cores.md).
bench-cores: bench-env
	$(BPY) $(call bench_command,train) $(TRAIN_ARGS) --out bench/work/cores --cores-only --sizes 100 --vocabs 32000 \
	  $(call bench_option,RUNS,cores-rounds)

clean:
	rm -rf build
