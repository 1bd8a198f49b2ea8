/* The cyclic collector's on/off switch on CPython 3.8 and 3.9: the field
   that gc.enable(), gc.disable() and gc.isenabled() set and read, reached
   through the interpreter's exported state, so that pausing the collector
   for a read imports no gc module, allocates nothing and cannot fail.
   Those two versions are at the end of their life: the layout no longer
   changes, and it is still checked once before use. C, because the
   interpreter's internal headers are C only. From 3.10 the interpreter
   exports PyGC_Enable and PyGC_Disable, and this file is empty. Why the
   collector is paused: docs/design.md, "The collector". */
#include <patchlevel.h>

#if PY_VERSION_HEX < 0x030A0000
#define Py_BUILD_CORE 1
#include <Python.h>
#if PY_VERSION_HEX < 0x03090000
#include <internal/pycore_pystate.h>
/* One collector for the process. */
static struct _gc_runtime_state* collector_state(void) { return &_PyRuntime.gc; }
#else
#include <internal/pycore_interp.h>
/* One collector for each interpreter. */
static struct _gc_runtime_state* collector_state(void) { return &PyInterpreterState_Get()->gc; }
#endif

/* The state is where these headers put it if the collector's pointer to its
   youngest generation points at that generation, its switch is 0 or 1, and
   its list of uncollectable objects (made at start-up) is a list. */
int lorvex_collector_layout_matches(void) {
    const struct _gc_runtime_state* const state = collector_state();
    return state->generation0 == &state->generations[0].head && (state->enabled == 0 || state->enabled == 1) &&
           state->garbage != NULL && PyList_CheckExact(state->garbage);
}

int* lorvex_collector_switch(void) { return &collector_state()->enabled; }
#else
typedef int lorvex_nothing_here; /* a translation unit may not be empty */
#endif
