// The methods of Database, in the order they are listed on the type.
#pragma once

#include "boundary/python.hpp"

namespace lorvex {

extern PyMethodDef database_methods[];

}  // namespace lorvex
