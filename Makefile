# The README's commands. Each creates the environment $(VENV) when it is missing, and says in one line
# what each step does. pip runs with -qq: errors still show, but not its log nor the warnings that a
# machine's own pip configuration (index locations that do not exist) produces.
PYTHON ?= python3
VENV ?= .venv
PY := $(VENV)/bin/python
# The versions CI tested; `make constraints CONSTRAINTS=` tries the newest ones and writes them down.
CONSTRAINTS ?= -c constraints.txt
# The suite runs on every core (pytest-xdist); PYTEST_WORKERS=0 runs it in one process.
PYTEST_WORKERS ?= auto
NO_TESTS = rc=$$?; if [ $$rc -eq 5 ]; then echo "no tests were collected" >&2; exit 1; fi; exit $$rc

.PHONY: demo test install module-test sanitize-test constraints

$(PY):
	@echo "make: creating the Python environment $(VENV) ($(PYTHON))"
	@$(PYTHON) -m venv $(VENV)
	@$(PY) -m pip install -qq --upgrade pip

install: $(PY)
	@echo "make: building the TORVEX module and installing it, torvex_tools and the test packages into $(VENV)"
	@$(PY) -m pip install -qq $(CONSTRAINTS) ".[test]"

test: install
	@echo "make: running the suite (pytest -n $(PYTEST_WORKERS))"
	@$(PY) -m pytest -q -n $(PYTEST_WORKERS) tests; $(NO_TESTS)

demo: $(PY)
	@echo "make: building the TORVEX module and installing it with torvex_tools into $(VENV) (about half a minute)"
	@$(PY) -m pip install -qq $(CONSTRAINTS) .
	@echo "make: running torvex demo"
	@$(VENV)/bin/torvex demo

# The module's own suites (marked `module`, see tests/conftest.py) on another interpreter, built with
# compiler warnings as errors:
#   make module-test PYTHON=/root/.pyenv/versions/3.13.0/bin/python3 VENV=.venv-3.13
module-test: $(PY)
	@echo "make: building the TORVEX module for $$($(PY) -c 'import sys; print(sys.version.split()[0])')" \
	  "with compiler warnings as errors, into $(VENV)"
	@$(PY) -m pip install -qq $(CONSTRAINTS) -C cmake.define.CMAKE_COMPILE_WARNING_AS_ERROR=ON ".[test]"
	@echo "make: running the module's suites (pytest -n $(PYTEST_WORKERS))"
	@$(PY) -m pytest -q -n $(PYTEST_WORKERS) -m module tests; $(NO_TESTS)

# The suite under an ASan+UBSan build of the module, with the sanitizer runtime
# preloaded. The plain build is put back whatever the suite's outcome.
sanitize-test: $(PY)
	@echo "make: building the TORVEX module with ASan and UBSan into $(VENV)"
	@TORVEX_SANITIZE=1 $(PY) -m pip install -qq $(CONSTRAINTS) ".[test]"
	@echo "make: running the suite under the sanitizers (pytest -n $(PYTEST_WORKERS))"
	@LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libubsan.so)" \
	  PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0 $(PY) -m pytest -q -n $(PYTEST_WORKERS) tests; rc=$$?; \
	echo "make: putting the plain build of the module back"; \
	$(PY) -m pip install -qq --force-reinstall --no-deps . && exit $$rc

# Writes down the versions of the test environment (and the linter), for make test and .ci/run.
constraints: install
	@$(PY) -m pip install -qq $(CONSTRAINTS) ruff
	@{ echo "# The versions CI tested: the test environment as pip freeze lists it, with the linter."; \
	  echo "# make test and .ci/run install with pip install -c constraints.txt; make constraints writes it."; \
	  $(PY) -m pip freeze --exclude torvex; } > constraints.txt
	@echo "make: constraints.txt lists $$(grep -vc '^#' constraints.txt) packages of $(VENV)"
