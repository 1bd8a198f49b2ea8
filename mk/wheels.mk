# Wheels for users:
#   make wheels        the sdist, then from it one wheel per supported CPython (WHEEL_PYTHONS, by
#                      default 3.8 to 3.15 and 3.13t; 3.13t is built and 3.14 and 3.15 prepared
#                      when missing), each repaired and checked by auditwheel as manylinux2014
#                      x86_64, their contents checked, all into dist/; then the aarch64 wheels
#                      (make wheels-aarch64)
#   make wheel-check   each of those x86-64 wheels installed into a new virtual environment of
#                      its interpreter, and the whole test suite run against the installed
#                      package, three interpreters at a time; then each aarch64 wheel installed
#                      for Debian's arm64 interpreter under qemu and given a smoke test (import,
#                      insert, pages, a panic, pickling: tests/packaging/wheel_smoke.py)
# aarch64 (Linux on 64-bit ARM), made and tested on this x86-64 machine:
#   make wheels-aarch64        manylinux2014 aarch64 wheels for AARCH64_PYTHONS (3.11, 3.13, 3.14
#                              and 3.15, the arm64 CPythons Debian serves), cross-compiled from
#                              the sdist that make wheels made, repaired and checked by auditwheel
#   make wheel-check-aarch64   the whole test suite against the installed aarch64 wheel of
#                              AARCH64_CHECK_PYTHON (3.11) under qemu: about 15 minutes
# The cross compiler, qemu's aarch64 emulator and the arm64 interpreters are unpacked from Debian's
# packages into the cache folder by scripts/prepare-aarch64.sh; nothing is installed.
WHEEL_PYTHONS        ?= $(SUPPORTED_PYTHONS)
AARCH64_PYTHONS      ?= 3.11 3.13 3.14 3.15
AARCH64_CHECK_PYTHON ?= 3.11

.PHONY: wheels wheel-check wheels-aarch64 wheel-check-aarch64

wheels:
	@scripts/build-wheels.sh $(WHEEL_PYTHONS)
	@scripts/build-wheels-aarch64.sh $(AARCH64_PYTHONS)

wheels-aarch64:
	@scripts/build-wheels-aarch64.sh $(AARCH64_PYTHONS)

wheel-check:
	@scripts/wheel-check.sh $(WHEEL_PYTHONS)
	@scripts/wheel-check-aarch64.sh --smoke $(AARCH64_PYTHONS)

wheel-check-aarch64:
	@scripts/wheel-check-aarch64.sh $(AARCH64_CHECK_PYTHON)
