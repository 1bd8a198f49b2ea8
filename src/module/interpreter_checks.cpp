// The interpreter details read outside the C API, all in
// boundary/interpreter_internals.hpp: the layout of the interpreter's own
// sequence iterators (to_native.cpp keeps what they iterate), the UTF-8 a
// str keeps once made (read in place), the thread record that tells whether
// references may be released (python.hpp), and, without the interpreter
// lock, an object's own mutex (ObjectLock, the plain-table insert). Each has been checked, and the suite run, on every
// version from 3.8 to 3.15 and on the free-threaded 3.13; a later version,
// or a later free-threaded one, may change any of them without a word, so
// the module does not build for it until it has been checked too. Where
// each is used and why: boundary/interpreter_internals.hpp.
#include "module/interpreter_checks.hpp"

#include <string>
#include <string_view>

#include "boundary/conversion.hpp"
#include "boundary/object_lock.hpp"
#include "boundary/python.hpp"

// The versions checked are the only ones built for: see the refusals at
// the top of boundary/interpreter_internals.hpp.
#ifdef Py_GIL_DISABLED
// ObjectLock and the plain-table reading take this one byte's lowest bit.
static_assert(sizeof(PyMutex) == 1 && sizeof(PyMutex::_bits) == 1);
#endif

namespace lorvex {
namespace {

ErrorValue not_as_read(const std::string& what) {
    return ErrorValue::prepared(ExceptionKind::system_error,
                               "lorvex: this CPython's " + what + " is not as this build of lorvex reads it (built for " +
                                   PY_VERSION + ")");
}

// An iterator of each kind that to_native.cpp reads, over a sequence it
// made: the field it reads must be that sequence.
Status check_sequence_iterators() {
    const auto list = py::OwnedRef::steal(Py_BuildValue("[ss]", "a", "b"));
    const auto tuple = py::OwnedRef::steal(Py_BuildValue("(ss)", "a", "b"));
    const auto ascii = py::OwnedRef::steal(PyUnicode_FromString("ab"));
    const auto text = py::OwnedRef::steal(PyUnicode_FromString("\xc3\xbc" "b"));
    if (!list || !tuple || !ascii || !text) return fetch_error();
    if (Status found = find_ascii_iterator_type(); !found) return found;
    // Each made only when the one before has been checked: none is made
    // with an error pending.
    struct Case {
        const char* name;
        PyObject* sequence;
        PyObject* (*make)(PyObject*);
    };
    const Case cases[] = {
        {"list iterator", list.get(), PyObject_GetIter},
        {"reversed list iterator", list.get(), [](PyObject* sequence) {
             return PyObject_CallMethod(sequence, "__reversed__", nullptr);
         }},
        {"tuple iterator", tuple.get(), PyObject_GetIter},
        {"ASCII str iterator", ascii.get(), PyObject_GetIter},
        {"str iterator", text.get(), PyObject_GetIter},
        {"sequence iterator", list.get(), PySeqIter_New},
    };
    for (const Case& each : cases) {
        const auto iterator = py::OwnedRef::steal(each.make(each.sequence));
        if (!iterator) return fetch_error();
        PyObject* const read = iterated_sequence(iterator.get());
        if (read == nullptr && PyErr_Occurred()) return fetch_error();
        if (read != each.sequence) return not_as_read(each.name);
    }
    return {};
}

// The UTF-8 of a str, once the C API has made it, is what utf8_at_hand
// reads in place (with the interpreter lock; without it, only ASCII is read
// in place).
Status check_utf8_cache() {
    const auto ascii = py::OwnedRef::steal(PyUnicode_FromString("ab"));
    const auto text = py::OwnedRef::steal(PyUnicode_FromString("\xc3\xbc" "b"));
    if (!ascii || !text) return fetch_error();
    std::string_view read;
    bool read_ascii = false;
    if (!utf8_at_hand(ascii.get(), read, read_ascii) || !read_ascii || read != "ab")
        return not_as_read("ASCII str");
    Py_ssize_t size = 0;
    const char* const made = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (made == nullptr) return fetch_error();
    const bool at_hand = utf8_at_hand(text.get(), read, read_ascii);
    if (free_threaded ? at_hand
                      : !at_hand || read_ascii || read.data() != made || read.size() != static_cast<std::size_t>(size))
        return not_as_read("UTF-8 kept by a str");
    return {};
}

// Importing runs on an attached thread: the record that tells whether this
// thread may release references must be the one the C API gives.
Status check_thread_record() {
    if (attached_thread() != PyThreadState_Get() || !may_release_references()) return not_as_read("thread record");
    return {};
}

}  // namespace

Status check_interpreter_details() {
    if (Status checked = check_sequence_iterators(); !checked) return checked;
    if (Status checked = check_utf8_cache(); !checked) return checked;
    return check_thread_record();
}

}  // namespace lorvex
