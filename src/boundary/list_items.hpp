// Items of a list that another thread may change.
//
// Without the interpreter lock a list can shrink, grow or be refilled
// between two reads of it, and an item read by a borrowed pointer may be
// released by the thread that removed it. So items are taken with a
// reference of their own, and a read past the end is the list's end.
#pragma once

#include "boundary/object_lock.hpp"
#include "boundary/ref.hpp"

namespace lorvex {

// A strong reference to item `index` of the list, or none if the list has
// no such item (any more).
[[nodiscard]] inline py::OwnedRef list_item(PyObject* list, Py_ssize_t index) {
    if (index >= PyList_GET_SIZE(list)) return {};
#ifdef Py_GIL_DISABLED
    // Not PyList_GetItemRef, which may wait for the list's lock unmarked.
    const ObjectLock lock(list);
    if (index >= PyList_GET_SIZE(list)) return {};  // it shrank meanwhile: that is its end
    return py::OwnedRef::share(PyList_GET_ITEM(list, index));
#else
    return py::OwnedRef::share(PyList_GET_ITEM(list, index));
#endif
}

}  // namespace lorvex
