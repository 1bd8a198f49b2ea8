// The test variant's check that no thread runs Python code while it holds
// a borrow not marked as running it (built with LORVEX_PYTHON_CODE_CHECK on
// free-threaded builds only). Why: docs/design.md, "Marks of Python code".
#include "module/python_code_check.hpp"

#include <string>

#include "boundary/errors.hpp"
#include "boundary/panic.hpp"
#include "boundary/python.hpp"
#include "boundary/borrow.hpp"

namespace lorvex {

#if defined(Py_GIL_DISABLED) && defined(LORVEX_PYTHON_CODE_CHECK)
namespace {

const char* breach(const ThreadState& thread) noexcept {
    const std::uintptr_t read = thread.unrecorded_read.load(std::memory_order_relaxed);
    if (read != 0 && (read & BorrowFlag::read_runs_python) == 0)
        return "Python code runs during a read that is not recorded on its borrow flag";
    for (const BorrowRecord* record = thread.borrows; record != nullptr; record = record->outer)
        if (!record->running_python) return "Python code runs while its thread holds a borrow not marked as running it";
    return nullptr;
}

[[noreturn]] void report_breach(const char* what, PyFrameObject* frame) noexcept {
    std::string where = "<unknown>";
    if (frame != nullptr) {
        // The code's own name: reading it runs nothing.
        PyCodeObject* const code = PyFrame_GetCode(frame);
        if (const char* name = PyUnicode_AsUTF8(code->co_qualname)) where = name;
        Py_DECREF(code);
    }
    where = std::string(what) + " (in " + where + ")";
    fatal_runtime_error(where.c_str());
}

int check(PyObject*, PyFrameObject* frame, int, PyObject*) {
    if (const ThreadState* thread = ThreadState::current_if_made())
        if (const char* what = breach(*thread)) report_breach(what, frame);
    return 0;
}

// The same check as a Python-level profile function, for threads that start
// after the import (threading.setprofile).
PyObject* check_function(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    PyObject* frame = nargs > 0 ? args[0] : nullptr;
    if (frame != nullptr && !PyFrame_Check(frame)) frame = nullptr;
    (void)check(nullptr, reinterpret_cast<PyFrameObject*>(frame), 0, nullptr);
    return py::OwnedRef::share(Py_None).release();
}

PyMethodDef check_definition = {"lorvex_python_code_check",
                                reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(check_function)),
                                METH_FASTCALL, nullptr};

}  // namespace

Status install_python_code_check() {
    PyEval_SetProfileAllThreads(check, nullptr);
    const auto function = py::OwnedRef::steal(PyCFunction_New(&check_definition, nullptr));
    if (!function) return fetch_error();
    const auto threading = py::OwnedRef::steal(PyImport_ImportModule("threading"));
    if (!threading) return fetch_error();
    const auto done = py::OwnedRef::steal(PyObject_CallMethod(threading.get(), "setprofile", "O", function.get()));
    if (!done) return fetch_error();
    return {};
}
#else
// The shipped module: nothing to check. With the interpreter lock nobody
// waits for a holder at all.
Status install_python_code_check() { return {}; }
#endif

}  // namespace lorvex
