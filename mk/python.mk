# Interpreters that no registry here offers, built from source into a cache
# folder outside the work tree (LORVEX_CACHE, default ~/.cache/lorvex):
#   make python-3.13t        free-threaded CPython 3.13 (about a minute on 8 cores)
#   make python-3.13t-tsan   the same with ThreadSanitizer, kept apart (`make tsan` uses it)
#   make python-3.14         CPython 3.14, and make python-3.15 CPython 3.15: Debian serves no source
#                            for them, but its binary packages, which are unpacked here with a newer C
#                            library and the interpreter pointed at it; nothing is installed (seconds)
# Each does nothing when its interpreter is already there; scripts/find-python.sh
# finds them afterwards.

ifdef LORVEX_CACHE
export LORVEX_CACHE
endif

.PHONY: python-3.13t python-3.13t-tsan python-3.14 python-3.15

python-3.13t:
	@scripts/build-python-ft.sh >/dev/null

python-3.13t-tsan:
	@scripts/build-python-ft.sh --tsan >/dev/null

python-3.14 python-3.15:
	@scripts/prepare-python-debian.sh $(patsubst python-%,%,$@) >/dev/null
