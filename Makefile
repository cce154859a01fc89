# make demo: install what is missing, build, run the demo.
# make test: install what is missing, build, run the C++ and Python tests.
SHELL := /bin/bash
VENV ?= .venv
PY := $(VENV)/bin/python
DEB_PACKAGES := libutfcpp-dev libgtest-dev googletest
CPP_BUILD := build/cpp
JOBS ?= $(shell nproc)

.PHONY: all deps build cpp-test py-test test demo bench-encode clean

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
# in BENCH_ARGS, e.g. BENCH_ARGS="--model bench/work/model.json".
bench-encode: build
	$(PY) bench/encode.py $(BENCH_ARGS)

clean:
	rm -rf build
