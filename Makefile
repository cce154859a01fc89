# make demo: install what is missing, build, run the demo.
# make test: install what is missing, build, run the C++ and Python tests.
# make bench: compare with other tokenizers (bench/results.md); long, see below.
# make bench-smoke: the same on a 1 MB corpus with one run (bench/work/smoke).
# make bench-encode: encoding speed of this module alone on held-out text.
SHELL := /bin/bash
VENV ?= .venv
PY := $(VENV)/bin/python
DEB_PACKAGES := libutfcpp-dev libgtest-dev googletest
CPP_BUILD := build/cpp
JOBS ?= $(shell nproc)

.PHONY: all deps build cpp-test py-test test demo clean bench-encode bench-env bench bench-smoke

all: build

# Debian packages, installed only when one is missing.
deps:
	@missing=""; for p in $(DEB_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing Debian packages:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi

$(VENV)/.installed: requirements-dev.txt
	python3 -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q -r requirements-dev.txt
	touch $@

build: deps $(VENV)/.installed
	$(PY) -m pip install -q --no-build-isolation --no-deps .

cpp-test: deps $(VENV)/.installed
	PATH=$(abspath $(VENV))/bin:$$PATH cmake -S . -B $(CPP_BUILD) -G Ninja -DVARNOK_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	PATH=$(abspath $(VENV))/bin:$$PATH cmake --build $(CPP_BUILD) -j $(JOBS)
	PATH=$(abspath $(VENV))/bin:$$PATH ctest --test-dir $(CPP_BUILD) --output-on-failure -j $(JOBS)

py-test: build
	$(PY) -m pytest -q

test: cpp-test py-test

demo: build
	$(PY) examples/demo.py $(CORPUS)

# Encoding speed on held-out English text; not part of the tests. Options go
# in ENCODE_ARGS, e.g. ENCODE_ARGS="--model bench/work/model.json".
bench-encode: build
	$(PY) bench/encode.py $(ENCODE_ARGS)

# The benchmark's own environment: peers and matplotlib live only there. Each
# peer is installed on its own; the first error line of a failed install goes
# to install-failures.txt, which the report lists.
BENCH_VENV := bench/.venv
BPY := $(BENCH_VENV)/bin/python
CORPORA ?= ../shared/corpora
# Size of the full run, each variable unset by default (then bench.py's
# default, shown by `bench/.venv/bin/python bench/bench.py --help`):
# BENCH_RUNS (runs per measurement), BENCH_LIMIT and BENCH_ENC_LIMIT (seconds
# for one training run; for one encoding or quality run), BENCH_SIZES (MB),
# BENCH_VOCABS, BENCH_SCALE_VOCABS, BENCH_ENC_SIZES (MB), BENCH_TOOLS
# (trainers), each comma-separated; e.g. make bench BENCH_RUNS=1.
bench_option = $(if $(BENCH_$(1)),--$(2) $(BENCH_$(1)))
BENCH_OPTIONS = $(call bench_option,RUNS,runs) $(call bench_option,LIMIT,limit) \
  $(call bench_option,ENC_LIMIT,enc-limit) $(call bench_option,SIZES,sizes) \
  $(call bench_option,VOCABS,vocabs) $(call bench_option,SCALE_VOCABS,scale-vocabs) \
  $(call bench_option,ENC_SIZES,enc-sizes) $(call bench_option,TOOLS,tools)
BENCH_ARGS = --corpora $(CORPORA) --install-failures $(BENCH_VENV)/install-failures.txt

$(BENCH_VENV)/.installed: bench/requirements.txt bench/requirements-build.txt requirements-dev.txt
	python3 -m venv $(BENCH_VENV)
	$(BPY) -m pip install -q --upgrade pip
	$(BPY) -m pip install -q -r bench/requirements-build.txt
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

bench: bench-env
	$(BPY) bench/bench.py $(BENCH_ARGS) --out bench $(BENCH_OPTIONS)

bench-smoke: bench-env
	$(BPY) bench/bench.py $(BENCH_ARGS) --out bench/work/smoke --smoke

clean:
	rm -rf build
