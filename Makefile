# Single entry point: `make test` takes a fresh clone to a green run of both test suites.
SHELL := bash
.SHELLFLAGS := -eu -o pipefail -c

VENV      := .venv
PY        := $(VENV)/bin/python
BUILD_DIR := build/py
SYSTEM_PACKAGES := libgtest-dev cmake ninja-build

.PHONY: test build cpp-test py-test lint system-deps venv clean

test: build cpp-test py-test lint

system-deps:
	@tools/install-system-deps.sh $(SYSTEM_PACKAGES)

venv: $(VENV)/.ready

$(VENV)/.ready: pyproject.toml
	@test -x $(PY) || "$$(tools/find-python.sh)" -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	@# The build requirements are read from pyproject.toml, the one list of dependencies.
	$(PY) -c "import tomllib; print('\n'.join(tomllib.load(open('pyproject.toml', 'rb'))['build-system']['requires']))" \
	  | xargs -d '\n' $(PY) -m pip install -q
	@touch $@

# Builds the extension and the C++ tests in one CMake tree and installs the package into
# the venv; the pinned build directory keeps rebuilds incremental.
build: system-deps venv
	$(PY) -m pip install -q --no-build-isolation \
	  -C build-dir=$(BUILD_DIR) -C cmake.define.ZELVIC_BUILD_TESTS=ON '.[test]'

cpp-test:
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j2

py-test:
	$(PY) -m pytest -q

lint:
	$(VENV)/bin/ruff check .

clean:
	rm -rf build $(VENV)
