# Packaging checks, on the interpreter that PYTHON selects (the one `make` names first):
#   make install-check      pip install . into a new venv and use it from outside the tree;
#                           build the sdist, a wheel from it, and a wheel with pip
#   make stubtest           the stub package against the built module (mypy's stubtest, mypy)
#   make test-all-versions  make test on every supported CPython found here (3.8 required);
#                           the free-threaded 3.13t is built first when it is missing, and
#                           3.14 and 3.15 are prepared from Debian's packages (mk/python.mk)

SUPPORTED_PYTHONS := 3.8 3.9 3.10 3.11 3.12 3.13 3.14 3.15 3.13t
# Made here when missing, so never skipped.
MADE_PYTHONS      := 3.13t 3.14 3.15
PACKAGING_READY   := $(VENV)/.packaging-ready

.PHONY: install-check stubtest test-all-versions

$(PACKAGING_READY): tests/packaging/requirements.txt scripts/constraints-free-threaded.txt $(VENV)/.ready
	$(PIP_INSTALL) -r tests/packaging/requirements.txt
	touch $@

install-check: $(PACKAGING_READY)
	LORVEX_INSTALL_CHECK=1 $(VPY) -m pytest -q -p no:cacheprovider tests/packaging/test_install.py

stubtest: build $(PACKAGING_READY)
	LORVEX_PACKAGING_CHECKS=1 PYTHONPATH=$(CURDIR)/$(BUILD) $(VPY) -X dev -m pytest -q -p no:cacheprovider \
	  tests/packaging/test_stubs.py

test-all-versions: $(addprefix python-,$(MADE_PYTHONS))
	@set -e; for v in $(SUPPORTED_PYTHONS); do \
	  if py=$$(scripts/find-python.sh $$v 2>/dev/null); then \
	    echo "==== CPython $$v: $$py"; \
	    $(MAKE) --no-print-directory test PYTHON=$$py; \
	  elif [ $$v = 3.8 ] || echo " $(MADE_PYTHONS) " | grep -q " $$v "; then \
	    echo "test-all-versions: CPython $$v is required and was not found" >&2; exit 1; \
	  else \
	    echo "==== CPython $$v: not on this machine, skipped"; \
	  fi; \
	done
