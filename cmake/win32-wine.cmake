# 32-bit Windows test programs, the product's own width, run under Wine through
# scripts/wine32 (wine64's WoW64 mode, or Wine's i386 build under qemu-i386 where the kernel
# runs no 32-bit code). The product DLL's
# toolchain, with everything linked statically, so that Wine has no MinGW runtime DLL to
# find.
include(${CMAKE_CURRENT_LIST_DIR}/win32.cmake)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine32")
set(ORVANE_PLATFORM win32-wine)
