# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (POSIX threads
# flavour, so std::thread and std::mutex work) and runs the results under
# Wine. Use with
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake ...
# after scripts/windows/setup and scripts/windows/deps. The third-party
# libraries are looked up only in the Windows dependency prefix that
# scripts/windows/deps fills ($TARNWICK_WINDEPS/prefix, by default
# ~/.cache/tarnwick/windeps/prefix) and in the MinGW-w64 sysroot, never in
# the Linux system's /usr.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TARNWICK_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TARNWICK_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TARNWICK_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TARNWICK_MINGW_TRIPLET}-windres)

# The dependency prefix: a cache entry wins, then the environment, then the
# default that scripts/windows/deps uses too.
if(NOT TARNWICK_WINDEPS)
  if(DEFINED ENV{TARNWICK_WINDEPS} AND NOT "$ENV{TARNWICK_WINDEPS}" STREQUAL "")
    set(TARNWICK_WINDEPS "$ENV{TARNWICK_WINDEPS}")
  else()
    set(TARNWICK_WINDEPS "$ENV{HOME}/.cache/tarnwick/windeps")
  endif()
endif()
set(TARNWICK_WINDEPS "${TARNWICK_WINDEPS}" CACHE PATH
    "Folder of scripts/windows/deps; its prefix/ holds the Windows libraries")
# try_compile projects see the toolchain file again without the cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARNWICK_WINDEPS)

set(CMAKE_FIND_ROOT_PATH
    "${TARNWICK_WINDEPS}/prefix"
    /usr/${TARNWICK_MINGW_TRIPLET})
# Build tools (python3, wine) come from the host; headers, libraries and
# package configurations only from the Windows roots above.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained .exe: without -static the program needs the DLLs of
# libstdc++, libgcc and winpthread beside it, and Wine exits with status 53
# when they are missing.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# Template-heavy objects can exceed the 32767 sections of the default COFF
# object format (one with httplib, GoogleTest and nlohmann-json has 5600).
set(CMAKE_C_FLAGS_INIT "-Wa,-mbig-obj")
set(CMAKE_CXX_FLAGS_INIT "-Wa,-mbig-obj")
# At -O0 the static link fails: std::type_info::operator== is defined both
# by libstdc++.a and, out of line, by every object using <typeinfo>. -Og
# inlines it and still debugs well.
set(CMAKE_C_FLAGS_DEBUG_INIT "-Og -g")
set(CMAKE_CXX_FLAGS_DEBUG_INIT "-Og -g")

# Lets CTest (and gtest_discover_tests) run the .exe files. Wine reads its
# prefix and WINEDEBUG from the environment: the test scripts set
# WINEPREFIX, WINEDEBUG=-all and LANG=C.UTF-8 and start wineserver first.
find_program(TARNWICK_WINE wine)
if(TARNWICK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${TARNWICK_WINE}")
endif()
