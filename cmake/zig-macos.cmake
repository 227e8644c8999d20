# Cross-compiles for macOS 11 or later with zig's clang (`zig c++`: LLVM 16's
# libc++, and the macOS system headers and libSystem stubs for arm64 and
# x86_64). Use with
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/zig-macos.cmake -DTARNWICK_MACOS_ARCH=arm64 \
#         -DTARNWICK_ZIG=/path/to/zig -DTARNWICK_MACOS_DEPS=/path/to/deps ...
# as scripts/macos/build does (after scripts/macos/setup). TARNWICK_MACOS_ARCH
# is arm64 or x86_64. The third-party headers and GoogleTest are looked up
# only in the dependency folder that scripts/macos/build fills
# (TARNWICK_MACOS_DEPS/<arch>, with the headers of curl, nlohmann-json and
# cpp-httplib and a GoogleTest built for that architecture), never in the
# Linux system's /usr. libcurl is the system's /usr/lib/libcurl.4.dylib,
# linked through a stub that the build writes (cmake/apple.cmake).

set(CMAKE_SYSTEM_NAME Darwin)
# Darwin 20 is macOS 11, the first release for arm64 Macs and the oldest
# whose stubs zig ships.
set(CMAKE_SYSTEM_VERSION 20)

foreach(setting TARNWICK_MACOS_ARCH TARNWICK_ZIG TARNWICK_MACOS_DEPS TARNWICK_ZIG_CACHE)
  if(NOT ${setting} AND DEFINED ENV{${setting}})
    set(${setting} "$ENV{${setting}}")
  endif()
endforeach()
if(NOT TARNWICK_MACOS_ARCH)
  set(TARNWICK_MACOS_ARCH arm64)
endif()
if(NOT TARNWICK_ZIG_CACHE)
  set(TARNWICK_ZIG_CACHE "$ENV{HOME}/.cache/tarnwick/zig-cache")
endif()
set(TARNWICK_MACOS_ARCH "${TARNWICK_MACOS_ARCH}" CACHE STRING "arm64 or x86_64")
set(TARNWICK_ZIG "${TARNWICK_ZIG}" CACHE FILEPATH "The zig program (scripts/macos/setup prints it)")
set(TARNWICK_MACOS_DEPS "${TARNWICK_MACOS_DEPS}" CACHE PATH
    "Folder of scripts/macos/build; its <arch>/ holds the macOS headers and libraries")
set(TARNWICK_ZIG_CACHE "${TARNWICK_ZIG_CACHE}" CACHE PATH
    "zig's global cache (the libc++ it builds once per target)")
# try_compile projects see the toolchain file again without the cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES
     TARNWICK_MACOS_ARCH TARNWICK_ZIG TARNWICK_MACOS_DEPS TARNWICK_ZIG_CACHE)

if(TARNWICK_MACOS_ARCH STREQUAL "arm64")
  set(TARNWICK_ZIG_TARGET aarch64-macos.11.0)
elseif(TARNWICK_MACOS_ARCH STREQUAL "x86_64")
  set(TARNWICK_ZIG_TARGET x86_64-macos.11.0)
else()
  message(FATAL_ERROR "TARNWICK_MACOS_ARCH is ${TARNWICK_MACOS_ARCH}: arm64 or x86_64")
endif()
if(NOT EXISTS "${TARNWICK_ZIG}")
  message(FATAL_ERROR "TARNWICK_ZIG (${TARNWICK_ZIG}) is not the zig program: run scripts/macos/setup")
endif()
set(CMAKE_SYSTEM_PROCESSOR ${TARNWICK_MACOS_ARCH})

# zig is one program with the compiler, archiver and linker as its
# subcommands; CMake wants a program for each, so each gets a small script
# (in the build folder) that names the target and zig's cache. The
# compilers drop -Wl,-v, which zig's linker refuses and CMake passes when
# it asks the compiler about its ABI (the size of a pointer, say).
set(TARNWICK_ZIG_TOOLS "${CMAKE_BINARY_DIR}/zig-tools")
foreach(tool cc c++ ar ranlib)
  set(target_flag "")
  set(filter "")
  if(tool MATCHES "^c")
    set(target_flag "-target ${TARNWICK_ZIG_TARGET}")
    set(filter "for a; do shift; [ \"$a\" = -Wl,-v ] || set -- \"$@\" \"$a\"; done\n")
  endif()
  file(CONFIGURE OUTPUT "${TARNWICK_ZIG_TOOLS}/${tool}" CONTENT
       "#!/bin/sh\n${filter}ZIG_GLOBAL_CACHE_DIR='${TARNWICK_ZIG_CACHE}' ZIG_LOCAL_CACHE_DIR='${TARNWICK_ZIG_CACHE}' exec '${TARNWICK_ZIG}' ${tool} ${target_flag} \"$@\"\n")
  file(CHMOD "${TARNWICK_ZIG_TOOLS}/${tool}" PERMISSIONS
       OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
set(CMAKE_C_COMPILER "${TARNWICK_ZIG_TOOLS}/cc")
set(CMAKE_CXX_COMPILER "${TARNWICK_ZIG_TOOLS}/c++")
set(CMAKE_AR "${TARNWICK_ZIG_TOOLS}/ar" CACHE FILEPATH "zig ar")
set(CMAKE_RANLIB "${TARNWICK_ZIG_TOOLS}/ranlib" CACHE FILEPATH "zig ranlib")
# zig links against its own libSystem stubs: no Xcode SDK is needed, and
# CMake must not look for one or pass -arch and -isysroot.
set(CMAKE_OSX_SYSROOT "" CACHE PATH "")
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "")
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "")
# Mach-O programs need no install_name_tool here: nothing is installed
# beside them.
set(CMAKE_INSTALL_NAME_TOOL "/bin/true" CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH "${TARNWICK_MACOS_DEPS}/${TARNWICK_MACOS_ARCH}")
# Build tools (gzip, llvm-nm-16) come from the host; headers, libraries and
# package configurations only from the dependency folder above.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
