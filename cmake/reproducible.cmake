# Reproducible builds: two builds of the same sources, in different folders,
# at different times, with or without ccache, give the same bytes.
# Included from CMakeLists.txt before any target is defined.
#
# Compiling:
#   - no path of the machine enters an object: -ffile-prefix-map maps the
#     source folder to "" (so src/cli/main.cc is named "src/cli/main.cc"),
#     the build folder to "" (its own files) and "." (the compiler's working
#     folder, which debug information records). It covers __FILE__ and the
#     debug information (-fdebug-prefix-map) alike.
#     ccache (scripts/lib/ccache.sh, CCACHE_BASEDIR) runs the compiler with the
#     paths under the checkout made relative to the build folder
#     ("../../src/cli/main.cc"): that prefix is mapped to "" as well, so an
#     object from the cache names its files as a fresh compile does;
#   - __DATE__, __TIME__ and __TIMESTAMP__ are errors (-Werror=date-time):
#     nothing of the day of the build enters the program;
#   - the Windows linker writes no time stamp into the PE header
#     (--no-insert-timestamp).
#   GNU ld's build id is a digest of the output, and Debian's ar writes
#   static libraries without dates or owners.
#
# Packaging (CPack): cmake/cpack-reproducible.cmake, run by cpack for every
# package, fixes SOURCE_DATE_EPOCH (the time of the last commit unless it is
# set), which CPack's archives take as every member's time (the .deb's ar
# members, its tarballs and their gzip headers; the zip's entries), and
# rewrites the zip with its members sorted by name and without owners
# (cmake/reproducible-zip.py). The .deb lists its members sorted already.
# The macOS tarball is made by scripts/macos/build with the commit's time,
# sorted names and fixed owners.

if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  file(RELATIVE_PATH tarnwick_source_from_build "${CMAKE_BINARY_DIR}" "${CMAKE_SOURCE_DIR}")
  # GCC and clang try the maps last given first: the most specific last.
  set(tarnwick_prefix_maps "-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=")
  if(tarnwick_source_from_build AND NOT IS_ABSOLUTE "${tarnwick_source_from_build}")
    list(APPEND tarnwick_prefix_maps "-ffile-prefix-map=${tarnwick_source_from_build}/=")
  endif()
  list(APPEND tarnwick_prefix_maps
       "-ffile-prefix-map=${CMAKE_BINARY_DIR}=."
       "-ffile-prefix-map=${CMAKE_BINARY_DIR}/=")
  add_compile_options(${tarnwick_prefix_maps} -Werror=date-time)
endif()
if(MINGW)
  add_link_options(LINKER:--no-insert-timestamp)
endif()

# cpack reads this file for every package it makes, after CPackConfig.cmake.
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/cpack-reproducible.cmake")
set(CPACK_TARNWICK_SOURCE_DIR "${CMAKE_SOURCE_DIR}")
