# The macOS side of the build, included from CMakeLists.txt in place of
# finding libcurl and OpenSSL. macOS ships no OpenSSL: the digests and
# random bytes come from libSystem (src/crypto/crypto_apple.cc). libcurl
# is the system's /usr/lib/libcurl.4.dylib, and the IDNA form of host names
# comes from its ICU, /usr/lib/libicucore.A.dylib (src/net/idna_apple.cc).

if(NOT CMAKE_CROSSCOMPILING)
  # On a Mac the SDK's libcurl (or Homebrew's, when asked for) serves.
  find_package(CURL REQUIRED)
  add_library(tarnwick_icucore INTERFACE IMPORTED)
  set_target_properties(tarnwick_icucore PROPERTIES INTERFACE_LINK_LIBRARIES icucore)
  return()
endif()

# The cross build (cmake/zig-macos.cmake) has no macOS SDK: each program
# links against text stubs (.tbd) of the system's libcurl and ICU that list
# the functions it calls. Just before a program is linked, each stub is
# written from the undefined symbols of its own objects and of
# tarnwick_net, the layer that calls them (cmake/macos-stub.cmake), so it lists exactly what the code
# uses.
find_path(CURL_INCLUDE_DIR curl/curl.h REQUIRED)
find_program(TARNWICK_LLVM_NM NAMES llvm-nm-16 llvm-nm REQUIRED)

set(TARNWICK_SYSTEM_STUBS "${CMAKE_CURRENT_BINARY_DIR}/system-stubs")
# The stubs are named after the program that links them (the target
# consuming these options). They are not dependencies of the link, which
# writes them.
add_library(CURL::libcurl INTERFACE IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${CURL_INCLUDE_DIR}"
  INTERFACE_LINK_OPTIONS "${TARNWICK_SYSTEM_STUBS}/$<TARGET_PROPERTY:NAME>-curl.tbd")
add_library(tarnwick_icucore INTERFACE IMPORTED)
set_target_properties(tarnwick_icucore PROPERTIES
  INTERFACE_LINK_OPTIONS "${TARNWICK_SYSTEM_STUBS}/$<TARGET_PROPERTY:NAME>-icucore.tbd")

# Run once the whole project is read, when every program is defined.
function(tarnwick_system_stubs)
  get_property(targets DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "EXECUTABLE")
      continue()
    endif()
    set(inputs "-DINPUTS=$<JOIN:$<TARGET_OBJECTS:${target}>,|>|$<TARGET_FILE:tarnwick_net>")
    set(script "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/macos-stub.cmake")
    add_custom_command(TARGET ${target} PRE_LINK
      COMMAND "${CMAKE_COMMAND}" "-DNM=${TARNWICK_LLVM_NM}" "${inputs}"
              "-DOUTPUT=${TARNWICK_SYSTEM_STUBS}/${target}-curl.tbd"
              "-DPATTERN=^_curl_" "-DINSTALL_NAME=/usr/lib/libcurl.4.dylib" "-DVERSION=7.0.0"
              -P "${script}"
      COMMAND "${CMAKE_COMMAND}" "-DNM=${TARNWICK_LLVM_NM}" "${inputs}"
              "-DOUTPUT=${TARNWICK_SYSTEM_STUBS}/${target}-icucore.tbd"
              "-DPATTERN=^_uidna_" "-DINSTALL_NAME=/usr/lib/libicucore.A.dylib" "-DVERSION=1.0.0"
              -P "${script}"
      VERBATIM)
  endforeach()
endfunction()
cmake_language(DEFER CALL tarnwick_system_stubs)
