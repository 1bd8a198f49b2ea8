// The text of a Python object as it appears inside an error message.
//
// Messages are UTF-8, but the str() of an object may hold lone surrogates,
// which have no UTF-8 form: those are repaired rather than losing the
// message. An object whose str() raises leaves no message to make, and
// that is a native failure.
#pragma once

#include <string>

#include "boundary/python.hpp"

namespace lorvex {

// str(object) as UTF-8. Lone surrogates, which have no UTF-8 form, show as
// U+FFFD (one per byte of their surrogatepass encoding, as a lenient UTF-8
// decoder would). If str() itself raises, the message cannot be made and a
// native failure is raised.
[[nodiscard]] std::string object_text(PyObject* object);

}  // namespace lorvex
