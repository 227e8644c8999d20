# Hardening of every program built here, as a Debian package gets it from
# dpkg-buildflags with hardening=+all, and its Windows counterpart.
# Included from CMakeLists.txt before any target is defined.
#
# Linux (any architecture, native or cross):
#   position-independent executable (ASLR for the program itself), full
#   RELRO with immediate binding (-z relro -z now: the GOT is read-only once
#   the program runs), -fstack-protector-strong, -fstack-clash-protection,
#   _FORTIFY_SOURCE=3 (2 for compilers before GCC 12) in optimised builds
#   without the sanitizers (it needs the optimiser and ASan replaces the same
#   libc calls), and control-flow protection where the processor has it:
#   -fcf-protection (CET) on x86, -mbranch-protection=standard (PAC and BTI)
#   on arm64. Every object compiled here then holds the landing-pad
#   instructions and the GNU property note that marks them
#   (scripts/lib/elf-hardening --objects checks it), but the linker keeps the
#   mark in the program only when every object linked in has it, and on
#   Debian 12 some never do: on amd64 the C library's start-up files
#   (Scrt1.o, crti.o, crtn.o) and libc_nonshared.a, on arm64 those and the
#   static parts of the C++ runtime (libstdc++.a, libgcc.a, libgcc_eh.a).
#   The programs built here therefore carry no IBT/SHSTK or BTI mark and the
#   loader enforces none of it (the C library itself, libc.so.6, carries no
#   mark either); forcing the mark (-z ibt, -z shstk, -z force-bti) would
#   claim it for code that lacks the landing pads.
# Windows (MinGW-w64's GNU ld):
#   ASLR with the 64-bit address range (--dynamicbase --high-entropy-va, the
#   relocation section kept so the loader can move the image), DEP
#   (--nxcompat) and terminal-server awareness (--tsaware). --forceinteg is
#   left out: it makes Windows refuse the unsigned program.
# The fuzz targets (fuzz/) are a project of their own and get none of this.

if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  # -fPIE for every object, the static library's too: CMake's own PIE
  # switch compiles static libraries with -fPIC, whose calls between global
  # functions go through the PLT and are not inlined.
  add_compile_options(-fPIE -fstack-protector-strong -fstack-clash-protection
                      -Wformat -Werror=format-security)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86)$")
    add_compile_options(-fcf-protection)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
    add_compile_options(-mbranch-protection=standard)
  endif()

  if(NOT TARNWICK_SANITIZE)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12)
      set(TARNWICK_FORTIFY 3)
    else()
      set(TARNWICK_FORTIFY 2)
    endif()
    # A compiler that defines the macro itself (Ubuntu's) would otherwise
    # warn about the redefinition.
    add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=${TARNWICK_FORTIFY}>")
  endif()

  add_link_options(-pie LINKER:-z,relro LINKER:-z,now)
elseif(MINGW)
  add_link_options(LINKER:--dynamicbase LINKER:--high-entropy-va LINKER:--enable-reloc-section
                   LINKER:--nxcompat LINKER:--tsaware)
endif()
