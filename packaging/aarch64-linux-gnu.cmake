# Cross build for Linux on aarch64 with Debian's cross compiler, both as
# scripts/prepare-aarch64.sh unpacks them:
#   LORVEX_AARCH64_TOOLCHAIN  the folder of the cross compiler and qemu
#   LORVEX_AARCH64_SYSROOT    the root of the arm64 CPython to build for
# (CMake or environment variables), with Python_EXECUTABLE its interpreter
# (SYSROOT/usr/bin/pythonX.Y). FindPython runs it under qemu, so that it
# tells its own ABI tag, and finds its headers under that root.
foreach(name LORVEX_AARCH64_TOOLCHAIN LORVEX_AARCH64_SYSROOT)
  if(NOT ${name})
    set(${name} "$ENV{${name}}")
  endif()
  if(NOT ${name})
    message(FATAL_ERROR "${name} is not set (see scripts/prepare-aarch64.sh)")
  endif()
endforeach()
# Passed on to the compiler checks, which configure projects of their own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LORVEX_AARCH64_TOOLCHAIN LORVEX_AARCH64_SYSROOT)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER "${LORVEX_AARCH64_TOOLCHAIN}/usr/bin/aarch64-linux-gnu-g++")
set(CMAKE_C_COMPILER "${LORVEX_AARCH64_TOOLCHAIN}/usr/bin/aarch64-linux-gnu-gcc")
# The unpacked compiler's folder is its root: its C library's linker scripts
# name their files from there.
set(CMAKE_SYSROOT "${LORVEX_AARCH64_TOOLCHAIN}")
set(CMAKE_CROSSCOMPILING_EMULATOR "${LORVEX_AARCH64_TOOLCHAIN}/usr/bin/qemu-aarch64;-L;${LORVEX_AARCH64_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH "${LORVEX_AARCH64_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
