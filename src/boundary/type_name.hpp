// The name that a conversion failure shows for a type.
//
// It is the type's __qualname__ (so a nested class reads Outer.Inner, with
// no module part), looked up through an interned "__qualname__" that is made
// on first use and kept for the life of the process.
#pragma once

#include <string>

#include "boundary/python.hpp"

namespace lorvex {

// The UTF-8 name of `type` (borrowed). Reading it runs Python code (a
// metaclass may define __qualname__); a name that cannot be read, is not a
// str or has no UTF-8 form gives "<failed to extract type name>", and the
// exception raised on the way is dropped.
[[nodiscard]] std::string type_name(PyObject* type);

}  // namespace lorvex
