// The methods of Database, in the order they are listed on the type.
//
// Each is a thin entry point around the store operation of the same name
// (methods.cpp). The table is static: the interpreter keeps pointers into
// it for the life of the process.
#pragma once

#include "boundary/python.hpp"

namespace lorvex {

extern PyMethodDef database_methods[];

}  // namespace lorvex
