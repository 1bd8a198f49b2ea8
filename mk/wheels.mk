# Wheels for users:
#   make wheels        the sdist, then from it one wheel per supported CPython (WHEEL_PYTHONS, by
#                      default 3.8 to 3.13 and 3.13t, which is built when missing), each repaired
#                      and checked by auditwheel as manylinux2014 x86_64, their contents checked,
#                      all into dist/ (one to two minutes on 8 cores)
#   make wheel-check   each of those wheels installed into a new virtual environment of its
#                      interpreter, and the whole test suite run against the installed package,
#                      the interpreters at once (two to three minutes on 8 cores)
#   make check-3.14    the module compiled and linked against CPython 3.14's headers and library
#                      from Debian's libpython3.14-dev, downloaded into the cache folder and not
#                      installed, with the project's warning flags; every C-API symbol the
#                      module imports must be one that library exports
WHEEL_PYTHONS ?= $(SUPPORTED_PYTHONS)

.PHONY: wheels wheel-check check-3.14

wheels:
	@scripts/build-wheels.sh $(WHEEL_PYTHONS)

wheel-check:
	@scripts/wheel-check.sh $(WHEEL_PYTHONS)

check-3.14: venv
	@scripts/check-python-3.14.sh $(PYTHON) $(CMAKE)
