# The README's commands. Each creates .venv when it is missing.
PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python

.PHONY: demo test install sanitize-test

$(PY):
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install --quiet --upgrade pip

install: $(PY)
	$(PY) -m pip install --quiet ".[test]"

test: install
	$(PY) -m pytest -q tests; rc=$$?; if [ $$rc -eq 5 ]; then echo "no tests were collected" >&2; exit 1; fi; exit $$rc

demo: $(PY)
	$(PY) -m pip install --quiet .
	$(VENV)/bin/torvex demo

# The suite under an ASan+UBSan build of the module, with the sanitizer runtime preloaded.
sanitize-test: $(PY)
	TORVEX_SANITIZE=1 $(PY) -m pip install --quiet ".[test]"
	LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libubsan.so)" \
	  PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0 $(PY) -m pytest -q tests
	$(PY) -m pip install --quiet --force-reinstall --no-deps .
