# Cross-building for Windows x64 with Debian's mingw-w64 (g++ with POSIX
# threads, so std::thread and std::mutex work as on Linux).
#
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#     -DKELVRA_WINDOWS_PREFIX=$(scripts/windows-deps)
#
# KELVRA_WINDOWS_PREFIX is the folder of the cross-built static libraries.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(kelvra_mingw x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${kelvra_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${kelvra_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${kelvra_mingw}-windres)
set(CMAKE_AR ${kelvra_mingw}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${kelvra_mingw}-gcc-ranlib-posix CACHE FILEPATH "")

# Programs come from the build machine; libraries, headers and packages only
# from mingw-w64's own folder and the cross-built libraries.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${kelvra_mingw})
if(KELVRA_WINDOWS_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH ${KELVRA_WINDOWS_PREFIX})
  list(APPEND CMAKE_PREFIX_PATH ${KELVRA_WINDOWS_PREFIX})
  set(ENV{PKG_CONFIG_LIBDIR} ${KELVRA_WINDOWS_PREFIX}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
# zlib comes from Debian's libz-mingw-w64-dev, which has both forms.
set(ZLIB_USE_STATIC_LIBS ON)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# CTest runs the test programs under Wine, with the environment that
# scripts/test.d/windows sets up (its own prefix, no debug output).
find_program(KELVRA_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(KELVRA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KELVRA_WINE})
endif()

# The C and C++ run-time libraries linked in, so the programs need no DLLs
# from the compiler beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
