# The macOS side of the build, included from CMakeLists.txt in place of
# finding libcurl and OpenSSL. macOS ships no OpenSSL: the digests and
# random bytes come from libSystem (src/platform/crypto_apple.cc). libcurl
# is the system's /usr/lib/libcurl.4.dylib.

if(NOT CMAKE_CROSSCOMPILING)
  # On a Mac the SDK's libcurl (or Homebrew's, when asked for) serves.
  find_package(CURL REQUIRED)
  return()
endif()

# The cross build (cmake/zig-macos.cmake) has no macOS SDK: it links
# against a text stub (.tbd) of the system's libcurl that lists the curl
# functions the program calls. The build writes the stub from the undefined
# curl symbols of tarnwick_core (cmake/curl-stub.cmake), so it lists exactly
# what the code uses.
find_path(CURL_INCLUDE_DIR curl/curl.h REQUIRED)
find_program(TARNWICK_LLVM_NM NAMES llvm-nm-16 llvm-nm REQUIRED)

set(TARNWICK_CURL_STUB "${CMAKE_CURRENT_BINARY_DIR}/libcurl.tbd")
add_library(CURL::libcurl INTERFACE IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${CURL_INCLUDE_DIR}"
  INTERFACE_LINK_LIBRARIES "${TARNWICK_CURL_STUB}")

add_custom_command(
  OUTPUT "${TARNWICK_CURL_STUB}"
  COMMAND "${CMAKE_COMMAND}" "-DNM=${TARNWICK_LLVM_NM}"
          "-DARCHIVE=$<TARGET_FILE:tarnwick_core>" "-DOUTPUT=${TARNWICK_CURL_STUB}"
          -P "${CMAKE_CURRENT_LIST_DIR}/curl-stub.cmake"
  DEPENDS tarnwick_core "${CMAKE_CURRENT_LIST_DIR}/curl-stub.cmake"
  COMMENT "Writing libcurl.tbd from the curl functions tarnwick_core calls"
  VERBATIM)
add_custom_target(tarnwick_curl_stub DEPENDS "${TARNWICK_CURL_STUB}")
