# The README's commands. Each creates .venv when it is missing.
# pip runs with -qq: errors still show, but not the warnings that a machine's
# own pip configuration (index locations that do not exist) produces.
PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python

.PHONY: demo test install sanitize-test

$(PY):
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -qq --upgrade pip

install: $(PY)
	$(PY) -m pip install -qq ".[test]"

# The suite runs on every core (pytest-xdist); PYTEST_WORKERS=0 runs it in this process alone.
PYTEST_WORKERS ?= auto

test: install
	$(PY) -m pytest -q -n $(PYTEST_WORKERS) tests; rc=$$?; if [ $$rc -eq 5 ]; then echo "no tests were collected" >&2; exit 1; fi; exit $$rc

demo: $(PY)
	$(PY) -m pip install -qq .
	$(VENV)/bin/torvex demo

# The suite under an ASan+UBSan build of the module, with the sanitizer runtime
# preloaded. The plain build is put back whatever the suite's outcome.
sanitize-test: $(PY)
	TORVEX_SANITIZE=1 $(PY) -m pip install -qq ".[test]"
	LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libubsan.so)" \
	  PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0 $(PY) -m pytest -q tests; rc=$$?; \
	$(PY) -m pip install -qq --force-reinstall --no-deps . && exit $$rc
