# Wheels for users:
#   make wheels        the sdist, then from it one wheel per supported CPython (WHEEL_PYTHONS, by
#                      default 3.8 to 3.15 and 3.13t; 3.13t is built and 3.14 and 3.15 prepared
#                      when missing), each repaired and checked by auditwheel as manylinux2014
#                      x86_64, their contents checked, all into dist/
#   make wheel-check   each of those wheels installed into a new virtual environment of its
#                      interpreter, and the whole test suite run against the installed package,
#                      three interpreters at a time
WHEEL_PYTHONS ?= $(SUPPORTED_PYTHONS)

.PHONY: wheels wheel-check

wheels:
	@scripts/build-wheels.sh $(WHEEL_PYTHONS)

wheel-check:
	@scripts/wheel-check.sh $(WHEEL_PYTHONS)
