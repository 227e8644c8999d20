# Cross-compiles for 64-bit ARM Linux (arm64) with Debian's cross compiler
# and the arm64 libraries installed beside the machine's own (multiarch,
# /usr/lib/aarch64-linux-gnu), and runs the results under qemu-user. Use with
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake ...
# after scripts/arm64/setup; scripts/arm64/test does both.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(TARNWICK_CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${TARNWICK_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TARNWICK_CROSS_TRIPLET}-g++)
# The multiarch folder of the libraries: lib/aarch64-linux-gnu under /usr,
# where the package configurations of GTest and the others lie too.
set(CMAKE_LIBRARY_ARCHITECTURE ${TARNWICK_CROSS_TRIPLET})

# pkg-config (FindCURL and FindOpenSSL ask it first) must describe the arm64
# libraries, not the machine's own.
set(ENV{PKG_CONFIG_LIBDIR}
    "/usr/lib/${TARNWICK_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")

# Lets CTest (and gtest_discover_tests) run the aarch64 programs. The
# dynamic loader and libraries come from the multiarch folders.
find_program(TARNWICK_QEMU qemu-aarch64)
if(TARNWICK_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${TARNWICK_QEMU}")
endif()
