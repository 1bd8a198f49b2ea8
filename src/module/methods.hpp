// The methods of Database, in the order they are listed on the type, each a
// thin entry point around the store operation of the same name
// (methods.cpp). The table is static: the interpreter keeps pointers into it
// for the life of the process. Their path: docs/design.md, "Following
// insert_data".
#pragma once

#include "boundary/python.hpp"

namespace lorvex {

extern PyMethodDef database_methods[];

}  // namespace lorvex
