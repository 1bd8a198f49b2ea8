// import lorvex: a single-phase module holding the Database class. Why it
// checks what it checks: docs/design.md, "Interpreter exit" and "Fork".
#include <string>

#include "boundary/conversion.hpp"
#include "boundary/errors.hpp"
#include "boundary/guard.hpp"
#include "boundary/panic.hpp"
#include "boundary/python.hpp"
#include "boundary/borrow.hpp"
#include "module/database.hpp"
#include "module/interpreter_checks.hpp"
#include "module/python_code_check.hpp"

namespace lorvex {
namespace {

OnceCell all_name;  // interned "__all__"

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "lorvex", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

Result<PyObject*> interned_all_name() {
    if (PyObject* name = all_name.get([] { return PyUnicode_InternFromString("__all__"); })) return name;
    return fetch_error();
}

std::string describe_pending_error() {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    const auto owned_type = py::OwnedRef::steal(type);
    const auto owned_value = py::OwnedRef::steal(value);
    const auto owned_traceback = py::OwnedRef::steal(traceback);
    std::string text = "type: ";
    text += owned_type ? object_text(owned_type.get()) : "None";
    text += ", value: ";
    text += owned_value ? object_text(owned_value.get()) : "None";
    text += ", traceback: ";
    text += owned_traceback ? object_text(owned_traceback.get()) : "None";
    return text;
}

// The module's __all__, made when the module has none.
Result<py::OwnedRef> all_list(PyObject* module, PyObject* name) {
    auto all = py::OwnedRef::steal(PyObject_GetAttr(module, name));
    if (all) {
        if (PyList_Check(all.get())) return all;
        return ErrorValue::conversion_failure(all.get(), list_target);
    }
    // Taken first: taking it can fail (and give that failure) as well.
    ErrorValue lookup = fetch_error();
    if (!lookup.is_taken_attribute_error()) return lookup;
    auto made = py::OwnedRef::steal(PyList_New(0));
    if (!made) api_call_failed();
    if (PyObject_SetAttr(module, name, made.get()) != 0) return fetch_error();
    return made;  // the AttributeError is dropped with `lookup`
}

// Importing the module leaves the interpreter without the GIL: every call
// orders its own shared state (see boundary/borrow.hpp).
Status declare_free_threading([[maybe_unused]] PyObject* module) {
#ifdef Py_GIL_DISABLED
    if (PyUnstable_Module_SetGIL(module, Py_MOD_GIL_NOT_USED) != 0) return fetch_error();
#endif
    return {};
}

Status populate_module(PyObject* module) {
    PyTypeObject* type = database_type();
    auto name = interned_all_name();
    if (!name) return name.take_error();

    auto all = all_list(module, *name);
    if (!all) return all.take_error();

    const auto entry = py::OwnedRef::steal(PyUnicode_FromString("Database"));
    if (!entry) api_call_failed();
    if (PyList_Append(all->get(), entry.get()) != 0)
        panic("could not append __name__ to __all__: " + describe_pending_error());

    if (PyObject_SetAttrString(module, "Database", reinterpret_cast<PyObject*>(type)) != 0) return fetch_error();
    return {};
}

// CPython 3.12 runs a single-phase initialiser in the interpreter that
// imports the module, and registers the classes made there with that
// interpreter alone: a Database type or panic class made in a
// subinterpreter is missing from the main interpreter's
// object.__subclasses__() and BaseException.__subclasses__() for the rest
// of the process. (3.13 runs the initialiser in the main interpreter.) So
// whether a subinterpreter may have the module is decided before anything
// is made: an isolated one refuses it as the interpreter itself would, only
// sooner; a legacy one is served the classes the main interpreter made
// (its import makes the panic class too, taking the AttributeError of the
// missing __all__), and refused while there are none.
// The reason this interpreter may not have the module, or null. Nothing of
// lorvex's is used to tell, so that nothing is made (taking an exception
// would make the panic class).
const char* refusal() noexcept {
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
    PyInterpreterState* const here = PyInterpreterState_Get();
    if (here == PyInterpreterState_Main()) return nullptr;
    if (internals::isolated_interpreter(here))
        return "module lorvex does not support loading in subinterpreters";
    if (database_type_record.kept() != nullptr && panic_class_made()) return nullptr;
    return "module lorvex must be imported in the main interpreter before a subinterpreter imports it";
#else
    return nullptr;
#endif
}

}  // namespace
}  // namespace lorvex

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_lorvex() {
    using namespace lorvex;
    if (const char* refused = refusal()) {
        PyErr_SetString(PyExc_ImportError, refused);
        return nullptr;
    }
    install_fork_handlers();
    return guarded([](ThreadState&, Temporaries&) -> Result<py::OwnedRef> {
        auto module = py::OwnedRef::steal(PyModule_Create2(&module_definition, PYTHON_API_VERSION));
        if (!module) return fetch_error();
        if (Status checked = check_interpreter_details(); !checked) return checked.take_error();
        if (Status declared = declare_free_threading(module.get()); !declared) return declared.take_error();
        find_collector_switches();
        if (Status checked = install_python_code_check(); !checked) return checked.take_error();
        // On an error or a native failure the module reference is dropped
        // on the way out, so a half-made module is never returned.
        if (Status populated = populate_module(module.get()); !populated) return populated.take_error();
        return module;
    });
}
