/*
 * Binds a method's fast-call arguments to its parameter slots when the call uses keywords or gives
 * a different number of arguments than the method has parameters. Positional arguments fill the
 * first slots. Each keyword is matched by pointer against the lazily interned parameter names, and
 * failing that by its UTF-8 text. Last, the required slots are checked. The first problem found
 * returns a TypeError whose message names the method.
 */
#include "boundary/binding.hpp"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "boundary/conversion.hpp"
#include "boundary/object_text.hpp"

namespace lorvex {
namespace {

// Prefix of every binding message, for example "Point.move()".
std::string display_name(const ArgumentSpec& method) {
    return std::string(method.class_name) + "." + method.function_name + "()";
}

ErrorValue binding_error(std::string message) {
    return ErrorValue::prepared(ExceptionKind::type_error, std::move(message));
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'
std::string quoted_list(const std::vector<const char*>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Two names are joined as "'a' and 'b'"; three as "'a', 'b', and 'c'", with the comma
        // added before "and" only when there are more than two.
        if (i > 0) out += (names.size() == 2) ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'";
        out += names[i];
        out += "'";
    }
    return out;
}

// The text comparison settles what the identity check misses (a name
// made at run time, a str subclass).
PyObject* interned(const ArgumentSpec& method, std::size_t i) noexcept {
    // The cell builds the interned str on first use. A failed build leaves null, which equals no
    // key, so the lookup falls through to the text comparison.
    PyObject* const object =
        method.interned_names[i].get([&] { return PyUnicode_InternFromString(method.parameter_names[i]); });
    if (object == nullptr) PyErr_Clear();  // only a shortcut: the text comparison still decides
    return object;
}

std::ptrdiff_t find_by_identity(const ArgumentSpec& method, PyObject* key) noexcept {
    for (std::size_t i = 0; i < method.parameter_names.size(); ++i)
        if (interned(method, i) == key) return static_cast<std::ptrdiff_t>(i);
    return -1;
}

}  // namespace

Status bind_by_name(const ArgumentSpec& method, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::span<PyObject*> slots) {
    const std::size_t parameters = method.parameter_names.size();
    const auto positional = static_cast<std::size_t>(nargs);
    if (positional > parameters) {
        return binding_error(display_name(method) + " takes " + std::to_string(parameters) +
                             " positional arguments but " + std::to_string(positional) +
                             (positional == 1 ? " was" : " were") + " given");
    }
    // The surplus check above ensures this loop stays within the slots.
    for (std::size_t i = 0; i < positional; ++i) slots[i] = args[i];

    if (kwnames != nullptr) {
        const Py_ssize_t keywords = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < keywords; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            // Keyword values follow the positional ones in the call vector: keyword k's value is
            // at args[nargs + k].
            PyObject* value = args[nargs + k];
            // A key that is not a str is reported as a failure to convert to text.
            if (!PyUnicode_Check(key)) return ErrorValue::conversion_failure(key, text_target);

            // The interpreter interns keyword names given in source code, so
            // most match by identity, and their text is the parameter's own.
            std::ptrdiff_t match = find_by_identity(method, key);
            std::string_view text;
            if (match >= 0) {
                text = method.parameter_names[static_cast<std::size_t>(match)];
            } else if (Py_ssize_t size = 0; const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size)) {
                text = std::string_view(utf8, static_cast<std::size_t>(size));
                for (std::size_t i = 0; match < 0 && i < parameters; ++i)
                    if (text == method.parameter_names[i]) match = static_cast<std::ptrdiff_t>(i);
            } else {
                PyErr_Clear();  // a name with no UTF-8 form matches nothing
            }
            if (match < 0) {
                return binding_error(display_name(method) + " got an unexpected keyword argument '" + object_text(key) +
                                     "'");
            }
            // A slot is already filled when the same parameter came by position or by an earlier
            // keyword. For example, with first parameter 'a', the call f(1, a=2) fails here.
            if (slots[match] != nullptr) {
                return binding_error(display_name(method) + " got multiple values for argument '" + std::string(text) +
                                     "'");
            }
            slots[match] = value;
        }
    }

    // Only the first required_count slots are required. If the positional arguments cover all of
    // them, none can be missing, so the scan is skipped.
    if (method.required_count > positional) {
        std::vector<const char*> missing;
        for (std::size_t i = 0; i < method.required_count; ++i)
            if (slots[i] == nullptr) missing.push_back(method.parameter_names[i]);
        if (!missing.empty()) {
            return binding_error(display_name(method) + " missing " + std::to_string(missing.size()) +
                                 " required positional argument" + (missing.size() == 1 ? "" : "s") + ": " +
                                 quoted_list(missing));
        }
    }
    return {};
}

}  // namespace lorvex
