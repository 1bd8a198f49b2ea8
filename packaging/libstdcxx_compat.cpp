// Wheels are built with a current GCC but must load with the libstdc++ of
// the oldest system their manylinux tag admits (GCC 4.8: GLIBCXX_3.4.19,
// CXXABI_1.3.7). Sized deallocation is switched off for them instead, and
// the one newer libstdc++ function that inline library code calls is
// defined here: the module's export list keeps it local, so every call binds
// to this copy, as a static libstdc++ would, while everything else, the
// exception runtime and its forced unwinding included, stays the system's.
//
// Built with the old string ABI, so that the exception is made through
// constructors that GLIBCXX_3.4 already has.
#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <string>

// The string's reference count is updated atomically unless glibc says the
// process has one thread, through a variable glibc has only from 2.32 on.
// This copy, local to the module too, never says so: the count is always
// updated atomically, as with an older glibc.
extern "C" {
char __libc_single_threaded = 0;
}

namespace std {

// The format is printf's (libstdc++ uses %s, %zu, %lu and %%). A message
// longer than the buffer is cut, as libstdc++ cuts its own.
void __throw_out_of_range_fmt(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    throw std::out_of_range(std::string(text));
}

}  // namespace std
