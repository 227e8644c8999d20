# The macOS side of the build, included from CMakeLists.txt in place of
# finding libcurl and OpenSSL. macOS ships no OpenSSL: the digests and
# random bytes come from libSystem (src/platform/crypto_apple.cc). libcurl
# is the system's /usr/lib/libcurl.4.dylib.

if(NOT CMAKE_CROSSCOMPILING)
  # On a Mac the SDK's libcurl (or Homebrew's, when asked for) serves.
  find_package(CURL REQUIRED)
  return()
endif()

# The cross build (cmake/zig-macos.cmake) has no macOS SDK: each program
# links against a text stub (.tbd) of the system's libcurl that lists the
# curl functions it calls. Just before a program is linked, the stub is
# written from the undefined curl symbols of its own objects and of
# tarnwick_core (cmake/curl-stub.cmake), so it lists exactly what the code
# uses.
find_path(CURL_INCLUDE_DIR curl/curl.h REQUIRED)
find_program(TARNWICK_LLVM_NM NAMES llvm-nm-16 llvm-nm REQUIRED)

set(TARNWICK_CURL_STUBS "${CMAKE_CURRENT_BINARY_DIR}/curl-stubs")
add_library(CURL::libcurl INTERFACE IMPORTED)
# The stub is named after the program that links it (the target consuming
# these options). It is not a dependency of the link, which writes it.
set_target_properties(CURL::libcurl PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${CURL_INCLUDE_DIR}"
  INTERFACE_LINK_OPTIONS "${TARNWICK_CURL_STUBS}/$<TARGET_PROPERTY:NAME>.tbd")

# Run once the whole project is read, when every program is defined.
function(tarnwick_curl_stubs)
  get_property(targets DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "EXECUTABLE")
      continue()
    endif()
    add_custom_command(TARGET ${target} PRE_LINK
      COMMAND "${CMAKE_COMMAND}" "-DNM=${TARNWICK_LLVM_NM}"
              "-DINPUTS=$<JOIN:$<TARGET_OBJECTS:${target}>,|>|$<TARGET_FILE:tarnwick_core>"
              "-DOUTPUT=${TARNWICK_CURL_STUBS}/${target}.tbd"
              -P "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/curl-stub.cmake"
      VERBATIM)
  endforeach()
endfunction()
cmake_language(DEFER CALL tarnwick_curl_stubs)
