"""The process's resident memory, for checks that what a test stores is
given back."""
import os

# Where /proc is missing there is nothing to read.
MEASURABLE = os.path.exists("/proc/self/statm")


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
